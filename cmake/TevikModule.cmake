# tevik_module(NAME [RECURSE] DEPS ...): one static library per directory of src/tevik,
# named tevik_NAME, built from every .cpp below it.
function(tevik_module name)
  cmake_parse_arguments(M "RECURSE" "" "DEPS" ${ARGN})
  set(dir ${PROJECT_SOURCE_DIR}/src/tevik/${name})
  if(M_RECURSE)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  endif()
  if(NOT sources)
    set(sources ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(tevik_${name} STATIC ${sources})
  target_include_directories(tevik_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tevik_${name} PUBLIC ${M_DEPS})
endfunction()

# tevik_test_support(): the library of tests/support (scratch directories, files, environment,
# failures, failing descriptors) that every test program links.
function(tevik_test_support)
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/*.cpp)
  add_library(tevik_test_support STATIC ${sources})
  target_include_directories(tevik_test_support PUBLIC ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(tevik_test_support PUBLIC tevik_os tevik_py GTest::gtest)
  target_compile_definitions(tevik_test_support PRIVATE TEVIK_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures")
endfunction()

# tevik_tests(NAME [RECURSE] [LINK LIBRARY]): the GoogleTest program tevik_NAME_tests from
# tests/NAME, linked with tevik_NAME or the given library.
function(tevik_tests name)
  cmake_parse_arguments(T "RECURSE" "LINK" "" ${ARGN})
  if(NOT T_LINK)
    set(T_LINK tevik_${name})
  endif()
  set(dir ${PROJECT_SOURCE_DIR}/tests/${name})
  if(T_RECURSE)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  endif()
  if(NOT sources)
    return()
  endif()
  add_executable(tevik_${name}_tests ${sources})
  target_include_directories(tevik_${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(tevik_${name}_tests PRIVATE ${T_LINK} tevik_test_support GTest::gtest GTest::gmock
                                                     GTest::gtest_main)
  target_compile_definitions(tevik_${name}_tests PRIVATE
    TEVIK_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures"
    TEVIK_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(tevik_${name}_tests DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
endfunction()

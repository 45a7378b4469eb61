# The demo result archive (examples/demo-archive, written by examples/make-demo-archive.py),
# zipped with its files at the zip's root: build/demo.zip.
file(GLOB_RECURSE TEVIK_DEMO_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/examples/demo-archive/*)
find_program(ZIP_PROGRAM zip REQUIRED)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/demo.zip
  COMMAND ${CMAKE_COMMAND} -E rm -f ${CMAKE_BINARY_DIR}/demo.zip
  COMMAND ${ZIP_PROGRAM} -r -X -q ${CMAKE_BINARY_DIR}/demo.zip .
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/examples/demo-archive
  DEPENDS ${TEVIK_DEMO_FILES}
  COMMENT "Zipping the demo result archive"
  VERBATIM)
add_custom_target(demo_archive ALL DEPENDS ${CMAKE_BINARY_DIR}/demo.zip)

# The example result archives, each zipped with its files at the zip's root:
# examples/demo-archive (written by examples/make-demo-archive.py) to build/demo.zip,
# examples/xunit-archive to build/xunit.zip, examples/report-xml-archive (written by
# examples/make-report-xml-archive.py) to build/report-xml.zip, and examples/robot-archive and
# examples/clean-archive (written by examples/make-reader-archives.py) to build/robot.zip and
# build/clean.zip.
find_program(ZIP_PROGRAM zip REQUIRED)

# tevik_example_archive(NAME DIR): build/NAME.zip from examples/DIR, rebuilt when a file changes.
function(tevik_example_archive name dir)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/examples/${dir}/*)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/${name}.zip
    COMMAND ${CMAKE_COMMAND} -E rm -f ${CMAKE_BINARY_DIR}/${name}.zip
    COMMAND ${ZIP_PROGRAM} -r -X -q ${CMAKE_BINARY_DIR}/${name}.zip .
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/examples/${dir}
    DEPENDS ${files}
    COMMENT "Zipping the example result archive ${name}.zip"
    VERBATIM)
  add_custom_target(${name}_archive ALL DEPENDS ${CMAKE_BINARY_DIR}/${name}.zip)
endfunction()

tevik_example_archive(demo demo-archive)
tevik_example_archive(xunit xunit-archive)
tevik_example_archive(report-xml report-xml-archive)
tevik_example_archive(robot robot-archive)
tevik_example_archive(clean clean-archive)

# All of them, for `scripts/run` and the README's examples.
add_custom_target(example_archives DEPENDS demo_archive xunit_archive report-xml_archive robot_archive clean_archive)

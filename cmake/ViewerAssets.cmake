# The viewer's browser files, assembled in build/commands/: the front end (static/), the API document
# and the third-party browser code that scripts/setup installs from npm (never committed).
set(TEVIK_NODE_MODULES ${CMAKE_SOURCE_DIR}/node_modules)
set(TEVIK_SWAGGER_UI_FILES
    ${TEVIK_NODE_MODULES}/swagger-ui-dist/swagger-ui-bundle.js
    ${TEVIK_NODE_MODULES}/swagger-ui-dist/swagger-ui-standalone-preset.js
    ${TEVIK_NODE_MODULES}/swagger-ui-dist/swagger-ui.css)
file(GLOB TEVIK_SWAGGER_UI_ICONS ${TEVIK_NODE_MODULES}/swagger-ui-dist/favicon-*.png)
list(APPEND TEVIK_SWAGGER_UI_FILES ${TEVIK_SWAGGER_UI_ICONS})
set(TEVIK_SOCKETIO_FILES ${TEVIK_NODE_MODULES}/socket.io-client/dist/socket.io.min.js)
if(EXISTS ${TEVIK_NODE_MODULES}/socket.io-client/dist/socket.io.min.js.map)
  list(APPEND TEVIK_SOCKETIO_FILES ${TEVIK_NODE_MODULES}/socket.io-client/dist/socket.io.min.js.map)
endif()
foreach(f ${TEVIK_SWAGGER_UI_FILES} ${TEVIK_SOCKETIO_FILES})
  if(NOT EXISTS ${f})
    message(FATAL_ERROR "${f} is missing: the browser packages from npm are not installed. "
                        "Run scripts/setup (it runs npm ci) and configure again.")
  endif()
endforeach()
if(NOT TEVIK_SWAGGER_UI_ICONS)
  message(FATAL_ERROR "node_modules/swagger-ui-dist has no favicon-*.png: run scripts/setup and configure again.")
endif()

set(TEVIK_COMMANDS_SRC ${CMAKE_SOURCE_DIR}/src/tevik/log/commands)
set(TEVIK_COMMANDS_OUT ${CMAKE_BINARY_DIR}/commands)
file(GLOB_RECURSE TEVIK_STATIC_FILES CONFIGURE_DEPENDS ${TEVIK_COMMANDS_SRC}/static/*)
# Rewritten only when the list changes, so that an added or removed front-end file re-copies too.
string(REPLACE ";" "\n" TEVIK_STATIC_LIST "${TEVIK_STATIC_FILES}")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/viewer_assets.list CONTENT "${TEVIK_STATIC_LIST}\n")
set(TEVIK_COPY_STATIC ${CMAKE_COMMAND} -E make_directory ${TEVIK_COMMANDS_OUT}/static)
if(IS_DIRECTORY ${TEVIK_COMMANDS_SRC}/static)
  set(TEVIK_COPY_STATIC ${CMAKE_COMMAND} -E copy_directory ${TEVIK_COMMANDS_SRC}/static ${TEVIK_COMMANDS_OUT}/static)
endif()
add_custom_command(
  OUTPUT ${TEVIK_COMMANDS_OUT}/.assets.stamp
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${TEVIK_COMMANDS_OUT}/static
  COMMAND ${TEVIK_COPY_STATIC}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TEVIK_COMMANDS_OUT}/static/vendor/swagger-ui
                                             ${TEVIK_COMMANDS_OUT}/static/vendor/socket.io
  COMMAND ${CMAKE_COMMAND} -E copy ${TEVIK_SWAGGER_UI_FILES} ${TEVIK_COMMANDS_OUT}/static/vendor/swagger-ui/
  COMMAND ${CMAKE_COMMAND} -E copy ${TEVIK_SOCKETIO_FILES} ${TEVIK_COMMANDS_OUT}/static/vendor/socket.io/
  COMMAND ${CMAKE_COMMAND} -E copy ${TEVIK_COMMANDS_SRC}/logviewer-api.yaml ${TEVIK_COMMANDS_OUT}/logviewer-api.yaml
  COMMAND ${CMAKE_COMMAND} -E touch ${TEVIK_COMMANDS_OUT}/.assets.stamp
  DEPENDS ${TEVIK_STATIC_FILES} ${CMAKE_BINARY_DIR}/viewer_assets.list ${TEVIK_COMMANDS_SRC}/logviewer-api.yaml
          ${TEVIK_SWAGGER_UI_FILES} ${TEVIK_SOCKETIO_FILES}
  COMMENT "Assembling the viewer's browser files in ${TEVIK_COMMANDS_OUT}"
  VERBATIM)
add_custom_target(viewer_assets ALL DEPENDS ${TEVIK_COMMANDS_OUT}/.assets.stamp)
add_dependencies(tevik viewer_assets)

# The x86 tree's plug-in: the one that ships, compiled by clang with its
# guard, in a tree of its own (DROPWELL_PLUGIN_TOOLCHAIN), configured as the
# release tree of ./dev.sh package is. GCC, which compiles this tree, cannot
# share C++ templates with clang on i686 (cmake/clang-mingw.cmake); the DLL
# takes no such template from GCC's runtime, and a link that would is
# refused (packaging/runtime_members.py). The plug-in, its map, its link
# record and its symbols are written here, where the tests load and read them.
option(DROPWELL_DEBUG_INFO "Compile the plug-in with -g, for its debug file" ON)
set(_tree ${CMAKE_BINARY_DIR}/plugin-tree)
file(MAKE_DIRECTORY ${_tree})
# What this tree was given that decides the plug-in's build, FORCEd: a
# setting changed here reaches that tree at the next configuring.
set(_settings "")
foreach(_name CMAKE_BUILD_TYPE DROPWELL_APP_KEY CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER
              DROPWELL_WARNINGS_AS_ERRORS DROPWELL_DEBUG_INFO)
  string(APPEND _settings "set(${_name} [==[${${_name}}]==] CACHE STRING \"\" FORCE)\n")
endforeach()
string(APPEND _settings "set(DROPWELL_OUTPUT_DIR [==[${CMAKE_BINARY_DIR}]==] CACHE PATH \"\" FORCE)\n"
                        "set(BUILD_TESTING OFF CACHE BOOL \"\" FORCE)\n")
file(WRITE ${_tree}/settings.cmake "${_settings}")
execute_process(COMMAND ${CMAKE_COMMAND} -S ${PROJECT_SOURCE_DIR} -B ${_tree} -G ${CMAKE_GENERATOR}
                        --toolchain ${DROPWELL_PLUGIN_TOOLCHAIN} -C ${_tree}/settings.cmake
                RESULT_VARIABLE _configured OUTPUT_VARIABLE _log ERROR_VARIABLE _log)
if(NOT _configured EQUAL 0)
  message(FATAL_ERROR "The x86 plug-in's tree ${_tree} did not configure:\n${_log}")
endif()

set(DROPWELL_PLUGIN ${CMAKE_BINARY_DIR}/DropwellSend.cpg)
set(DROPWELL_PLUGIN_TREE ${_tree})
set(DROPWELL_PLUGIN_TOOLCHAIN_FILE ${DROPWELL_PLUGIN_TOOLCHAIN})
# Built by that tree's build every time; a plug-in that is up to date links
# nothing. make shares this build's jobs with it.
if(CMAKE_GENERATOR MATCHES "Makefiles")
  set(_build $(MAKE) -C ${_tree})
else()
  set(_build ${CMAKE_COMMAND} --build ${_tree} --target)
endif()
add_custom_target(DropwellSend ALL
                  COMMAND ${_build} DropwellSend
                  BYPRODUCTS ${DROPWELL_PLUGIN} ${CMAKE_BINARY_DIR}/DropwellSend.map
                             ${CMAKE_BINARY_DIR}/DropwellSend.link
                  COMMENT "The x86 plug-in, by clang in ${_tree}"
                  VERBATIM)
if(DROPWELL_DEBUG_INFO)
  add_custom_target(DropwellSend-symbols ALL
                    COMMAND ${_build} DropwellSend-symbols
                    DEPENDS DropwellSend
                    VERBATIM)
endif()

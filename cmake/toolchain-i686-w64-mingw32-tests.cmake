# The x86 tree the tests run in: GCC compiles the test program and the tools,
# which use GCC's C++ runtime throughout (cmake/clang-mingw.cmake), and the
# plug-in they load is the one that ships, built by clang in a tree of its
# own with the toolchain file beside this one (DROPWELL_PLUGIN_TOOLCHAIN).
set(DROPWELL_GCC_TREE ON)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-i686-w64-mingw32.cmake)
set(DROPWELL_PLUGIN_TOOLCHAIN ${CMAKE_CURRENT_LIST_DIR}/toolchain-i686-w64-mingw32.cmake)

set(CMAKE_SYSTEM_PROCESSOR x86)
set(DROPWELL_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/clang-mingw.cmake)
# The 32-bit Wine loader; under qemu-i386 on these machines.
set(DROPWELL_WINE_LOADER /usr/lib/wine/wine)

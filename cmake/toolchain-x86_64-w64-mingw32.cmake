set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(DROPWELL_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/clang-mingw.cmake)
# The 64-bit Wine loader.
set(DROPWELL_WINE_LOADER /usr/lib/wine/wine64)

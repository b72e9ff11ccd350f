# What the toolchain files share: clang 16 compiles, lld 16 links, for the
# MinGW-w64 target DROPWELL_TRIPLE, against MinGW-w64's headers and C runtime
# and GCC's C++ runtime, linked statically. clang 16 and lld 16 are the
# first of Debian 12's LLVMs that emit and link Control Flow Guard for this
# target; GCC emits none.
#
# GCC compiles, and lld links all the same, where clang cannot serve:
# - the x86 test program and tools (DROPWELL_GCC_TREE, the x86 tree's own
#   toolchain file): clang and GCC disagree on i686 MinGW's calling
#   convention for member functions with an empty class argument (an
#   iterator tag: GCC's basic_string::_M_construct pops 12 bytes, clang's
#   instantiation of it 8), so clang's code and GCC's prebuilt libstdc++
#   cannot share such a template. The x86 plug-in, which takes only the
#   runtime's exceptions, type information, operator delete and
#   std::nothrow (packaging/runtime_members.py refuses any other member), is
#   clang's, built in a tree of its own (cmake/plugin_tree.cmake);
# - the coverage build (DROPWELL_COVERAGE): clang's --coverage needs
#   compiler-rt's profile runtime for the Windows target, which Debian 12
#   does not ship (libclang-rt-16-dev has Linux's only).
set(CMAKE_SYSTEM_NAME Windows)
set(DROPWELL_LLVM_VERSION 16)
if(DROPWELL_COVERAGE OR DROPWELL_GCC_TREE)
  set(DROPWELL_GCC_COMPILES ON)
else()
  set(DROPWELL_GCC_COMPILES OFF)
endif()
if(DROPWELL_GCC_COMPILES)
  set(CMAKE_C_COMPILER ${DROPWELL_TRIPLE}-gcc-posix)
  set(CMAKE_CXX_COMPILER ${DROPWELL_TRIPLE}-g++-posix)
else()
  set(CMAKE_C_COMPILER clang-${DROPWELL_LLVM_VERSION})
  set(CMAKE_CXX_COMPILER clang++-${DROPWELL_LLVM_VERSION})
  set(CMAKE_C_COMPILER_TARGET ${DROPWELL_TRIPLE})
  set(CMAKE_CXX_COMPILER_TARGET ${DROPWELL_TRIPLE})
endif()
# GNU windres reads the .rc files' UTF-8 as they say (#pragma code_page):
# llvm-windres 14 ignores the pragma.
set(CMAKE_RC_COMPILER ${DROPWELL_TRIPLE}-windres)
set(CMAKE_AR /usr/bin/llvm-ar-${DROPWELL_LLVM_VERSION})
set(CMAKE_RANLIB /usr/bin/llvm-ranlib-${DROPWELL_LLVM_VERSION})
set(CMAKE_OBJCOPY /usr/bin/llvm-objcopy-${DROPWELL_LLVM_VERSION})
set(DROPWELL_LLD /usr/bin/ld.lld-${DROPWELL_LLVM_VERSION})
set(CMAKE_FIND_ROOT_PATH /usr/${DROPWELL_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# GCC's runtime, in Debian's two builds of it. The programs (the tests need
# std::mutex) take the POSIX-threads one; the DLLs take the win32-threads one:
# the POSIX-threads one locks a lazily allocated mutex when it throws with
# the heap exhausted, and overflows the stack there. clang finds neither by
# itself: Debian's folders (12-posix, 12-win32) are no version it can read.
function(dropwell_gcc_runtime threads out)
  execute_process(COMMAND ${DROPWELL_TRIPLE}-g++-${threads} -print-libgcc-file-name
                  OUTPUT_VARIABLE _libgcc OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _found)
  if(NOT _found EQUAL 0)
    message(FATAL_ERROR "${DROPWELL_TRIPLE}-g++-${threads} is needed for GCC's runtime (./dev.sh installs it)")
  endif()
  get_filename_component(_dir "${_libgcc}" DIRECTORY)
  set(${out} ${_dir} PARENT_SCOPE)
endfunction()
dropwell_gcc_runtime(posix _posix)
dropwell_gcc_runtime(win32 _win32)
# One set of C++ headers for every part: the plug-in's code uses no threads,
# so the two builds' headers declare the same for it.
set(CMAKE_CXX_FLAGS_INIT
    "-nostdinc++ -isystem ${_posix}/include/c++ -isystem ${_posix}/include/c++/${DROPWELL_TRIPLE} -isystem ${_posix}/include/c++/backward")
# -B: where clang finds crtbegin.o and crtend.o. A link is given the compile
# flags too, the headers' among them. What GCC compiles links through clang
# too (DROPWELL_LINK_DRIVER, each target's linker launcher); the compiler's
# own checks link with GCC.
if(DROPWELL_GCC_COMPILES)
  set(_link "")
  set(DROPWELL_LINK_DRIVER sh ${CMAKE_CURRENT_LIST_DIR}/link_with_clang.sh clang++-${DROPWELL_LLVM_VERSION}
      ${DROPWELL_LLD})
  set(CMAKE_C_LINKER_LAUNCHER ${DROPWELL_LINK_DRIVER})
  set(CMAKE_CXX_LINKER_LAUNCHER ${DROPWELL_LINK_DRIVER})
else()
  set(_link "--ld-path=${DROPWELL_LLD} -Wno-unused-command-line-argument")
  set(DROPWELL_LINK_DRIVER)
endif()
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_link} -B${_posix} -L${_posix} -lpthread")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_link} -B${_win32} -L${_win32}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${CMAKE_SHARED_LINKER_FLAGS_INIT}")

#!/usr/bin/env python3
"""Refuses an x86 plug-in that takes from GCC's C++ runtime a member whose
interface clang and GCC could pass differently.

clang compiles the x86 plug-in, GCC compiled the libstdc++ it links
statically, and on i686 MinGW the two disagree about a class argument
passed by value to a member function (seen: an empty iterator tag, for which
GCC's basic_string::_M_construct pops 12 bytes and clang's call to it 8). A
template that both instantiate, or a library function called with such an
argument, then corrupts the stack at run time and nowhere earlier. So the
link (link_reader.py) may take only the members below, each with the reason
its interface is passed alike: one outside the list stops the build until
someone has read its interface and added it here.

  runtime_members.py DropwellSend.map
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import link_reader  # noqa: E402

# GCC's C++ runtime as Debian's MinGW-w64 packages ship it.
RUNTIME_ARCHIVES = ("libstdc++.a", "libsupc++.a")

# Each member the x86 plug-in may take, and why clang's calls into it (and
# its calls back, into clang's code) are passed as GCC passes them: nothing
# but pointers, integers and references crosses, and no template is
# instantiated on both sides.
SAFE = {
    "class_type_info.o": "__class_type_info's virtual functions take pointers and integers; clang's code "
                         "only names its vtable in type_info objects, and only the personality routine, "
                         "GCC's, calls them",
    "si_class_type_info.o": "as class_type_info.o, for single inheritance",
    "tinfo.o": "std::type_info's destructor and comparisons take this and a reference",
    "eh_alloc.o": "__cxa_allocate_exception and __cxa_free_exception, extern \"C\": a size and a pointer",
    "eh_catch.o": "__cxa_begin_catch, __cxa_end_catch, __cxa_get_exception_ptr, extern \"C\": a pointer or "
                  "nothing",
    "eh_call.o": "__cxa_call_terminate and __cxa_call_unexpected, extern \"C\": a pointer",
    "eh_exception.o": "std::exception's and std::bad_exception's destructors and what(): this only",
    "eh_globals.o": "__cxa_get_globals and __cxa_get_globals_fast, extern \"C\": no arguments",
    "eh_personality.o": "__gxx_personality_v0, extern \"C\", is called by GCC's unwinder, never by clang's "
                        "code: integers and pointers",
    "eh_terminate.o": "std::terminate and std::set_terminate: nothing, or a function pointer",
    "eh_term_handler.o": "__cxxabiv1::__terminate_handler: data, a function pointer",
    "eh_throw.o": "__cxa_throw and __cxa_rethrow, extern \"C\": pointers",
    "eh_unex_handler.o": "__cxxabiv1::__unexpected_handler: data, a function pointer",
    "new_handler.o": "std::nothrow, an object the plug-in passes by reference, and std::set_new_handler: a "
                     "function pointer",
    "del_op.o": "operator delete(void*): a pointer",
    "del_ops.o": "operator delete(void*, size_t): a pointer and a size",
}


def refused(link):
    """The runtime's members the link took that the list does not name, each
    as "archive(member)"."""
    found = []
    for path, members in sorted(link.inputs.items()):
        if os.path.basename(path) not in RUNTIME_ARCHIVES:
            continue
        found.extend(f"{path}({member})" for member in members if member not in SAFE)
    return found


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: runtime_members.py DropwellSend.map")
    try:
        link = link_reader.Link(sys.argv[1])
    except link_reader.LinkError as error:
        sys.exit(f"runtime_members.py: {error}")
    outside = refused(link)
    if outside:
        print("runtime_members.py: refused: the link takes members of GCC's C++ runtime whose interfaces clang and "
              "GCC may pass differently on i686 (read each, and name it in packaging/runtime_members.py with the "
              "reason if nothing it passes is a class by value):", file=sys.stderr)
        for label in outside:
            print(f"  {label}", file=sys.stderr)
        sys.exit(1)
    taken = sum(len(m) for p, m in link.inputs.items() if os.path.basename(p) in RUNTIME_ARCHIVES)
    print(f"runtime_members.py: {taken} members of GCC's C++ runtime, each on the list")


if __name__ == "__main__":
    main()

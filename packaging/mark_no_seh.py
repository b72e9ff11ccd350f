#!/usr/bin/python3
"""Copies one of NSIS's 32-bit plug-in DLLs with the NO_SEH mark set, for the
x86 setup to carry instead of Debian's build, which lacks the mark (and so a
SafeSEH answer) though it registers no structured exception handler.

    mark_no_seh.py DLL OUT OBJDUMP

The mark tells Windows that no handler in the image may be dispatched to, so
it is set only where that is true: a DLL with a load configuration (a SafeSEH
table of its own), or whose code reads or writes the head of the thread's
exception list at %fs:0, which every handler frame is pushed and popped
through, is refused, and makensis with it. (Debian's build reads the TEB's
own address at %fs:0x18, for the C runtime's start-up lock: no handler.)"""

import re
import subprocess
import sys

import pefile

IMAGE_DLLCHARACTERISTICS_NO_SEH = 0x0400
LOAD_CONFIG = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG"]


def fail(text):
    sys.exit("mark_no_seh.py: " + text)


def main():
    if len(sys.argv) != 4:
        fail("usage: mark_no_seh.py DLL OUT OBJDUMP")
    dll, out, objdump = sys.argv[1:]
    pe = pefile.PE(dll)
    if pe.FILE_HEADER.Machine != pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"]:
        fail(f"{dll} is not a 32-bit x86 DLL")
    if pe.OPTIONAL_HEADER.DATA_DIRECTORY[LOAD_CONFIG].VirtualAddress:
        fail(f"{dll} has a load configuration: its own SafeSEH table decides, not the mark")
    code = subprocess.run([objdump, "-d", dll], capture_output=True, text=True)
    if code.returncode != 0:
        fail(f"{objdump} could not read {dll}: {code.stderr.strip()}")
    uses = [line.strip() for line in code.stdout.splitlines() if re.search(r"%fs:0x0\b|%fs:\(", line)]
    if uses:
        fail(f"{dll} reaches the thread's exception list, so NO_SEH would be a lie: {uses[0]}")
    pe.OPTIONAL_HEADER.DllCharacteristics |= IMAGE_DLLCHARACTERISTICS_NO_SEH
    if pe.OPTIONAL_HEADER.CheckSum:
        pe.OPTIONAL_HEADER.CheckSum = pe.generate_checksum()
    pe.write(out)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Sets a DLL's load configuration directory from the linker's map.

GNU ld 2.40 links the structure _load_config_used into the image but leaves
the optional header's entry for it (DataDirectory[10]) empty, and the loader
looks only there. This takes the structure's address and the stack guard's
from the map of the very link that wrote the DLL, checks that the structure
names the guard as its security cookie, points the entry at the structure
with the structure's own Size, and redoes the checksum when the linker wrote
one. Nothing else changes: the same DLL and map give the same bytes.

  load_config_directory.py DLL MAP
"""

import os
import re
import sys

import pefile

LOAD_CONFIG = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG"]
# The map names symbols without the underscore i686 puts before C names.
STRUCTURE = "_load_config_used"
GUARD = "__stack_chk_guard"
# "  0x<address>  <symbol>" in the map's section listing.
SYMBOL_LINE = re.compile(r"^\s+0x([0-9a-f]+)\s+(\S+)\s*$")


def fail(message):
    sys.exit(f"load_config_directory.py: {message}")


def addresses(map_path, names):
    """{name: virtual address} of the given symbols, as the map places them."""
    found = {}
    try:
        with open(map_path, encoding="utf-8", errors="surrogateescape") as f:
            for line in f:
                match = SYMBOL_LINE.match(line)
                if match and match.group(2) in names:
                    address = int(match.group(1), 16)
                    if found.setdefault(match.group(2), address) != address:
                        fail(f"{map_path} places {match.group(2)} twice")
    except OSError as error:
        fail(f"cannot read the linker map {map_path}: {error.strerror}")
    missing = [name for name in names if name not in found]
    if missing:
        fail(f"{map_path} does not place {', '.join(missing)}: was it linked in?")
    return found


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[-1].strip())
    dll, map_path = sys.argv[1:]
    placed = addresses(map_path, (STRUCTURE, GUARD))
    with open(dll, "rb") as f:
        before = f.read()
    pe = pefile.PE(data=before, fast_load=True)
    header = pe.OPTIONAL_HEADER
    rva = placed[STRUCTURE] - header.ImageBase
    size = pe.get_dword_at_rva(rva)
    if size is None:
        fail(f"{dll}: the map's {STRUCTURE} (RVA 0x{rva:x}) is not in the image")
    entry = header.DATA_DIRECTORY[LOAD_CONFIG]
    if entry.VirtualAddress not in (0, rva):
        fail(f"{dll}: the directory already names RVA 0x{entry.VirtualAddress:x}, not 0x{rva:x}")
    entry.VirtualAddress = rva
    entry.Size = size
    pe.parse_data_directories(directories=[LOAD_CONFIG])
    config = getattr(pe, "DIRECTORY_ENTRY_LOAD_CONFIG", None)
    if config is None:
        fail(f"{dll}: no load configuration of {size} bytes at RVA 0x{rva:x}")
    if config.struct.SecurityCookie != placed[GUARD]:
        fail(f"{dll}: the security cookie is 0x{config.struct.SecurityCookie:x}, "
             f"not the guard at 0x{placed[GUARD]:x}")
    if header.CheckSum:
        header.CheckSum = pe.generate_checksum()
    after = pe.write()

    # Only the entry and the checksum may differ.
    allowed = set(range(entry.get_file_offset(), entry.get_file_offset() + 8))
    allowed.update(range(header.get_field_absolute_offset("CheckSum"),
                         header.get_field_absolute_offset("CheckSum") + 4))
    changed = [i for i in range(max(len(before), len(after)))
               if i >= len(before) or i >= len(after) or before[i] != after[i]]
    stray = [i for i in changed if i not in allowed]
    if stray:
        fail(f"{dll}: writing it back would change {len(stray)} other bytes, from offset 0x{stray[0]:x}")
    if header.CheckSum and not pefile.PE(data=bytes(after)).verify_checksum():
        fail(f"{dll}: the checksum does not verify")
    temporary = dll + ".load-config"
    with open(temporary, "wb") as f:
        f.write(after)
    os.chmod(temporary, os.stat(dll).st_mode)
    os.replace(temporary, dll)


if __name__ == "__main__":
    main()

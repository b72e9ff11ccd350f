#!/usr/bin/env python3
"""Moves a Windows image to another base address as a loader moves it when
ASLR puts it elsewhere: every base relocation applied, the new base in the
header. A program run from the moved file then runs at that address, and one
whose relocations are missing or wrong reaches for the old one.

  move_image.py FILE BASE    moves FILE in place (BASE in hex, 0x...)
  move_image.py --base FILE  prints FILE's base address

An NSIS setup checks a CRC of its own file, stub included, and writes its
uninstaller from its own stub: four bytes of slack in the stub (the end of
its first section's bytes in the file, which no address reaches) are set so
that the stub's CRC stays what it was, and the setup and the uninstallers it
writes pass their checks as they would in memory.

Needs Debian's python3-pefile, which is for /usr/bin/python3.
"""

import struct
import sys
import zlib

import pefile

# Relocation types a loader applies here, with the bytes each changes.
DIR64, HIGHLOW, ABSOLUTE = 10, 3, 0
WIDTH = {DIR64: 8, HIGHLOW: 4}
# NSIS's first header: flags, then 0xDEADBEEF and "NullsoftInst", at a
# multiple of 512 bytes after the stub; its CRC leaves out the first 512.
NSIS_SIGNATURE = struct.pack("<I", 0xDEADBEEF) + b"NullsoftInst"
NSIS_BLOCK = 512


def fail(message):
    sys.exit(f"move_image.py: {message}")


def relocations(pe):
    """(rva, type) of every relocation but padding."""
    directory = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]]
    if not directory.VirtualAddress or not directory.Size:
        fail("the image has no base relocation table: a loader cannot move it")
    table = pe.get_data(directory.VirtualAddress, directory.Size)
    found, offset = [], 0
    while offset + 8 <= len(table):
        page, size = struct.unpack_from("<II", table, offset)
        if size < 8 or offset + size > len(table):
            fail(f"a relocation block of {size} bytes at 0x{directory.VirtualAddress + offset:x}")
        for (entry,) in struct.iter_unpack("<H", table[offset + 8:offset + size - (size - 8) % 2]):
            if entry >> 12 != ABSOLUTE:
                found.append((page + (entry & 0xFFF), entry >> 12))
        offset += size
    return found


def nsis_stub_end(data):
    """Where an NSIS setup's data starts, or None for another image."""
    for offset in range(NSIS_BLOCK, len(data) - 20, NSIS_BLOCK):
        if data[offset + 4:offset + 20] == NSIS_SIGNATURE:
            return offset
    return None


def keep_crc(data, original, end, slack):
    """Sets the 4 bytes at slack so that the CRC of data[512:end] is that of
    original[512:end]. A CRC is linear: which of the 32 bits to flip is the
    solution of 32 equations over GF(2)."""
    def crc():
        return zlib.crc32(data[NSIS_BLOCK:end])

    def flip(bit):
        data[slack + bit // 8] ^= 1 << bit % 8

    now = crc()
    wanted = zlib.crc32(original[NSIS_BLOCK:end]) ^ now
    rows = []  # (what flipping the bits does to the CRC, the bits)
    for bit in range(32):
        flip(bit)
        rows.append((crc() ^ now, 1 << bit))
        flip(bit)
    flips = 0
    for position in range(32):
        pivot = next((i for i, (change, _) in enumerate(rows) if change >> position & 1), None)
        if pivot is None:
            fail("the stub's slack cannot keep its CRC")
        change, bits = rows.pop(pivot)
        rows = [(c ^ change, b ^ bits) if c >> position & 1 else (c, b) for c, b in rows]
        if wanted >> position & 1:
            wanted ^= change
            flips ^= bits
    for bit in range(32):
        if flips >> bit & 1:
            flip(bit)
    if zlib.crc32(data[NSIS_BLOCK:end]) != zlib.crc32(original[NSIS_BLOCK:end]):
        fail("the stub's CRC could not be kept")


def move(path, new_base):
    with open(path, "rb") as f:
        original = f.read()
    pe = pefile.PE(data=original, fast_load=True)
    data = bytearray(original)
    delta = new_base - pe.OPTIONAL_HEADER.ImageBase
    wanted = DIR64 if pe.PE_TYPE == pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS else HIGHLOW
    mask = (1 << 8 * WIDTH[wanted]) - 1
    moved = 0
    for rva, kind in relocations(pe):
        if kind != wanted:
            fail(f"the relocation of 0x{rva:x} is of type {kind}, which a loader does not apply to this image")
        offset = pe.get_offset_from_rva(rva)
        if offset is None or offset + WIDTH[kind] > len(data):
            fail(f"the relocation of 0x{rva:x} changes no byte of the file")
        form = "<Q" if kind == DIR64 else "<I"
        (value,) = struct.unpack_from(form, data, offset)
        struct.pack_into(form, data, offset, (value + delta) & mask)
        moved += 1
    header = pe.OPTIONAL_HEADER.get_file_offset() + pe.OPTIONAL_HEADER.get_field_relative_offset("ImageBase")
    struct.pack_into("<Q" if wanted == DIR64 else "<I", data, header, new_base)
    end = nsis_stub_end(original)
    if end is not None:
        first = pe.sections[0]
        slack = first.PointerToRawData + first.SizeOfRawData - 4
        if first.SizeOfRawData < first.Misc_VirtualSize + 4 or slack + 4 > end:
            fail(f"the stub's first section, {first.Name.decode('ascii', 'replace')}, has no 4 bytes of slack")
        keep_crc(data, original, end, slack)
    with open(path, "wb") as f:
        f.write(data)
    print(f"{path}: moved from 0x{pe.OPTIONAL_HEADER.ImageBase:x} to 0x{new_base:x}, {moved} relocations"
          + (", the NSIS stub's CRC kept" if end is not None else ""))


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--base":
        pe = pefile.PE(sys.argv[2], fast_load=True)
        print(f"0x{pe.OPTIONAL_HEADER.ImageBase:x}")
        return
    if len(sys.argv) != 3:
        fail("usage: move_image.py FILE BASE | --base FILE")
    move(sys.argv[1], int(sys.argv[2], 16))


if __name__ == "__main__":
    main()

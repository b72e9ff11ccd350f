#!/usr/bin/env python3
"""The plug-in's symbol files, from the link that ships.

lld links the plug-in once, with its DWARF debug information and a PDB (public
symbols) whose GUID and age its CodeView record names. The DLL that ships is
that link stripped of the debug information; the link as it was is kept
beside it, for the debug file, so that the debug file's addresses are the
DLL's. The GUID is a hash of the stripped DLL: one commit gives one GUID.

  symbols.py strip OBJCOPY DLL UNSTRIPPED
      keeps the link as UNSTRIPPED, strips DLL in place and gives both, and
      the PDB later, the GUID of the stripped bytes; UNSTRIPPED names no PDB,
      so that llvm-symbolizer reads its DWARF
  symbols.py sections SHIPPED UNSTRIPPED
      fails unless the unstripped DLL has every section of the shipped one,
      at its address with its bytes, and only debug information besides
  symbols.py paths --map OLD=NEW... --absent DIR... DLL PDB_IN PDB_OUT [DEBUG]
      PDB_IN with its paths mapped, without its time and with the DLL's GUID
      and age, as PDB_OUT; fails when it or the debug file still names a DIR
  symbols.py match DLL PDB DEBUG
      fails unless the PDB and the debug file are of the DLL's link
  symbols.py codeview FILE
      the CodeView record: GUID, age and PDB name

Needs Debian's python3-pefile, which is for /usr/bin/python3.
"""

import argparse
import hashlib
import os
import shutil
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pdb_file  # noqa: E402

try:
    import pefile
except ImportError:
    sys.exit("symbols.py: pefile is missing: install python3-pefile and run this with /usr/bin/python3")

DEBUG = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_DEBUG"]
CODEVIEW = 2
# An IMAGE_DEBUG_DIRECTORY entry, and where an RSDS record keeps its GUID,
# age and name.
DEBUG_ENTRY_SIZE = 28
GUID_AT, AGE_AT, NAME_AT = 4, 20, 24


class PeError(Exception):
    pass


def image(path, data=None):
    try:
        pe = pefile.PE(path if data is None else None, data=data, fast_load=True)
    except pefile.PEFormatError as error:
        raise PeError("%s is not a Windows image: %s" % (path, error))
    pe.parse_data_directories(directories=[DEBUG])
    return pe


def records(pe):
    """(file offset, size) of each RSDS record."""
    found = []
    for entry in getattr(pe, "DIRECTORY_ENTRY_DEBUG", []):
        if entry.struct.Type == CODEVIEW:
            at, size = entry.struct.PointerToRawData, entry.struct.SizeOfData
            if pe.__data__[at:at + 4] != b"RSDS" or size < NAME_AT + 1:
                raise PeError("a CodeView entry that is not an RSDS record")
            found.append((at, size))
    return found


def codeview(pe):
    """The RSDS record's GUID (as Windows writes it), age and PDB name, or
    None when the image has none."""
    found = records(pe)
    if not found:
        return None
    at, size = found[0]
    data = pe.__data__[at:at + size]
    name = data[NAME_AT:].split(b"\0", 1)[0].decode("utf-8")
    return guid_text(data[GUID_AT:AGE_AT]), struct.unpack_from("<I", data, AGE_AT)[0], name


def guid_text(raw):
    """{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, as debuggers and llvm-pdbutil
    print a GUID stored little-endian."""
    d1, d2, d3 = struct.unpack_from("<IHH", raw)
    rest = raw[8:16].hex().upper()
    return "{%08X-%04X-%04X-%s-%s}" % (d1, d2, d3, rest[:4], rest[4:])


def with_identity(data, pe, guid, age, keep_name=True):
    """The file's bytes with its CodeView GUID and age set (and its PDB name
    blanked, unless keep_name)."""
    out = bytearray(data)
    for at, size in records(pe):
        out[at + GUID_AT:at + AGE_AT] = guid
        out[at + AGE_AT:at + NAME_AT] = struct.pack("<I", age)
        if not keep_name:
            out[at + NAME_AT:at + size] = bytes(size - NAME_AT)
    return bytes(out)


def strip(args):
    shutil.copyfile(args.dll, args.unstripped + ".new")
    stripped = args.dll + ".stripped"
    subprocess.run([args.objcopy, "--strip-all", args.dll, stripped], check=True)
    with open(stripped, "rb") as f:
        data = f.read()
    pe = image(stripped, data)
    if not records(pe):
        sys.exit("symbols.py: %s has no CodeView record (link it with --pdb)" % args.dll)
    # Of the bytes as they ship, but for the GUID itself.
    blank = with_identity(data, pe, bytes(16), 1)
    guid = hashlib.sha256(blank).digest()[:16]
    with open(args.unstripped + ".new", "rb") as f:
        unstripped = f.read()
    unstripped = with_identity(unstripped, image(args.unstripped, unstripped), guid, 1, keep_name=False)
    with open(args.unstripped + ".new", "wb") as f:
        f.write(unstripped)
    with open(stripped, "wb") as f:
        f.write(with_identity(data, pe, guid, 1))
    for new, path in ((stripped, args.dll), (args.unstripped + ".new", args.unstripped)):
        os.chmod(new, os.stat(args.dll).st_mode)
        os.replace(new, path)


def debug_parts(pe):
    """The debug directory and the CodeView records it points to, as
    (RVA, size) ranges, and what of them must match another link: the
    entries but for where their data lies in the file and how long it is,
    and the record's GUID and age. The PDB's name is left out: the debug file
    names none, or llvm-symbolizer would read the PDB, which has no lines,
    instead of its DWARF."""
    entry = pe.OPTIONAL_HEADER.DATA_DIRECTORY[DEBUG]
    ranges = [(entry.VirtualAddress, entry.Size)]
    entries = []
    for d in getattr(pe, "DIRECTORY_ENTRY_DEBUG", []):
        raw = d.struct.__pack__()
        entries.append(raw[:16] + raw[20:24])
        if d.struct.Type == CODEVIEW:
            ranges.append((d.struct.AddressOfRawData, d.struct.SizeOfData))
    record = codeview(pe)
    return ranges, entries, "GUID %s age %d" % record[:2] if record else "no CodeView record"


def section_name(section):
    return section.Name.rstrip(b"\0").decode("ascii", "replace")


def loaded(section, ranges):
    """The section's bytes outside the ranges, and their count in memory."""
    virtual_size = section.Misc_VirtualSize
    data = section.get_data()[:min(section.SizeOfRawData, virtual_size)].ljust(virtual_size, b"\0")
    kept, size, at = b"", virtual_size, section.VirtualAddress
    for rva, length in sorted(ranges):
        start, end = max(rva, at), min(rva + length, section.VirtualAddress + virtual_size)
        if start >= end:
            continue
        kept += data[at - section.VirtualAddress:start - section.VirtualAddress]
        size -= end - start
        at = end
    kept += data[at - section.VirtualAddress:]
    return size, kept


def differences(shipped, unstripped):
    """How the unstripped link differs from the shipped one where it must
    not: every section of the shipped DLL at the same address with the same
    bytes, the same CodeView GUID and age, and nothing but debug information
    beyond them."""
    found = []
    for name, a, b in (("machine", shipped.FILE_HEADER.Machine, unstripped.FILE_HEADER.Machine),
                       ("image_base", shipped.OPTIONAL_HEADER.ImageBase, unstripped.OPTIONAL_HEADER.ImageBase),
                       ("entry_point", shipped.OPTIONAL_HEADER.AddressOfEntryPoint,
                        unstripped.OPTIONAL_HEADER.AddressOfEntryPoint)):
        if a != b:
            found.append("%s: %#x in the shipped DLL, %#x in the unstripped one" % (name, a, b))
    ours, our_entries, our_record = debug_parts(shipped)
    theirs, their_entries, their_record = debug_parts(unstripped)
    if our_entries != their_entries:
        found.append("the debug directory: other entries")
    if our_record != their_record:
        found.append("CodeView: %s in the shipped DLL, %s in the unstripped one" % (our_record, their_record))
    # Section by section, in their order: a stripped DLL has no string table
    # for names longer than the header's eight characters, and two sections
    # may share their first eight.
    end = 0
    for i, s in enumerate(shipped.sections):
        name = section_name(s)
        end = max(end, s.VirtualAddress + s.Misc_VirtualSize)
        other = unstripped.sections[i] if i < len(unstripped.sections) else None
        if other is None or section_name(other)[:8] != name[:8]:
            found.append("%s: missing from the unstripped DLL" % name)
        elif s.VirtualAddress != other.VirtualAddress:
            found.append("%s: at %#x in the shipped DLL, at %#x in the unstripped one"
                         % (name, s.VirtualAddress, other.VirtualAddress))
        else:
            (size, data), (other_size, other_data) = loaded(s, ours), loaded(other, theirs)
            if size != other_size:
                found.append("%s: %#x bytes in the shipped DLL, %#x in the unstripped one" % (name, size, other_size))
            elif data != other_data:
                found.append("%s: other bytes" % name)
    for s in unstripped.sections[len(shipped.sections):]:
        if not (s.Characteristics & pefile.SECTION_CHARACTERISTICS["IMAGE_SCN_MEM_DISCARDABLE"]):
            found.append("%s: only in the unstripped DLL, and loaded" % section_name(s))
        elif s.VirtualAddress < end:
            found.append("%s: at %#x, among the shipped DLL's sections" % (section_name(s), s.VirtualAddress))
    return found


def sections(args):
    found = differences(image(args.shipped), image(args.unstripped))
    if found:
        sys.exit("symbols.py: the unstripped link of %s is not the shipped DLL with debug information:\n  %s"
                 % (args.shipped, "\n  ".join(found)))


def paths(args):
    pairs = []
    for item in args.map:
        old, sep, new = item.partition("=")
        if not sep or not old:
            sys.exit("symbols.py: --map wants OLD=NEW, not %r" % item)
        pairs.append((old, new))
    pe = image(args.dll)
    at, _ = (records(pe) or [(None, None)])[0]
    if at is None:
        sys.exit("symbols.py: %s has no CodeView record" % args.dll)
    guid, age = pe.__data__[at + GUID_AT:at + AGE_AT], struct.unpack_from("<I", pe.__data__, at + AGE_AT)[0]
    with open(args.pdb_in, "rb") as f:
        mapped = pdb_file.reproducible(f.read(), pairs, guid, age)
    # A folder followed by a separator: its own name may start a longer one.
    absent = [d.rstrip("/") + "/" for d in args.absent]
    left = pdb_file.holds(mapped, absent)
    if left:
        sys.exit("symbols.py: the PDB still names %s" % ", ".join(left))
    if args.debug:
        with open(args.debug, "rb") as f:
            debug = f.read()
        left = [d for d in absent if d.encode() in debug]
        if left:
            sys.exit("symbols.py: %s still names %s (a compiler option without -fdebug-prefix-map?)"
                     % (args.debug, ", ".join(left)))
    with open(args.pdb_out, "wb") as f:
        f.write(mapped)


def match(args):
    record = codeview(image(args.dll))
    if record is None:
        sys.exit("symbols.py: %s has no CodeView record" % args.dll)
    guid, age, name = record
    with open(args.pdb, "rb") as f:
        raw, pdb_age = pdb_file.signature(f.read())
    found = []
    if (guid_text(raw), pdb_age) != (guid, age):
        found.append("%s is GUID %s age %d" % (args.pdb, guid_text(raw), pdb_age))
    if os.path.basename(args.pdb) != name:
        found.append("the DLL names its PDB %s, not %s" % (name, os.path.basename(args.pdb)))
    debug = codeview(image(args.debug))
    if debug is None or debug[:2] != (guid, age):
        found.append("%s is %s" % (args.debug, "GUID %s age %d" % debug[:2] if debug else "without a CodeView record"))
    if found:
        sys.exit("symbols.py: not the symbols of %s (GUID %s age %d):\n  %s"
                 % (args.dll, guid, age, "\n  ".join(found)))


def codeview_command(args):
    record = codeview(image(args.file))
    if record is None:
        sys.exit("symbols.py: %s has no CodeView record" % args.file)
    print("%s %d %s" % record)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    p = commands.add_parser("strip")
    p.add_argument("objcopy")
    p.add_argument("dll")
    p.add_argument("unstripped")
    p.set_defaults(run=strip)
    p = commands.add_parser("sections")
    p.add_argument("shipped")
    p.add_argument("unstripped")
    p.set_defaults(run=sections)
    p = commands.add_parser("paths")
    p.add_argument("--map", action="append", default=[])
    p.add_argument("--absent", action="append", default=[])
    p.add_argument("dll")
    p.add_argument("pdb_in")
    p.add_argument("pdb_out")
    p.add_argument("debug", nargs="?")
    p.set_defaults(run=paths)
    p = commands.add_parser("match")
    p.add_argument("dll")
    p.add_argument("pdb")
    p.add_argument("debug")
    p.set_defaults(run=match)
    p = commands.add_parser("codeview")
    p.add_argument("file")
    p.set_defaults(run=codeview_command)
    args = parser.parse_args()
    try:
        args.run(args)
    except (PeError, pdb_file.PdbError, OSError, struct.error, ValueError, subprocess.CalledProcessError) as e:
        sys.exit("symbols.py: %s" % e)


if __name__ == "__main__":
    main()

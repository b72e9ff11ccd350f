"""What the symbol files need of a Windows DLL: its image base, its sections
and their bytes, and its CodeView record, read from the file itself."""

import struct

# IMAGE_DIRECTORY_ENTRY_DEBUG and IMAGE_DEBUG_TYPE_CODEVIEW.
DEBUG_DIRECTORY = 6
CODEVIEW = 2
# An IMAGE_DEBUG_DIRECTORY entry.
DEBUG_ENTRY_SIZE = 28


class PeError(Exception):
    pass


class Section:
    def __init__(self, name, address, virtual_size, data):
        self.name = name
        self.address = address
        self.virtual_size = virtual_size
        self.data = data


class Image:
    def __init__(self, path):
        with open(path, "rb") as f:
            b = f.read()
        self.path = path
        if b[:2] != b"MZ" or len(b) < 64:
            raise PeError("%s is not a Windows image" % path)
        pe = struct.unpack_from("<I", b, 60)[0]
        if b[pe:pe + 4] != b"PE\0\0":
            raise PeError("%s is not a Windows image" % path)
        (self.machine, count, _, symbols, symbol_count, optional_size,
         _) = struct.unpack_from("<HHIIIHH", b, pe + 4)
        optional = pe + 24
        magic = struct.unpack_from("<H", b, optional)[0]
        if magic == 0x20B:
            self.image_base = struct.unpack_from("<Q", b, optional + 24)[0]
            directories = optional + 112
        elif magic == 0x10B:
            self.image_base = struct.unpack_from("<I", b, optional + 28)[0]
            directories = optional + 96
        else:
            raise PeError("%s has an unknown optional header (magic %#x)" % (path, magic))
        self.entry_point = struct.unpack_from("<I", b, optional + 16)[0]
        self.debug_directory = struct.unpack_from("<II", b, directories + 8 * DEBUG_DIRECTORY)
        # Names longer than eight characters (.debug_info) live in the
        # string table after the symbols.
        strings = symbols + 18 * symbol_count
        self.sections = []
        for i in range(count):
            at = optional + optional_size + 40 * i
            raw_name, virtual_size, address, raw_size, raw_at = struct.unpack_from("<8sIIII", b, at)
            name = raw_name.rstrip(b"\0").decode("ascii")
            if name.startswith("/") and symbols:
                start = strings + int(name[1:])
                name = b[start:b.index(b"\0", start)].decode("ascii")
            data = b[raw_at:raw_at + min(raw_size, virtual_size)] if raw_at else b""
            self.sections.append(Section(name, address, virtual_size, data))

    def section_at(self, rva):
        for s in self.sections:
            if s.address <= rva < s.address + s.virtual_size:
                return s
        raise PeError("%s has no section at RVA %#x" % (self.path, rva))

    def read(self, rva, size):
        s = self.section_at(rva)
        return s.data[rva - s.address:rva - s.address + size]

    def debug_entries(self):
        """(RVA of the entry, type, RVA of its data, size of its data)."""
        rva, size = self.debug_directory
        for at in range(rva, rva + size, DEBUG_ENTRY_SIZE):
            (_, _, _, kind, data_size, data_rva,
             _) = struct.unpack("<IIIIIII", self.read(at, DEBUG_ENTRY_SIZE))
            yield at, kind, data_rva, data_size

    def codeview(self):
        """The RSDS record's GUID (as Windows writes it), age and PDB name,
        or None when the image has none."""
        for _, kind, data_rva, data_size in self.debug_entries():
            if kind != CODEVIEW:
                continue
            record = self.read(data_rva, data_size)
            if record[:4] != b"RSDS" or len(record) < 25:
                raise PeError("%s has a CodeView entry that is not an RSDS record" % self.path)
            guid = guid_text(record[4:20])
            age = struct.unpack_from("<I", record, 20)[0]
            name = record[24:record.index(b"\0", 24)].decode("utf-8")
            return guid, age, name
        return None


def guid_text(raw):
    """{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, as debuggers and llvm-pdbutil
    print a GUID stored little-endian."""
    d1, d2, d3 = struct.unpack_from("<IHH", raw)
    rest = raw[8:16].hex().upper()
    return "{%08X-%04X-%04X-%s-%s}" % (d1, d2, d3, rest[:4], rest[4:])


def debug_parts(image):
    """The debug directory and the CodeView records it points to, as
    (RVA, size) ranges, and what of them must match another link: the
    entries but for where their data lies in the file and how long it is,
    and the record's GUID and age. The PDB's name is left out: the debug file
    names none, or llvm-symbolizer would read the PDB, which has no lines,
    instead of its DWARF."""
    ranges = [image.debug_directory]
    entries = []
    for at, kind, data_rva, data_size in image.debug_entries():
        entry = image.read(at, DEBUG_ENTRY_SIZE)
        entries.append(entry[:16] + entry[20:24])
        if kind == CODEVIEW:
            ranges.append((data_rva, data_size))
    record = image.codeview()
    return ranges, entries, "GUID %s age %d" % record[:2] if record else "no CodeView record"


def loaded(image, section, ranges):
    """The section's bytes outside the ranges, and their count in memory."""
    data = section.data.ljust(section.virtual_size, b"\0")
    kept, size, at = b"", section.virtual_size, section.address
    for rva, length in sorted(ranges):
        start, end = max(rva, at), min(rva + length, section.address + section.virtual_size)
        if start >= end:
            continue
        kept += data[at - section.address:start - section.address]
        size -= end - start
        at = end
    kept += data[at - section.address:]
    return size, kept


def differences(shipped, unstripped):
    """How the unstripped link differs from the shipped one where it must
    not: every section of the shipped DLL at the same address with the same
    bytes, the same CodeView GUID and age, and nothing but debug information
    beyond them."""
    found = []
    for field in ("machine", "image_base", "entry_point"):
        a, b = getattr(shipped, field), getattr(unstripped, field)
        if a != b:
            found.append("%s: %#x in the shipped DLL, %#x in the unstripped one" % (field, a, b))
    ours, our_entries, our_record = debug_parts(shipped)
    theirs, their_entries, their_record = debug_parts(unstripped)
    if our_entries != their_entries:
        found.append("the debug directory: other entries")
    if our_record != their_record:
        found.append("CodeView: %s in the shipped DLL, %s in the unstripped one" % (our_record, their_record))
    # A stripped DLL has no string table for names longer than the
    # header's eight characters (.eh_frame).
    others = {s.name[:8]: s for s in unstripped.sections}
    end = 0
    for s in shipped.sections:
        end = max(end, s.address + s.virtual_size)
        other = others.pop(s.name[:8], None)
        if other is None:
            found.append("%s: missing from the unstripped DLL" % s.name)
        elif s.address != other.address:
            found.append("%s: at %#x in the shipped DLL, at %#x in the unstripped one"
                         % (s.name, s.address, other.address))
        else:
            (size, data), (other_size, other_data) = loaded(shipped, s, ours), loaded(unstripped, other, theirs)
            if size != other_size:
                found.append("%s: %#x bytes in the shipped DLL, %#x in the unstripped one" % (s.name, size, other_size))
            elif data != other_data:
                found.append("%s: other bytes" % s.name)
    for s in others.values():
        if not s.name.startswith(".debug_"):
            found.append("%s: only in the unstripped DLL" % s.name)
        elif s.address < end:
            found.append("%s: at %#x, among the shipped DLL's sections" % (s.name, s.address))
    return found

"""The build folder and the time out of a PDB that lld wrote.

lld names each module by the absolute path of its object or archive, and
the linker's own module records its working folder and the PDB's path
(S_ENVBLOCK): a PDB of the same link in another folder has other bytes.
This maps those paths as -fdebug-prefix-map does for the DWARF. lld also
stamps the PDB with the time of the link, which nothing reads beside a
GUID (the DLL carries no time either): the stamp is cleared; and its GUID
is random: the DLL's, a hash of its bytes, is written instead. The streams
are written out again in a fixed order, so that one commit gives one PDB.

The file is an MSF container: a super block, a free block map, and streams
in blocks, listed by a directory. Only the DBI stream's module records and
the modules' symbol streams are changed; every other stream is copied.
"""

import struct

MAGIC = b"Microsoft C/C++ MSF 7.00\r\n\x1aDS\0\0\0"
PDB_STREAM = 1
DBI_STREAM = 3
DBI_HEADER_SIZE = 64
MODULE_RECORD_SIZE = 64
NO_STREAM = 0xFFFF
NIL_STREAM = 0xFFFFFFFF
S_OBJNAME = 0x1101
S_ENVBLOCK = 0x113D


class PdbError(Exception):
    pass


def read_msf(data):
    if data[:len(MAGIC)] != MAGIC:
        raise PdbError("not a PDB (MSF 7.00) file")
    block_size, _, block_count, directory_size, _, block_map = struct.unpack_from("<6I", data, 32)
    if block_size * block_count != len(data):
        raise PdbError("the file is not %d blocks of %d bytes" % (block_count, block_size))

    def blocks(numbers, size):
        return b"".join(data[n * block_size:(n + 1) * block_size] for n in numbers)[:size]

    count = -(-directory_size // block_size)
    directory = blocks(struct.unpack_from("<%dI" % count, data, block_map * block_size), directory_size)
    stream_count = struct.unpack_from("<I", directory)[0]
    sizes = struct.unpack_from("<%dI" % stream_count, directory, 4)
    at = 4 + 4 * stream_count
    streams = []
    for size in sizes:
        if size == NIL_STREAM:
            streams.append(None)
            continue
        n = -(-size // block_size)
        streams.append(blocks(struct.unpack_from("<%dI" % n, directory, at), size))
        at += 4 * n
    return block_size, streams


def write_msf(block_size, streams):
    """Block 0 the super block, blocks 1 and 2 the free block maps (and so
    on at each interval of block_size blocks), then every stream in order,
    the directory and the block map."""
    pages = {}
    next_block = [3]

    def allocate(payload):
        numbers = []
        for start in range(0, len(payload), block_size):
            while next_block[0] % block_size in (1, 2):
                next_block[0] += 1
            numbers.append(next_block[0])
            pages[next_block[0]] = payload[start:start + block_size]
            next_block[0] += 1
        return numbers

    layout = [allocate(s) if s is not None else [] for s in streams]
    directory = struct.pack("<I", len(streams))
    directory += b"".join(struct.pack("<I", NIL_STREAM if s is None else len(s)) for s in streams)
    directory += b"".join(struct.pack("<%dI" % len(n), *n) for n in layout)
    directory_blocks = allocate(directory)
    if 4 * len(directory_blocks) > block_size:
        raise PdbError("the stream directory needs more than one block map block")
    block_map = allocate(struct.pack("<%dI" % len(directory_blocks), *directory_blocks))[0]
    block_count = next_block[0]
    if block_count > 8 * block_size:
        raise PdbError("%d blocks do not fit one free block map" % block_count)
    # A set bit is a free block; every block up to the end is in use.
    free = bytearray(b"\xff" * block_size)
    for n in range(block_count):
        free[n // 8] &= ~(1 << (n % 8)) & 0xFF
    pages[1] = bytes(free)
    pages[0] = MAGIC + struct.pack("<6I", block_size, 1, block_count, len(directory), 0, block_map)
    return b"".join(pages.get(n, b"").ljust(block_size, b"\0") for n in range(block_count))


def c_string(data, at):
    end = data.index(b"\0", at)
    return data[at:end], end + 1


def padded(record):
    """A symbol record with its length in front, 4-byte aligned."""
    record += b"\0" * (-(len(record) + 2) % 4)
    return struct.pack("<H", len(record)) + record


def map_symbols(symbols, remap, remap_within):
    """S_OBJNAME's object path and S_ENVBLOCK's values, remapped."""
    out = b""
    at = 0
    while at < len(symbols):
        length, kind = struct.unpack_from("<HH", symbols, at)
        body = symbols[at + 4:at + 2 + length]
        if kind == S_OBJNAME:
            name, _ = c_string(body, 4)
            out += padded(struct.pack("<H", kind) + body[:4] + remap(name) + b"\0")
        elif kind == S_ENVBLOCK:
            # Names and values, each ended by a NUL, up to the record's end.
            fields = body[1:].rstrip(b"\0").split(b"\0")
            mapped = [f if i % 2 == 0 else remap(f) for i, f in enumerate(fields)]
            mapped = [remap_within(f) if i > 0 and fields[i - 1] == b"cmd" else f for i, f in enumerate(mapped)]
            out += padded(struct.pack("<H", kind) + body[:1] + b"".join(f + b"\0" for f in mapped))
        else:
            out += symbols[at:at + 2 + length]
        at += 2 + length
    return out


def reproducible(data, prefix_map, guid, age):
    """The PDB without its time, with the given GUID (16 bytes, as stored)
    and age, and each path in it that starts with an OLD of prefix_map (a
    list of (OLD, NEW) strings, the longest OLD tried first) starting with
    NEW instead, in the S_ENVBLOCK's command line wherever it stands."""
    pairs = sorted(((o.encode(), n.encode()) for o, n in prefix_map), key=lambda p: -len(p[0]))

    def remap(path):
        for old, new in pairs:
            if path == old or path.startswith(old + b"/"):
                return new + path[len(old):]
        return path

    def remap_within(text):
        for old, new in pairs:
            text = text.replace(old + b"/", new + b"/")
        return text

    block_size, streams = read_msf(data)
    streams = list(streams)
    info = bytearray(streams[PDB_STREAM])
    struct.pack_into("<II16s", info, 4, 0, age, guid)
    streams[PDB_STREAM] = bytes(info)
    dbi = streams[DBI_STREAM]
    module_size = struct.unpack_from("<i", dbi, 24)[0]
    modules = b""
    at = DBI_HEADER_SIZE
    while at < DBI_HEADER_SIZE + module_size:
        record = bytearray(dbi[at:at + MODULE_RECORD_SIZE])
        module, pos = c_string(dbi, at + MODULE_RECORD_SIZE)
        obj, pos = c_string(dbi, pos)
        at = pos + (-pos % 4)
        stream, symbol_size = struct.unpack_from("<HI", record, 34)
        if stream != NO_STREAM:
            old = streams[stream]
            symbols = map_symbols(old[4:symbol_size], remap, remap_within)
            streams[stream] = old[:4] + symbols + old[symbol_size:]
            struct.pack_into("<I", record, 36, 4 + len(symbols))
        entry = bytes(record) + remap(module) + b"\0" + remap(obj) + b"\0"
        modules += entry + b"\0" * (-len(entry) % 4)
    header = bytearray(dbi[:DBI_HEADER_SIZE])
    struct.pack_into("<i", header, 24, len(modules))
    streams[DBI_STREAM] = bytes(header) + modules + dbi[DBI_HEADER_SIZE + module_size:]
    return write_msf(block_size, streams)


def signature(data):
    """The GUID and age the PDB answers a CodeView record with."""
    _, streams = read_msf(data)
    info = streams[PDB_STREAM]
    age = struct.unpack_from("<I", info, 8)[0]
    return info[12:28], age


def holds(data, texts):
    """The texts some stream of the PDB still holds."""
    _, streams = read_msf(data)
    return sorted({t for t in texts for s in streams if s and t.encode() in s})

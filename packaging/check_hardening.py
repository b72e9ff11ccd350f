#!/usr/bin/env python3
"""Checks every Windows binary of a release kit for the hardening a customer's
security review scans for: Microsoft's BinSkim rules that apply to a DLL and
to the setup programs, the stack protector as the linker's map shows it, the
CodeView record symbol files are matched by, the oldest Windows the kit
supports as each image's version, and on a signed file a verified timestamp
on every signature.

  check_hardening.py [--map x64=FILE] [--map x86=FILE] [--signed] PATH...

PATH is a kit folder (its .zip, .exe and .msi files) or a single file: the
plug-in DLL, a setup program, a Windows Installer package or a zip. What they
carry is read too: the DLL in a zip and in a package (msiextract), the
uninstaller, the DLL and the NSIS plug-ins in a setup, and the NSIS plug-ins
in the uninstaller (7z). --map names the map of the link that made each
architecture's DLL, its link record beside it (link_reader.py). --signed:
every file must carry a signature.
Signatures are verified with the certificates in DROPWELL_SIGN_CAFILE and
DROPWELL_SIGN_TSA_CAFILE (by default the system's bundle).

Prints a table, file x rule (PASS, FAIL, n/a, GAP), and under it the reason
of each verdict that is not a plain PASS. GAP is what a file cannot meet with the
tools this project builds with, listed in GAPS below with its reason. Exits
with 1 when any check fails or a file cannot be read.

Needs Debian's python3-pefile, which is for /usr/bin/python3.
"""

import argparse
import os
import re
import struct
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import link_reader  # noqa: E402

try:
    import pefile
except ImportError:
    sys.exit("check_hardening.py: pefile is missing: install python3-pefile and run this with /usr/bin/python3")

# The kinds of file: the plug-in, linked here; the NSIS stub, which every
# setup and uninstaller is; an NSIS plug-in, which a setup or an uninstaller
# unpacks into $PLUGINSDIR and loads; a Windows Installer package.
DLL, PROGRAM, NSIS_DLL, PACKAGE = "DLL", "program", "NSIS-DLL", "package"
NSIS = (PROGRAM, NSIS_DLL)

RULES = ("BA2001", "BA2008", "BA2009", "BA2010", "BA2012", "BA2015", "BA2016", "BA2018", "BA2019",
         "BA2021", "BA2025", "stack", "CodeView", "version", "timestamp")

# What a file cannot meet with these tools: (rule, kind of file or None for
# any, failure) and why. A check that fails this way prints GAP, never PASS;
# one that passes prints PASS, so a gap that closes shows.
GAPS = {
    ("BA2008", PROGRAM, "absent"):
        "the NSIS stub is compiled by GCC (the project's build of Debian's source), which emits no Control Flow "
        "Guard checks or tables",
    ("BA2008", NSIS_DLL, "absent"):
        "the NSIS plug-in is compiled by GCC (the project's build of Debian's source), which emits no Control Flow "
        "Guard checks or tables",
    ("BA2025", PROGRAM, "absent"):
        "the NSIS stub is linked by binutils 2.40, which cannot mark an image CET shadow-stack compatible "
        "(no extended DLL characteristics entry)",
    ("BA2025", NSIS_DLL, "absent"):
        "the NSIS plug-in is linked by binutils 2.40, which cannot mark an image CET shadow-stack compatible "
        "(no extended DLL characteristics entry)",
    ("stack", PROGRAM, "no map"):
        "the NSIS stub is built without the stack protector: it runs without a C runtime, so nothing would "
        "seed a guard (no load configuration names one), and MinGW-w64 10 has no check but GCC's libssp",
    ("stack", NSIS_DLL, "no map"):
        "the NSIS plug-in is built without the stack protector: MinGW-w64 10 has no guard or check but GCC's "
        "libssp, and NSIS's code has no load configuration that would name a guard for the loader to seed",
}

# The oldest Windows the kits support, Windows 7, as (major, minor): every
# image's subsystem and operating-system version (the project's NSIS build
# links its stubs and plug-in so too).
OLDEST_WINDOWS = (6, 1)

# The cookie values Microsoft's tools write, which the loader replaces with a
# random one when it maps the image.
DEFAULT_COOKIE = {"x86": 0xBB40E64E, "x64": 0x00002B992DDFA232}
# Where the load configuration's SecurityCookie field ends: a shorter
# structure names no cookie.
COOKIE_FIELD_END = {"x86": 0x3C + 4, "x64": 0x58 + 8}

DLLCHAR = pefile.DLL_CHARACTERISTICS
SCN = pefile.SECTION_CHARACTERISTICS
IMAGE_FILE_RELOCS_STRIPPED = 0x0001
IMAGE_FILE_DLL = 0x2000
IMAGE_DEBUG_TYPE_CODEVIEW = 2
IMAGE_DEBUG_TYPE_EX_DLLCHARACTERISTICS = 20
IMAGE_DLLCHARACTERISTICS_EX_CET_COMPAT = 0x01
IMAGE_GUARD_CF_INSTRUMENTED = 0x100
IMAGE_GUARD_CF_FUNCTION_TABLE_PRESENT = 0x400
LOAD_CONFIG = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG"]
DEBUG = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_DEBUG"]
IMPORT = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]
IAT = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IAT"]
BASERELOC = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]


class Verdict:
    def __init__(self, status, reason="", failure=""):
        self.status, self.reason, self.failure = status, reason, failure


def passed(reason=""):
    return Verdict("PASS", reason)


def failed(reason, failure="fails"):
    return Verdict("FAIL", reason, failure)


def not_applicable(reason):
    return Verdict("n/a", reason)


class Binary:
    """One PE file of the kit, as pefile reads it."""

    def __init__(self, path, data, nsis_plugin):
        self.path = path
        self.pe = pefile.PE(data=data, fast_load=True)
        self.pe.parse_data_directories(directories=[LOAD_CONFIG, DEBUG])
        if not self.pe.FILE_HEADER.Characteristics & IMAGE_FILE_DLL:
            self.kind = PROGRAM
        else:
            self.kind = NSIS_DLL if nsis_plugin else DLL
        machine = self.pe.FILE_HEADER.Machine
        self.arch = {0x8664: "x64", 0x14C: "x86"}.get(machine)
        if self.arch is None:
            raise ValueError(f"machine 0x{machine:x} is neither x64 nor x86")
        self.is64 = self.pe.PE_TYPE == pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS
        self.dll_characteristics = self.pe.OPTIONAL_HEADER.DllCharacteristics
        load_config = getattr(self.pe, "DIRECTORY_ENTRY_LOAD_CONFIG", None)
        self.load_config = load_config.struct if load_config else None

    def flag(self, name):
        return bool(self.dll_characteristics & DLLCHAR[name])

    def directory(self, index):
        entry = self.pe.OPTIONAL_HEADER.DATA_DIRECTORY[index]
        return entry.VirtualAddress, entry.Size

    def section_of(self, rva):
        for section in self.pe.sections:
            if section.contains_rva(rva):
                return section
        return None

    def load_config_field(self, name):
        """The field's value, or None where Windows reads none: the structure is shorter than it, or the
        directory's size is not the structure's own, and Windows then ignores the whole structure."""
        lc = self.load_config
        if lc is None or not hasattr(lc, name) or lc.get_field_relative_offset(name) >= lc.Size:
            return None
        if self.directory(LOAD_CONFIG)[1] != lc.Size:
            return None
        return getattr(lc, name)

    def debug_entries(self, kind):
        return [d for d in getattr(self.pe, "DIRECTORY_ENTRY_DEBUG", []) if d.struct.Type == kind]


def section_name(section):
    return section.Name.rstrip(b"\0").decode("ascii", "replace")


def has(section, *names):
    return all(section.Characteristics & SCN[name] for name in names)


# BA2001: a 64-bit image's preferred base address is above 4 GB.
def ba2001(b):
    if not b.is64:
        return not_applicable("32-bit image")
    base = b.pe.OPTIONAL_HEADER.ImageBase
    if base > 0xFFFFFFFF:
        return passed()
    return failed(f"image base 0x{base:x} is below 4 GB")


# BA2008: marked GUARD_CF, with guard flags that say instrumented with a function table, a check function and a
# non-empty function table inside the image in the load configuration.
def ba2008(b):
    guard_flags = b.load_config_field("GuardFlags") or 0
    check = b.load_config_field("GuardCFCheckFunctionPointer") or 0
    table = b.load_config_field("GuardCFFunctionTable") or 0
    count = b.load_config_field("GuardCFFunctionCount") or 0
    if not b.flag("IMAGE_DLLCHARACTERISTICS_GUARD_CF"):
        return failed("not marked GUARD_CF: no Control Flow Guard", "absent")
    if b.load_config is not None and b.directory(LOAD_CONFIG)[1] != b.load_config.Size:
        return failed("marked GUARD_CF, but Windows ignores its load configuration, whose directory size is not "
                      "the structure's own")
    wanted = IMAGE_GUARD_CF_INSTRUMENTED | IMAGE_GUARD_CF_FUNCTION_TABLE_PRESENT
    if guard_flags & wanted != wanted:
        return failed(f"marked GUARD_CF, but its guard flags 0x{guard_flags:x} do not say instrumented with a table")
    if not check:
        return failed("marked GUARD_CF, but the load configuration names no check function")
    stride = 4 + (guard_flags >> 28)
    rva = table - b.pe.OPTIONAL_HEADER.ImageBase
    section = b.section_of(rva) if table else None
    if not count or section is None or rva + count * stride > section.VirtualAddress + section.Misc_VirtualSize:
        return failed(f"marked GUARD_CF, but its function table ({count} entries at 0x{table:x}) is empty or not in "
                      "the image")
    return passed(f"{count} functions in the table, guard flags 0x{guard_flags:x}")


# BA2009: marked DYNAMIC_BASE, relocations not marked stripped in the file header, and a base relocation table a
# loader can apply: within one section's bytes in the file, blocks whose pages lie in the image, and entries of the
# architecture's type (or padding) that point into the image.
def ba2009(b):
    if not b.flag("IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE"):
        return failed("not marked DYNAMIC_BASE", "flag")
    if b.pe.FILE_HEADER.Characteristics & IMAGE_FILE_RELOCS_STRIPPED:
        return failed("marked DYNAMIC_BASE, but its relocations are stripped", "relocations")
    rva, size = b.directory(BASERELOC)
    if not rva or not size:
        return failed("marked DYNAMIC_BASE, but it has no base relocation table", "relocations")
    section = b.section_of(rva)
    if section is None:
        return failed(f"its base relocation table at 0x{rva:x} lies in no section", "relocations")
    # Past its bytes in the file a section is zeros to the loader.
    end = section.VirtualAddress + min(section.Misc_VirtualSize, section.SizeOfRawData)
    if rva >= end:
        return failed(f"its base relocation table at 0x{rva:x} lies in section {section_name(section)} past the "
                      f"section's bytes in the file, which end at 0x{end:x}", "relocations")
    if rva + size > end:
        return failed(f"its base relocation table at 0x{rva:x}, 0x{size:x} bytes, runs past the end of section "
                      f"{section_name(section)}'s bytes at 0x{end:x}", "relocations")
    problem = relocation_problem(b, rva, b.pe.get_data(rva, size))
    if problem:
        return failed(f"its base relocation table at 0x{rva:x} in section {section_name(section)}: {problem}",
                      "relocations")
    return passed()


IMAGE_REL_BASED_ABSOLUTE = 0  # padding
RELOCATION_TYPE = {"x64": (10, 8, "DIR64"), "x86": (3, 4, "HIGHLOW")}  # type, bytes changed, name


def relocation_problem(b, rva, table):
    """What makes the table one a loader cannot apply, or None."""
    image = b.pe.OPTIONAL_HEADER.SizeOfImage
    wanted, width, name = RELOCATION_TYPE[b.arch]
    offset = count = 0
    while offset < len(table):
        where = rva + offset
        if len(table) - offset < 8:
            return f"{len(table) - offset} bytes at 0x{where:x} are no block"
        page, block = struct.unpack_from("<II", table, offset)
        if block < 8 or offset + block > len(table):
            return f"the block at 0x{where:x} is {block} bytes long, in a table of {len(table)}"
        if page >= image:
            return f"the block at 0x{where:x} is of page 0x{page:x}, outside the image (0x{image:x} bytes)"
        for (entry,) in struct.iter_unpack("<H", table[offset + 8:offset + block - (block - 8) % 2]):
            kind, target = entry >> 12, page + (entry & 0xFFF)
            if kind == IMAGE_REL_BASED_ABSOLUTE:
                continue
            if kind != wanted:
                return f"the relocation of 0x{target:x} is of type {kind}, not {wanted} ({name})"
            if target + width > image:
                return f"the relocation of 0x{target:x} is outside the image (0x{image:x} bytes)"
            count += 1
        offset += block
    return None if count else "it holds no relocation"


# BA2010: the sections holding the import directory and the import address table are not executable.
def ba2010(b):
    found = []
    for index in (IMPORT, IAT):
        rva, size = b.directory(index)
        if rva and size:
            section = b.section_of(rva)
            if section is not None:
                found.append(section)
    if not found:
        return not_applicable("imports nothing")
    executable = sorted({section_name(s) for s in found if has(s, "IMAGE_SCN_MEM_EXECUTE")})
    if executable:
        return failed(f"imports in executable section {', '.join(executable)}")
    return passed()


# BA2012: the stack cookie the load configuration names holds, in the file, the default the loader replaces.
# x64 Windows 10 and 11 use the load configuration only when the directory's size is the
# structure's own Size, and the structure must reach the cookie's field.
def ba2012(b):
    if b.load_config is None:
        if b.kind in NSIS:
            return not_applicable("no load configuration: built without a stack cookie")
        return failed("no load configuration: the loader has no stack cookie to set")
    _, directory_size = b.directory(LOAD_CONFIG)
    size = b.load_config.Size
    if directory_size != size:
        return failed(f"the load configuration directory says {directory_size} bytes, its structure {size}: "
                      "Windows ignores the structure, and the cookie keeps its default")
    cookie_end = COOKIE_FIELD_END[b.arch]
    if size < cookie_end:
        return failed(f"the load configuration's {size} bytes end before its stack cookie, at {cookie_end}")
    cookie_va = b.load_config_field("SecurityCookie")
    if not cookie_va:
        if b.kind in NSIS:
            return not_applicable("the load configuration names no stack cookie")
        return failed("the load configuration names no stack cookie")
    rva = cookie_va - b.pe.OPTIONAL_HEADER.ImageBase
    section = b.section_of(rva)
    width = 8 if b.is64 else 4
    if section is None or rva + width > section.VirtualAddress + section.SizeOfRawData:
        return failed(f"the stack cookie at 0x{cookie_va:x} has no bytes in the file")
    value = int.from_bytes(b.pe.get_data(rva, width), "little")
    default = DEFAULT_COOKIE[b.arch]
    if value != default:
        return failed(f"the stack cookie holds 0x{value:x}, not the default 0x{default:x}: "
                      "the loader leaves it as it is")
    return passed()


# Version: the subsystem and operating-system versions are the oldest supported Windows. A
# higher one keeps Windows 7 from running a program; a lower one claims a Windows the kit
# does not support.
def version(b):
    header = b.pe.OPTIONAL_HEADER
    found = {"subsystem": (header.MajorSubsystemVersion, header.MinorSubsystemVersion),
             "operating-system": (header.MajorOperatingSystemVersion, header.MinorOperatingSystemVersion)}
    wrong = [name for name in found if found[name] != OLDEST_WINDOWS]
    if wrong:
        said = ", ".join(f"{name} version {found[name][0]}.{found[name][1]}" for name in wrong)
        return failed(f"{said}, not {OLDEST_WINDOWS[0]}.{OLDEST_WINDOWS[1]}", wrong[0].split("-")[0])
    return passed()


# BA2015: a 64-bit image is marked HIGH_ENTROPY_VA and DYNAMIC_BASE.
def ba2015(b):
    if not b.is64:
        return not_applicable("32-bit image")
    missing = [name for name in ("HIGH_ENTROPY_VA", "DYNAMIC_BASE")
               if not b.flag("IMAGE_DLLCHARACTERISTICS_" + name)]
    if missing:
        return failed(f"not marked {' or '.join(missing)}")
    return passed()


# BA2016: marked NX_COMPAT.
def ba2016(b):
    if b.flag("IMAGE_DLLCHARACTERISTICS_NX_COMPAT"):
        return passed()
    return failed("not marked NX_COMPAT")


# BA2018: an x86 image is marked NO_SEH, or its load configuration has a SafeSEH table (an address, a count).
def ba2018(b):
    if b.is64:
        return not_applicable("64-bit image: exception handlers are in tables")
    if b.flag("IMAGE_DLLCHARACTERISTICS_NO_SEH"):
        return passed("NO_SEH")
    if b.load_config_field("SEHandlerTable") and b.load_config_field("SEHandlerCount"):
        return passed("SafeSEH table")
    return failed("neither marked NO_SEH nor with a SafeSEH table")


def sections_with(b, *names):
    return [section_name(s) for s in b.pe.sections if has(s, *names)]


# BA2019: no section is both writable and shared.
def ba2019(b):
    shared = sections_with(b, "IMAGE_SCN_MEM_WRITE", "IMAGE_SCN_MEM_SHARED")
    if shared:
        return failed(f"writable shared section {', '.join(shared)}")
    return passed()


# BA2021: no section is both writable and executable.
def ba2021(b):
    both = sections_with(b, "IMAGE_SCN_MEM_WRITE", "IMAGE_SCN_MEM_EXECUTE")
    if both:
        return failed(f"writable executable section {', '.join(both)}")
    return passed()


# BA2025: a 64-bit image has an extended DLL characteristics debug entry marking it CET_COMPAT.
def ba2025(b):
    if not b.is64:
        return not_applicable("32-bit image: shadow stacks guard 64-bit processes only")
    for entry in b.debug_entries(IMAGE_DEBUG_TYPE_EX_DLLCHARACTERISTICS):
        data = b.pe.get_data(entry.struct.AddressOfRawData, 4) if entry.struct.AddressOfRawData else b""
        if int.from_bytes(data, "little") & IMAGE_DLLCHARACTERISTICS_EX_CET_COMPAT:
            return passed()
    return failed("not marked CET compatible", "absent")


# CodeView: a CODEVIEW debug directory entry holding an RSDS record (GUID and age), which symbol files match.
def codeview(b):
    for entry in b.debug_entries(IMAGE_DEBUG_TYPE_CODEVIEW):
        info = getattr(entry, "entry", None)
        if info is not None and getattr(info, "CvSignature", b"") == b"RSDS":
            guid = "%08X%04X%04X%02X%02X%s" % (info.Signature_Data1, info.Signature_Data2, info.Signature_Data3,
                                                info.Signature_Data4, info.Signature_Data5,
                                                info.Signature_Data6.hex().upper())
            return passed(f"RSDS {guid} age {info.Age}")
    return failed("no CodeView (RSDS) record in a debug directory", "absent")


def read_map(path, maps):
    if path not in maps:
        maps[path] = link_reader.Link(path)
    return maps[path]


GUARD, CHECK = "__stack_chk_guard", "__stack_chk_fail"
# GCC's own stack protector runtime (not libsspicli, Windows' SSPI).
LIBSSP = re.compile(r"^libssp(_nonshared)?(\.dll)?\.a$|^libssp-\d+\.dll$")


# Stack protection: no libssp; guard and check defined by the product, used by its other objects; the guard is the cookie.
def stack_protection(b, map_path, maps):
    if b.kind in NSIS:
        return failed("no map of its link", "no map")
    if map_path is None:
        return failed(f"no linker map given for the {b.arch} DLL (--map {b.arch}=FILE)")
    try:
        link = read_map(map_path, maps)
        ssp = sorted(name for name, members in link.inputs.items()
                     if LIBSSP.match(os.path.basename(name)) and (members or not name.endswith(".a")))
        if ssp:
            return failed(f"libssp is linked: {ssp[0]}")
        notes = []
        for symbol in (GUARD, CHECK):
            name = link.lookup(symbol)
            if name not in link.defined:
                return failed(f"{symbol} is not defined in the map")
            _, definer = link.defined[name]
            if not link.is_product(definer):
                return failed(f"{symbol} is defined by {definer}, not by the product")
            users = [f for f in link.referring(symbol) if f != definer]
            if not users:
                return failed(f"no product object but its definer references {symbol}: nothing is built with "
                              "the stack protector")
            notes.append(f"{symbol} used by {len(users)} other object{'s' if len(users) > 1 else ''}")
    except link_reader.LinkError as error:
        return failed(str(error))
    guard_rva, definer = link.defined[link.lookup(GUARD)]
    guard_address = b.pe.OPTIONAL_HEADER.ImageBase + guard_rva
    cookie = b.load_config_field("SecurityCookie")
    if cookie != guard_address:
        where = "no stack cookie" if not cookie else f"the stack cookie at 0x{cookie:x}"
        return failed(f"the load configuration names {where}, the map has {GUARD} at 0x{guard_address:x}")
    return passed(f"in {os.path.relpath(definer, link.build_dir)}; " + ", ".join(notes))


class Signing:
    """Authenticode verification by osslsigncode, with the certificates of
    the environment."""

    BUNDLE = "/etc/ssl/certs/ca-certificates.crt"

    def __init__(self, required):
        self.required = required
        self.cafile = os.environ.get("DROPWELL_SIGN_CAFILE") or self.BUNDLE
        self.tsa_cafile = os.environ.get("DROPWELL_SIGN_TSA_CAFILE") or self.BUNDLE
        self.without_timestamp = os.environ.get("DROPWELL_SIGN_NO_TIMESTAMP") == "1"


# Timestamp: "Timestamp Server Signature verification: ok" for every signature (osslsigncode exits 0 on "failed").
def timestamp(path, signing):
    result = subprocess.run(["osslsigncode", "verify", "-CAfile", signing.cafile, "-TSA-CAfile", signing.tsa_cafile,
                             "-in", path], capture_output=True, text=True)
    out = result.stdout + result.stderr
    signatures = len(re.findall(r"^Signature Index: ", out, re.M))
    # "No signature found" (a PE file), "MSI file has no signature".
    if not signatures and re.search(r"no signature", out, re.I):
        if signing.required:
            return failed("not signed")
        return not_applicable("unsigned")
    verified = len(re.findall(r"^Timestamp Server Signature verification: ok$", out, re.M))
    if signatures and verified == signatures:
        return passed()
    if "Timestamp is not available" in out and verified == 0 and signing.without_timestamp:
        return not_applicable("signed without a timestamp on purpose (DROPWELL_SIGN_NO_TIMESTAMP=1)")
    if "Timestamp is not available" in out:
        return failed("a signature has no timestamp")
    if not signatures:
        return failed("osslsigncode read no signature: " + (out.strip().splitlines() or ["no output"])[-1])
    return failed(f"{signatures - verified} of {signatures} timestamps not verified by {signing.tsa_cafile}")


def check_binary(b, maps_by_arch, maps, signing):
    checks = {"BA2001": ba2001, "BA2008": ba2008, "BA2009": ba2009, "BA2010": ba2010, "BA2012": ba2012,
              "BA2015": ba2015, "BA2016": ba2016, "BA2018": ba2018, "BA2019": ba2019, "BA2021": ba2021,
              "BA2025": ba2025, "CodeView": codeview, "version": version}
    verdicts = {rule: check(b) for rule, check in checks.items()}
    verdicts["stack"] = stack_protection(b, maps_by_arch.get(b.arch), maps)
    verdicts["timestamp"] = timestamp(b.path, signing)
    for rule, verdict in verdicts.items():
        if verdict.status == "FAIL":
            reason = GAPS.get((rule, b.kind, verdict.failure)) or GAPS.get((rule, None, verdict.failure))
            if reason:
                verdicts[rule] = Verdict("GAP", reason)
    return verdicts


def check_package(path, signing):
    verdicts = {rule: not_applicable("not a PE file") for rule in RULES}
    verdicts["timestamp"] = timestamp(path, signing)
    return verdicts


def pe_files(folder):
    """The PE files under a folder a container was unpacked into."""
    found = []
    for parent, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(parent, name)
            with open(path, "rb") as f:
                if f.read(2) == b"MZ":
                    found.append(path)
    return sorted(found)


class Kit:
    """The table's rows: the files given, and what they carry."""

    def __init__(self, work, maps_by_arch, signing):
        self.work, self.maps_by_arch, self.signing = work, maps_by_arch, signing
        self.maps = {}
        self.rows = []  # (label, arch, kind, verdicts)
        self.problems = []  # what could not be read or is missing
        self.count = 0

    def unpack_dir(self):
        self.count += 1
        folder = os.path.join(self.work, str(self.count))
        os.makedirs(folder)
        return folder

    def add_binary(self, label, path, nsis_plugin=False):
        with open(path, "rb") as f:
            data = f.read()
        try:
            b = Binary(path, data, nsis_plugin)
        except (pefile.PEFormatError, ValueError) as error:
            self.problems.append(f"{label}: not a Windows x86 or x64 image: {error}")
            return None
        self.rows.append((label, b.arch, b.kind, check_binary(b, self.maps_by_arch, self.maps, self.signing)))
        return b

    def add_contents(self, container, folder, wanted, depth):
        kinds = []
        for path in pe_files(folder):
            inner = os.path.relpath(path, folder)
            label = f"{container}:{inner}"
            b = self.add_binary(label, path, nsis_plugin=inner.startswith("$PLUGINSDIR" + os.sep))
            if b is None:
                continue
            kinds.append(b.kind)
            # The uninstaller carries the plug-ins it runs with.
            if b.kind == PROGRAM and depth < 2:
                self.add_program_contents(label, path, [], depth + 1)
        for kind, what in wanted:
            if kind not in kinds:
                self.problems.append(f"{container}: no {what} in it")

    def add_program_contents(self, label, path, wanted, depth):
        folder = self.unpack_dir()
        if self.unpack(label, ["7z", "x", "-y", "-bd", f"-o{folder}", path]):
            self.add_contents(label, folder, wanted, depth)

    def add(self, path):
        name = os.path.basename(path)
        lower = name.lower()
        if lower.endswith(".zip"):
            folder = self.unpack_dir()
            try:
                with zipfile.ZipFile(path) as z:
                    z.extractall(folder)
            except (zipfile.BadZipFile, OSError) as error:
                self.problems.append(f"{name}: cannot unzip: {error}")
                return
            self.add_contents(name, folder, [(DLL, "DLL")], 1)
        elif lower.endswith(".msi"):
            self.rows.append((name, "-", PACKAGE, check_package(path, self.signing)))
            folder = self.unpack_dir()
            if self.unpack(name, ["msiextract", "-C", folder, path]):
                self.add_contents(name, folder, [(DLL, "DLL")], 1)
        else:
            b = self.add_binary(name, path)
            if b is not None and b.kind == PROGRAM:
                self.add_program_contents(name, path, [(PROGRAM, "uninstaller"), (DLL, "DLL")], 1)

    def unpack(self, name, command):
        try:
            result = subprocess.run(command, capture_output=True, text=True)
        except OSError as error:
            self.problems.append(f"{name}: cannot run {command[0]}: {error.strerror}")
            return False
        if result.returncode != 0:
            self.problems.append(f"{name}: {command[0]} failed: {(result.stderr or result.stdout).strip()}")
            return False
        return True


def kit_files(path):
    if os.path.isdir(path):
        found = sorted(os.path.join(path, name) for name in os.listdir(path)
                       if name.lower().endswith((".zip", ".exe", ".msi")))
        if not found:
            raise SystemExit(f"check_hardening.py: {path} holds no .zip, .exe or .msi file")
        return found
    if not os.path.isfile(path):
        raise SystemExit(f"check_hardening.py: {path} does not exist")
    return [path]


def print_table(rows):
    width = max([len("file")] + [len(label) for label, _, _, _ in rows])
    kind_width = max(len(kind) for _, _, kind, _ in rows)
    cells = [max(len(rule), 4) for rule in RULES]
    print(f"{'file':<{width}}  arch {'kind':<{kind_width}}  " +
          " ".join(f"{rule:<{cell}}" for rule, cell in zip(RULES, cells)).rstrip())
    for label, arch, kind, verdicts in rows:
        print(f"{label:<{width}}  {arch:<4} {kind:<{kind_width}}  " +
              " ".join(f"{verdicts[rule].status:<{cell}}" for rule, cell in zip(RULES, cells)).rstrip())


def print_reasons(rows):
    """The reason of each verdict: a failure, a gap or a pass that says
    something (where the guard is, the CodeView GUID) with its files, once per
    rule and reason; what does not apply, once per reason."""
    order = {"FAIL": 0, "GAP": 1, "PASS": 2}
    reasons, inapplicable = {}, {}
    for label, _, _, verdicts in rows:
        for rule in RULES:
            v = verdicts[rule]
            if v.status == "n/a":
                inapplicable.setdefault(v.reason, set()).add(rule)
            elif v.reason:
                reasons.setdefault((order[v.status], rule, v.status, v.reason), []).append(label)
    for (_, rule, status, reason), labels in sorted(reasons.items(), key=lambda r: (r[0][0], RULES.index(r[0][1]))):
        print(f"{status} {rule}: {reason}")
        for label in labels:
            print(f"    {label}")
    for reason, rules in inapplicable.items():
        print(f"n/a {', '.join(r for r in RULES if r in rules)}: {reason}")


def main():
    parser = argparse.ArgumentParser(description="Checks the hardening of every Windows binary of a kit.")
    parser.add_argument("--map", action="append", default=[], metavar="ARCH=FILE",
                        help="the linker map of that architecture's DLL (x64 or x86)")
    parser.add_argument("--signed", action="store_true", help="every file must be signed")
    parser.add_argument("paths", nargs="+", metavar="PATH")
    args = parser.parse_args()
    maps_by_arch = {}
    for item in args.map:
        arch, _, path = item.partition("=")
        if arch not in DEFAULT_COOKIE or not path:
            parser.error(f"--map takes x64=FILE or x86=FILE, not {item}")
        maps_by_arch[arch] = path
    files = [f for path in args.paths for f in kit_files(path)]
    with tempfile.TemporaryDirectory(prefix="check-hardening-") as work:
        kit = Kit(work, maps_by_arch, Signing(args.signed))
        for path in files:
            kit.add(path)
        if kit.rows:
            print_table(kit.rows)
            print_reasons(kit.rows)
    for problem in kit.problems:
        print(f"FAIL {problem}")
    failures = sum(v.status == "FAIL" for _, _, _, verdicts in kit.rows for v in verdicts.values())
    failures += len(kit.problems)
    if failures:
        print(f"check_hardening.py: {failures} failed checks", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

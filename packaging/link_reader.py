"""What one link of the plug-in took in, and where it put it, as lld reports
it: the tools that read the link (the kits' hardening check, the notices and
through them the bill of materials) read it here, so that a change of linker
touches this file alone.

Two files of the same link, side by side in the build tree:

  DropwellSend.map   lld's map (-Map): each output section, the input
                     sections in it with the file each came from (an archive
                     member by its own name only), and the symbols defined
                     there, at their RVAs
  DropwellSend.link  the link record (cmake/record_link.sh): the folder the
                     link ran in, then lld's --verbose account of it, which
                     names every file read, with its path, and every archive
                     member taken

lld has no cross reference table: who refers to a symbol is read from the
product's own objects, with llvm-nm.
"""

import os
import re
import subprocess

LLVM_NM = "llvm-nm-16"

# 00001000 00012490  4096 .text
# 00001000 00000350    16         file:(section)
# 00001010 00000000     0                 symbol
MAP_LINE = re.compile(r"^([0-9a-fA-F]+) ([0-9a-fA-F]+) +(\d+) (.*)$")
INPUT_COLUMN, SYMBOL_COLUMN = 8, 16
# ld.lld-16: Reading PATH / Loaded ARCHIVE(MEMBER) for SYMBOL
READING = re.compile(r"^ld\.lld[^:]*: Reading (.+)$")
LOADED = re.compile(r"^ld\.lld[^:]*: Loaded (.+?) for (.+)$")
MEMBER = re.compile(r"^(.+\.(?:a|lib))\(([^()]+)\)$")


class LinkError(Exception):
    pass


def record_of(map_path):
    """The link record beside a map."""
    return os.path.splitext(map_path)[0] + ".link"


class Link:
    """inputs: {path: [members]}, every file lld read with what it took from
    it (an object file read whole has none); defined: {symbol: (rva, input)},
    an input named "path" or "path(member)"; build_dir: the tree the link
    belongs to, the map's folder."""

    def __init__(self, map_path):
        self.map_path = map_path
        self.build_dir = os.path.dirname(os.path.realpath(map_path))
        self.cwd = None
        self.inputs = {}
        self.defined = {}
        self._read_record(record_of(map_path))
        self._read_map(map_path)

    def _path(self, name):
        return os.path.normpath(os.path.join(self.cwd, name))

    def _read_record(self, path):
        try:
            with open(path, encoding="utf-8", errors="surrogateescape") as f:
                lines = f.read().splitlines()
        except OSError as error:
            raise LinkError(f"cannot read the link record {path}: {error.strerror}")
        if not lines or not lines[0].startswith("cwd: "):
            raise LinkError(f"{path} is not a link record (cmake/record_link.sh)")
        self.cwd = lines[0][len("cwd: "):]
        members = []
        for line in lines[1:]:
            # The objects CMake hands over in an archive of their own, whole.
            if line.startswith("lld-link "):
                for arg in line.split(" "):
                    if arg.lower().startswith(("-wholearchive:", "/wholearchive:")):
                        self.inputs.setdefault(self._path(arg.split(":", 1)[1]), [])
                continue
            found = READING.match(line)
            if found and not MEMBER.match(found.group(1)):
                # Not a file: what lld made of the resources.
                if os.path.exists(self._path(found.group(1))):
                    self.inputs.setdefault(self._path(found.group(1)), [])
                continue
            found = LOADED.match(line)
            if found:
                member = MEMBER.match(found.group(1))
                if member:
                    members.append(member.groups())
        if not self.inputs:
            raise LinkError(f"{path} names no file the linker read: was the link verbose?")
        # lld names a member's archive by its file name alone.
        archives = {}
        for name in self.inputs:
            archives.setdefault(os.path.basename(name), []).append(name)
        self._members = {}
        for archive, member in members:
            paths = archives.get(os.path.basename(archive), [])
            if len(paths) != 1:
                raise LinkError(f"{path}: the member {member} of {archive} is of "
                                f"{'no archive read' if not paths else 'several archives: ' + ', '.join(paths)}")
            if member not in self.inputs[paths[0]]:
                self.inputs[paths[0]].append(member)
            self._members.setdefault(member, set()).add(f"{paths[0]}({member})")
        for name in self.inputs:
            self.inputs[name].sort()

    def _read_map(self, path):
        try:
            with open(path, encoding="utf-8", errors="surrogateescape") as f:
                lines = f.read().splitlines()
        except OSError as error:
            raise LinkError(f"cannot read the linker map {path}: {error.strerror}")
        current = None
        for line in lines:
            found = MAP_LINE.match(line)
            if not found:
                continue
            rest = found.group(4)
            indent = len(rest) - len(rest.lstrip(" "))
            if indent == INPUT_COLUMN:
                current = self._input(rest.strip().rpartition(":(")[0])
            elif indent == SYMBOL_COLUMN and current:
                self.defined.setdefault(rest.strip(), (int(found.group(1), 16), current))
            elif indent == 0:
                current = None
        if not self.defined:
            raise LinkError(f"{path} places no symbol: not a map of lld's")

    def _input(self, name):
        """The map's name of an input as "path" or "path(member)"."""
        path = self._path(name)
        if path in self.inputs:
            return path
        labels = self._members.get(name, ())
        if len(labels) == 1:
            return next(iter(labels))
        return name

    def is_product(self, name):
        """An input from the build tree, not the compiler's runtime."""
        path = name.split("(", 1)[0]
        return os.path.normpath(path).startswith(self.build_dir + os.sep)

    def lookup(self, symbol):
        """The symbol as the map spells it: an i686 object's name has one
        underscore more."""
        for name in (symbol, "_" + symbol):
            if name in self.defined:
                return name
        return symbol

    def product_inputs(self):
        """The product's objects and the members taken from its archives."""
        found = []
        for path, members in sorted(self.inputs.items()):
            if not self.is_product(path):
                continue
            found.extend([f"{path}({m})" for m in members] if members else [path])
        return found

    def referring(self, symbol):
        """The product's inputs with an undefined reference to the symbol."""
        if not hasattr(self, "_undefined"):
            self._undefined = self._read_undefined()
        names = {symbol, "_" + symbol}
        return sorted(i for i, symbols in self._undefined.items() if symbols & names)

    def _read_undefined(self):
        files = sorted({i.split("(", 1)[0] for i in self.product_inputs()})
        try:
            result = subprocess.run([LLVM_NM, "-A", "-u", "--format=posix", *files], capture_output=True, text=True)
        except OSError as error:
            raise LinkError(f"cannot run {LLVM_NM}: {error.strerror}")
        if result.returncode != 0:
            raise LinkError(f"{LLVM_NM} failed: {result.stderr.strip()}")
        wanted = set(self.product_inputs())
        undefined = {}
        for line in result.stdout.splitlines():
            owner, _, rest = line.rpartition(": ")
            member = re.match(r"^(.*)\[([^\[\]]+)\]$", owner)
            label = f"{member.group(1)}({member.group(2)})" if member else owner
            if label in wanted:
                undefined.setdefault(label, set()).add(rest.split(" ")[0])
        return undefined

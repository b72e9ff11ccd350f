#!/usr/bin/env python3
"""The plug-in's symbol files, beside the link that ships.

The shipped DLL is linked stripped, and its link writes a PDB (public
symbols) whose GUID and age its CodeView record names. A second link of the
same objects keeps the DWARF debug information, for file and line; its
loadable sections must be the shipped DLL's, so that the debug file's
addresses are the DLL's.

  symbols.py second-link SHIPPED RSP
      the options that give the second link the shipped DLL's image base and
      CodeView GUID, as a response file for the compiler driver
  symbols.py sections SHIPPED UNSTRIPPED
      fails unless the unstripped DLL has every section of the shipped one,
      at its address with its bytes, and only debug information besides
  symbols.py paths --map OLD=NEW... --absent DIR... PDB_IN PDB_OUT [DEBUG]
      PDB_IN with its paths mapped and without its time, as PDB_OUT; fails
      when it or the debug file still names a DIR
  symbols.py match DLL PDB DEBUG
      fails unless the PDB and the debug file are of the DLL's link
  symbols.py codeview FILE
      the CodeView record: GUID, age and PDB name
"""

import argparse
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pdb_file  # noqa: E402
import pe  # noqa: E402


def second_link(args):
    image = pe.Image(args.shipped)
    codeview = image.codeview()
    if codeview is None:
        sys.exit("symbols.py: %s has no CodeView record (link it with --build-id)" % args.shipped)
    # ld takes the build id as the GUID's text, without its braces and dashes.
    guid = codeview[0].strip("{}").replace("-", "")
    with open(args.rsp, "w") as f:
        f.write("-Wl,--image-base=%#x -Wl,--build-id=0x%s\n" % (image.image_base, guid))


def sections(args):
    found = pe.differences(pe.Image(args.shipped), pe.Image(args.unstripped))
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
    with open(args.pdb_in, "rb") as f:
        mapped = pdb_file.reproducible(f.read(), pairs)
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
    record = pe.Image(args.dll).codeview()
    if record is None:
        sys.exit("symbols.py: %s has no CodeView record" % args.dll)
    guid, age, name = record
    with open(args.pdb, "rb") as f:
        raw, pdb_age = pdb_file.signature(f.read())
    found = []
    if (pe.guid_text(raw), pdb_age) != (guid, age):
        found.append("%s is GUID %s age %d" % (args.pdb, pe.guid_text(raw), pdb_age))
    if os.path.basename(args.pdb) != name:
        found.append("the DLL names its PDB %s, not %s" % (name, os.path.basename(args.pdb)))
    debug = pe.Image(args.debug).codeview()
    if debug is None or debug[:2] != (guid, age):
        found.append("%s is %s" % (args.debug, "GUID %s age %d" % debug[:2] if debug else "without a CodeView record"))
    if found:
        sys.exit("symbols.py: not the symbols of %s (GUID %s age %d):\n  %s"
                 % (args.dll, guid, age, "\n  ".join(found)))


def codeview(args):
    record = pe.Image(args.file).codeview()
    if record is None:
        sys.exit("symbols.py: %s has no CodeView record" % args.file)
    print("%s %d %s" % record)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    p = commands.add_parser("second-link")
    p.add_argument("shipped")
    p.add_argument("rsp")
    p.set_defaults(run=second_link)
    p = commands.add_parser("sections")
    p.add_argument("shipped")
    p.add_argument("unstripped")
    p.set_defaults(run=sections)
    p = commands.add_parser("paths")
    p.add_argument("--map", action="append", default=[])
    p.add_argument("--absent", action="append", default=[])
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
    p.set_defaults(run=codeview)
    args = parser.parse_args()
    try:
        args.run(args)
    except (pe.PeError, pdb_file.PdbError, OSError, struct.error, ValueError) as e:
        sys.exit("symbols.py: %s" % e)


if __name__ == "__main__":
    main()

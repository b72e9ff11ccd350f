#!/usr/bin/env python3
"""The plug-in's third-party notices, made from the link (link_reader.py).

The link names each archive member the linker took into the DLL and each
object file it loaded whole. Those from outside the build tree are the
compiler's runtime: each file belongs to a Debian package, whose copyright
file is the notice its licence asks a binary to carry. Writes into OUT_DIR:

  THIRD-PARTY-NOTICES.txt  the product's own notice, each runtime part with
                           its licence (an SPDX identifier) and the files and
                           packages it came from, then each package's
                           copyright file in full; UTF-8 with a byte order
                           mark and CRLF line ends, for Notepad
  runtime-parts.json       the same parts as data, for the bill of materials

  notices.py --map DropwellSend.map --arch x64|x86 --version 1.2.2
             --resource version.rc.in --out-dir DIR
"""

import argparse
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import link_reader  # noqa: E402

GCC_RUNTIME = "GPL-3.0-or-later WITH GCC-exception-3.1"
# The runtime's parts, told by Debian package and file name; the first rule
# that matches names the part. A file that no rule knows stops the build: its
# licence has to be read and written here, never guessed.
#   (part, title, SPDX licence, package pattern, file pattern)
RULES = (
    ("libstdc++", "GNU C++ library", GCC_RUNTIME,
     r"g\+\+-mingw-w64-[\w-]+", r"libstdc\+\+\.a|libsupc\+\+\.a"),
    ("libgcc", "GCC low-level runtime library", GCC_RUNTIME,
     r"gcc-mingw-w64-[\w-]+", r"libgcc(_eh)?\.a|crtbegin\.o|crtend\.o"),
    # Start-up code, C library additions and import libraries, all built from
    # mingw-w64-crt: "Files: *" of the package's copyright file, with the
    # exceptions it lists. The package's other libraries (winpthreads,
    # libmangle, pseh, winstorecompat) have licences of their own.
    ("mingw-w64-crt", "MinGW-w64 runtime", "ZPL-2.1",
     r"mingw-w64-(i686|x86-64)-dev",
     r"(dll)?crt2\.o|lib(?!(win)?pthread|mangle|pseh|winstorecompat)[^/]+\.a"),
)
RULE_ORDER = {rule[0]: i for i, rule in enumerate(RULES)}



def fail(message):
    sys.exit(f"notices.py: {message}")


def runtime_files(map_path):
    """{path: [members]}: the files from outside the build tree that the link
    took something from, each archive with the members it took, each object
    file read whole with none."""
    try:
        link = link_reader.Link(map_path)
    except link_reader.LinkError as error:
        fail(str(error))
    return {path: members for path, members in link.inputs.items()
            if not link.is_product(path) and (members or not path.endswith((".a", ".lib")))}


def dpkg_owners(paths):
    """{path: package}, for the paths some Debian package owns."""
    result = subprocess.run(["dpkg-query", "-S", *paths], capture_output=True, text=True)
    owners = {}
    for line in result.stdout.splitlines():
        if line.startswith("diversion by "):
            continue
        packages, sep, path = line.partition(": ")
        if not sep or path not in paths:
            continue
        names = {p.split(":")[0] for p in packages.split(", ")}
        if len(names) != 1:
            fail(f"{path} belongs to several packages: {packages}")
        owners[path] = packages.split(", ")[0]
    return owners


def find_packages(paths):
    """{path: package}; a path through a symbolic link is looked up as its target."""
    owners = dpkg_owners(paths)
    missing = [p for p in paths if p not in owners]
    if missing:
        real = {os.path.realpath(p): p for p in missing}
        for target, package in dpkg_owners(list(real)).items():
            owners[real[target]] = package
    unowned = sorted(p for p in paths if p not in owners)
    if unowned:
        fail("no Debian package owns " + ", ".join(unowned)
             + ": the notice and licence of what the linker took from it cannot be found")
    return owners


FIELDS = ("Package", "Version", "Architecture", "Maintainer", "Homepage", "source:Package",
          "source:Version")


def package_data(packages):
    """{package: {field: value}} as dpkg knows the installed packages; a name
    qualified with its architecture (libfoo:amd64) is kept as given."""
    wanted = sorted(set(packages))
    form = "\t".join("${" + f + "}" for f in FIELDS) + "\n"
    result = subprocess.run(["dpkg-query", "-W", "-f", form, *wanted], capture_output=True, text=True)
    if result.returncode != 0:
        fail(f"dpkg-query could not describe {', '.join(wanted)}: {result.stderr.strip()}")
    data = {}
    for line in result.stdout.splitlines():
        info = dict(zip(FIELDS, line.split("\t")))
        for key in (info["Package"], f"{info['Package']}:{info['Architecture']}"):
            if key in wanted:
                data[key] = info
    missing = [p for p in wanted if p not in data]
    if missing:
        fail(f"dpkg-query did not describe {', '.join(missing)}")
    return data


def part_of(package, path):
    name = os.path.basename(path)
    for part, title, licence, package_pattern, file_pattern in RULES:
        if re.fullmatch(package_pattern, package) and re.fullmatch(file_pattern, name):
            return part, title, licence
    fail(f"{path} (package {package}) was linked in, but its licence is not known here: read its "
         f"package's copyright file and add a rule for it to {os.path.basename(__file__)}")


def resource_value(rc_path, key):
    with open(rc_path, encoding="utf-8") as f:
        found = re.search(r'VALUE\s+"' + key + r'",\s*"([^"]*)"', f.read())
    if not found:
        fail(f"{rc_path} has no {key}")
    return found.group(1)


def gather(map_path, resource):
    """The product and the runtime parts linked into it, as data."""
    files = runtime_files(map_path)
    if not files:
        fail(f"{map_path} names nothing from the compiler's runtime: not the plug-in's map")
    owners = find_packages(list(files))
    data = package_data(owners[p] for p in files)
    parts = {}
    for path in sorted(files, key=lambda p: (os.path.basename(p), p)):
        package = owners[path].split(":")[0]
        info = data[owners[path]]
        part, title, licence = part_of(package, path)
        entry = parts.setdefault(part, {"part": part, "title": title, "licence": licence, "files": []})
        entry["files"].append({
            "file": os.path.basename(path),
            "path": path,
            "objects": files[path],
            "package": package,
            "version": info["Version"],
            "architecture": info["Architecture"],
            "maintainer": info["Maintainer"],
            "homepage": info["Homepage"],
            "source": info["source:Package"],
            "source_version": info["source:Version"],
            "notice": f"/usr/share/doc/{package}/copyright",
        })
    return {
        "product": {
            "name": resource_value(resource, "ProductName"),
            "supplier": resource_value(resource, "CompanyName"),
            "copyright": resource_value(resource, "LegalCopyright"),
            "file": resource_value(resource, "OriginalFilename"),
        },
        "parts": sorted(parts.values(), key=lambda p: RULE_ORDER[p["part"]]),
    }


def notice_text(path):
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except OSError as error:
        fail(f"cannot read the notice {path}: {error.strerror}")
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        fail(f"{path} is not UTF-8")
    # Only line feeds end lines here: the licence texts keep their form feeds.
    text = text.replace("\r\n", "\n")
    return (text[:-1] if text.endswith("\n") else text).split("\n")


def notices_lines(parts, arch, version):
    product = parts["product"]
    lines = [
        f"{product['name']} {version} ({arch})",
        product["copyright"],
        "",
        "Third-party notices",
        "===================",
        "",
        f"{product['file']} contains code from the runtime of the compiler it was built",
        "with, linked into it statically. Each part is named below with its licence",
        "(an SPDX identifier) and the files the linker took it from, with the Debian",
        "package of each file; each package's copyright notice follows in full.",
        "",
    ]
    for part in parts["parts"]:
        lines.append(f"{part['title']} ({part['part']})")
        lines.append(f"    Licence: {part['licence']}")
        for f in part["files"]:
            count = len(f["objects"])
            objects = f", {count} object{'s' if count != 1 else ''}" if count else ""
            lines.append(f"    {f['file']}{objects}, from {f['package']} {f['version']}")
        lines.append("")
    # Packages with the same notice (one source package's) share it.
    by_text = {}
    for part in parts["parts"]:
        for f in part["files"]:
            text = tuple(notice_text(f["notice"]))
            by_text.setdefault(text, set()).add(f"{f['package']} {f['version']}")
    for text, packages in sorted(by_text.items(), key=lambda item: sorted(item[1])):
        lines.append("=" * 76)
        lines.append("The copyright notice of the Debian package" + ("s" if len(packages) > 1 else ""))
        lines.extend("    " + p for p in sorted(packages))
        lines.append("=" * 76)
        lines.extend(text)
        lines.append("")
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--map", required=True)
    parser.add_argument("--arch", required=True, choices=("x86", "x64"))
    parser.add_argument("--version", required=True)
    parser.add_argument("--resource", required=True, help="the version resource's .rc template")
    parser.add_argument("--out-dir", required=True)
    args = parser.parse_args()

    parts = gather(args.map, args.resource)
    parts["arch"] = args.arch
    parts["version"] = args.version
    text = "\r\n".join(notices_lines(parts, args.arch, args.version)) + "\r\n"
    os.makedirs(args.out_dir, exist_ok=True)
    # Written under temporary names and renamed: a failed run leaves no half file.
    outputs = {
        "THIRD-PARTY-NOTICES.txt": text.encode("utf-8-sig"),
        "runtime-parts.json": (json.dumps(parts, indent=2) + "\n").encode("utf-8"),
    }
    for name, data in outputs.items():
        with open(os.path.join(args.out_dir, name + ".tmp"), "wb") as f:
            f.write(data)
    for name in outputs:
        os.replace(os.path.join(args.out_dir, name + ".tmp"), os.path.join(args.out_dir, name))


if __name__ == "__main__":
    main()

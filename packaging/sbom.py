#!/usr/bin/env python3
"""The kit's bill of materials: CycloneDX 1.5 JSON.

Lists the plug-in, the setup program and the Windows Installer package of
one architecture with their SHA-256, and each part of the compiler's runtime
linked into the plug-in with its Debian package, version, licence and
supplier, from the runtime-parts.json that notices.py made from the same
build's linker map. The same inputs give the same bytes: the only time in it
is SOURCE_DATE_EPOCH, and its serial number is made from its content.

  sbom.py --parts runtime-parts.json --epoch SECONDS --plugin DropwellSend.cpg
          --setup SETUP.exe --msi PACKAGE.msi --out OUT.cdx.json
"""

import argparse
import datetime
import hashlib
import json
import os
import re
import sys
import urllib.parse
import uuid

# Serial numbers of these bills: a name-based UUID of their content, in a
# namespace of their own.
SERIAL_NAMESPACE = uuid.UUID("5d0f9a8e-3b5c-4f43-9d51-0c7a3f6e2b11")


def fail(message):
    sys.exit(f"sbom.py: {message}")


def sha256(path):
    digest = hashlib.sha256()
    try:
        with open(path, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                digest.update(block)
    except OSError as error:
        fail(f"cannot read {path}: {error.strerror}")
    return digest.hexdigest()


def purl(package, version, architecture):
    quote = lambda text: urllib.parse.quote(text, safe="")
    return f"pkg:deb/debian/{quote(package)}@{quote(version)}?arch={quote(architecture)}"


def person(maintainer):
    """A Debian maintainer field, "Name <address>", as a CycloneDX contact."""
    found = re.fullmatch(r"\s*(.*?)\s*<([^>]+)>\s*", maintainer)
    if not found:
        return {"name": maintainer.strip()}
    return {"name": found.group(1), "email": found.group(2)}


def kit_file(ref, kind, path, version, product):
    return {
        "type": kind,
        "bom-ref": ref,
        "supplier": {"name": product["supplier"]},
        "name": os.path.basename(path),
        "version": version,
        "hashes": [{"alg": "SHA-256", "content": sha256(path)}],
        "copyright": product["copyright"],
    }


def runtime_components(parts):
    """One component per runtime part and Debian package it came from."""
    components = []
    for part in parts["parts"]:
        by_package = {}
        for f in part["files"]:
            by_package.setdefault((f["package"], f["version"]), []).append(f)
        for (package, version), files in sorted(by_package.items()):
            first = files[0]
            component = {
                "type": "library",
                "bom-ref": f"{part['part']}@{package}",
                "supplier": {"name": "Debian", "url": ["https://www.debian.org/"],
                             "contact": [person(first["maintainer"])]},
                "name": part["part"],
                "version": version,
                "description": f"{part['title']}, linked into the plug-in statically from the Debian "
                               f"package {package}: " + ", ".join(f["file"] for f in files),
                "licenses": [{"expression": part["licence"]}],
                "purl": purl(package, version, first["architecture"]),
            }
            if first["homepage"]:
                component["externalReferences"] = [{"type": "website", "url": first["homepage"]}]
            # What the linker took from each file, as its map names it.
            component["properties"] = [
                {"name": "dropwell:linked",
                 "value": f["path"] + (": " + " ".join(f["objects"]) if f["objects"] else "")}
                for f in files]
            components.append(component)
    return components


def bill(parts, epoch, plugin, setup, msi):
    product = parts["product"]
    version, arch = parts["version"], parts["arch"]
    runtime = runtime_components(parts)
    kit = [
        kit_file("plugin", "library", plugin, version, product),
        kit_file("setup", "application", setup, version, product),
        kit_file("msi", "file", msi, version, product),
    ]
    kit[0]["description"] = f"The plug-in for {arch} CorelDRAW"
    kit[1]["description"] = f"The setup program of the {arch} kit; installs {kit[0]['name']}"
    kit[2]["description"] = f"The Windows Installer package of the {arch} kit; installs {kit[0]['name']}"
    time = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc)
    document = {
        "bomFormat": "CycloneDX",
        "specVersion": "1.5",
        "serialNumber": None,
        "version": 1,
        "metadata": {
            "timestamp": time.strftime("%Y-%m-%dT%H:%M:%SZ"),
            "component": {
                "type": "application",
                "bom-ref": "product",
                "supplier": {"name": product["supplier"]},
                "name": product["name"],
                "version": version,
                "description": f"{product['name']} {version}, the plug-in for CorelDRAW ({arch}), "
                               "and its setup program and Windows Installer package",
                "copyright": product["copyright"],
            },
            "supplier": {"name": product["supplier"]},
        },
        "components": kit + runtime,
        "dependencies": [
            {"ref": "product", "dependsOn": [c["bom-ref"] for c in kit]},
            {"ref": "plugin", "dependsOn": [c["bom-ref"] for c in runtime]},
            {"ref": "setup", "dependsOn": ["plugin"]},
            {"ref": "msi", "dependsOn": ["plugin"]},
        ] + [{"ref": c["bom-ref"]} for c in runtime],
    }
    content = json.dumps(document, indent=2, ensure_ascii=False)
    document["serialNumber"] = f"urn:uuid:{uuid.uuid5(SERIAL_NAMESPACE, content)}"
    return json.dumps(document, indent=2, ensure_ascii=False) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--parts", required=True, help="runtime-parts.json from notices.py")
    parser.add_argument("--epoch", required=True, type=int, help="SOURCE_DATE_EPOCH")
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--setup", required=True)
    parser.add_argument("--msi", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    try:
        with open(args.parts, encoding="utf-8") as f:
            parts = json.load(f)
    except (OSError, ValueError) as error:
        fail(f"cannot read {args.parts}: {error}")
    text = bill(parts, args.epoch, args.plugin, args.setup, args.msi)
    with open(args.out + ".tmp", "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    os.replace(args.out + ".tmp", args.out)


if __name__ == "__main__":
    main()

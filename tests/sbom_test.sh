#!/bin/sh
# The bills of materials of a kit made by dev.sh package: each validates as
# CycloneDX 1.5 with the CycloneDX library (its licence expressions and
# package URLs too); lists the plug-in, setup and package with the SHA-256 of
# the files as they ship (the plug-in as the zip holds it); lists the same
# runtime files, objects, packages, versions and licences as the kit's
# notices, supplied by Debian; and has no time but the commit's.
#   sbom_test.sh KIT_DIR VALIDATOR_DIR SOURCE_DIR SCRATCH
set -eu
kit=$1 validator=$2 root=$3 scratch=$4

fail() { printf 'FAIL: %s\n' "$*"; exit 1; }

rm -rf "$scratch"
mkdir -p "$scratch/validator"
# The validator's packages, as its lockfile pins them (npm's cache keeps them).
cp "$validator/package.json" "$validator/package-lock.json" "$validator/validate.cjs" "$scratch/validator/"
(cd "$scratch/validator" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error) \
  >"$scratch/npm.log" 2>&1 || fail "npm could not install the validator:
$(cat "$scratch/npm.log")"

# listed SBOM: "name sha256" of each file it hashes.
listed() {
  python3 - "$1" <<'EOF'
import json, sys
d = json.load(open(sys.argv[1], encoding="utf-8"))
for c in d["components"]:
    for h in c.get("hashes", []):
        if h["alg"] == "SHA-256":
            print(c["name"], h["content"])
EOF
}

# billed SBOM: file|objects|package|version|licence of each runtime file, the
# package and version as its component's package URL names them; a runtime
# component without Debian as its supplier fails.
billed() {
  python3 - "$1" <<'EOF'
import json, sys, urllib.parse
d = json.load(open(sys.argv[1], encoding="utf-8"))
for c in d["components"]:
    if not c.get("purl", "").startswith("pkg:deb/debian/"):
        continue
    if c.get("supplier", {}).get("name") != "Debian":
        sys.exit(f"{c['bom-ref']}: supplied by {c.get('supplier')}, not Debian")
    name, version = c["purl"][len("pkg:deb/debian/"):].split("?")[0].split("@")
    for p in c.get("properties", []):
        if p["name"] == "dropwell:linked":
            path, _, objects = p["value"].partition(": ")
            print("|".join((path.split("/")[-1], str(len(objects.split())), urllib.parse.unquote(name),
                            urllib.parse.unquote(version), c["licenses"][0]["expression"])))
EOF
}

# noticed NOTICES: the same, as the notices name them before the first
# package's notice.
noticed() {
  tr -d '\r' <"$1" | awk '
    length($0) == 76 && /^=+$/ { exit }
    /^    Licence: / { licence = substr($0, 14); next }
    /^    [^ ]/ && match($0, /, from [^ ]+ [^ ]+$/) {
      split(substr($0, RSTART + 7), from, " ")
      n = split(substr($0, 5, RSTART - 5), head, ", ")
      print head[1] "|" (n > 1 ? head[2] + 0 : 0) "|" from[1] "|" from[2] "|" licence
    }'
}

epoch=$(git -C "$root" log -1 --format=%ct)
when=$(date -u -d "@$epoch" +%Y-%m-%dT%H:%M:%SZ)
for arch in x64 x86; do
  sbom=$(cd "$kit" && ls DropwellSend-*-"$arch".cdx.json 2>/dev/null) || fail "no $arch bill of materials in $kit"
  base=${sbom%.cdx.json}
  node "$scratch/validator/validate.cjs" "$kit/$sbom" >"$scratch/$arch.validation" 2>&1 ||
    fail "$(cat "$scratch/$arch.validation")"
  cat "$scratch/$arch.validation"

  mkdir -p "$scratch/$arch"
  unzip -q "$kit/$base.zip" DropwellSend.cpg THIRD-PARTY-NOTICES.txt -d "$scratch/$arch" ||
    fail "$base.zip lacks the plug-in or the notices"
  {
    printf 'DropwellSend.cpg %s\n' "$(sha256sum <"$scratch/$arch/DropwellSend.cpg" | cut -d' ' -f1)"
    for f in "$base-setup.exe" "$base.msi"; do
      printf '%s %s\n' "$f" "$(sha256sum <"$kit/$f" | cut -d' ' -f1)"
    done
  } | LC_ALL=C sort >"$scratch/$arch.hashes"
  listed "$kit/$sbom" | LC_ALL=C sort >"$scratch/$arch.listed"
  diff "$scratch/$arch.hashes" "$scratch/$arch.listed" >"$scratch/$arch.hashes.diff" ||
    fail "$sbom: the hashes are not the kit's (< the kit's files, > listed):
$(cat "$scratch/$arch.hashes.diff")"

  noticed "$scratch/$arch/THIRD-PARTY-NOTICES.txt" | LC_ALL=C sort >"$scratch/$arch.noticed"
  billed "$kit/$sbom" >"$scratch/$arch.billed.unsorted" 2>&1 || fail "$sbom: $(cat "$scratch/$arch.billed.unsorted")"
  LC_ALL=C sort "$scratch/$arch.billed.unsorted" >"$scratch/$arch.billed"
  [ -s "$scratch/$arch.noticed" ] || fail "$base.zip's notices name no runtime file"
  diff "$scratch/$arch.noticed" "$scratch/$arch.billed" >"$scratch/$arch.parts.diff" ||
    fail "$sbom: the runtime parts differ from the notices' (< notices, > bill of materials):
$(cat "$scratch/$arch.parts.diff")"

  found=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["metadata"]["timestamp"])' "$kit/$sbom")
  [ "$found" = "$when" ] || fail "$sbom: its time is $found, not the commit's, $when"
  echo "$sbom: the kit's hashes, the notices' $(wc -l <"$scratch/$arch.billed") runtime files, the commit's time"
done

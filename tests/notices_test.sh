#!/bin/sh
# The third-party notices made from this build's link: every file of the
# compiler's runtime that the link took something from is named, with the
# number of objects taken from it and its Debian package and version, and
# nothing else is; each of those packages' copyright files is there in full;
# the product's own notice comes first. Then the generator on made-up links
# whose runtime cannot be accounted for: it must refuse, naming the file.
#   notices_test.sh PYTHON3 NOTICES_PY RESOURCE MAP NOTICES x86|x64 SCRATCH
set -eu
python3=$1 notices_py=$2 resource=$3 map=$4 notices=$5 arch=$6 scratch=$7

fail() { printf 'FAIL: %s\n' "$*"; exit 1; }

rm -rf "$scratch"
mkdir -p "$scratch"
build=$(cd "$(dirname "$map")" && pwd)

# What the link took in, read here on its own from lld's account of it, the
# link record beside the map: "PATH -" for each file lld read (object files
# loaded whole, archives opened), "PATH MEMBER" for each archive member it
# took, lld naming a member's archive by its file name alone.
record=${map%.map}.link
[ -f "$record" ] || fail "no link record $record beside the map"
awk '
  /^ld\.lld[^:]*: Reading / {
    path = $0; sub(/^[^:]*: Reading /, "", path)
    if (path !~ /\)$/) { print path, "-"; n = split(path, part, "/"); archive[part[n]] = path }
    next
  }
  /^ld\.lld[^:]*: Loaded / {
    item = $0; sub(/^[^:]*: Loaded /, "", item); sub(/ for .*/, "", item)
    if (match(item, /^[^()]+\.a\(/)) {
      name = substr(item, 1, RLENGTH - 1); member = substr(item, RLENGTH + 1); sub(/\)$/, "", member)
      if (name in archive) print archive[name], member
    }
  }
' "$record" | tr -d '\r' >"$scratch/map-inputs"
# Absolute paths, normalised as the linker's "dir/../../lib" forms vary.
cut -d' ' -f1 "$scratch/map-inputs" | grep '^/' | LC_ALL=C sort -u >"$scratch/absolute"
realpath -s -m $(cat "$scratch/absolute") | paste -d' ' "$scratch/absolute" - >"$scratch/normalised"
awk 'NR == FNR { path[$1] = $2; next } ($1 in path) { print path[$1], $2 }' \
  "$scratch/normalised" "$scratch/map-inputs" | LC_ALL=C sort -u >"$scratch/runtime-inputs"

# file|objects|package|version for each runtime file the map shows linked.
: >"$scratch/expected"
: >"$scratch/unused"
for path in $(cut -d' ' -f1 "$scratch/runtime-inputs" | uniq); do
  case $path in "$build"/*) continue ;; esac
  objects=$(awk -v p="$path" '$1 == p && $2 != "-"' "$scratch/runtime-inputs" | wc -l)
  case $path in
    *.a) if [ "$objects" -eq 0 ]; then echo "$path" >>"$scratch/unused"; continue; fi ;;
    *.o | *.obj) ;;
    *) continue ;;
  esac
  package=$(dpkg-query -S "$path" 2>/dev/null | sed -n 's/^\([^:,]*\)[^ ]* .*/\1/p' | head -n 1)
  [ -n "$package" ] || fail "the map links $path, which no Debian package owns"
  version=$(dpkg-query -W -f '${Version}' "$package")
  echo "${path##*/}|$objects|$package|$version" >>"$scratch/expected"
done
[ -s "$scratch/expected" ] || fail "the map links nothing from the compiler's runtime: $map"
# Archives the linker opened and took nothing from: the notices must not name
# them, and a map without any would not show that they don't.
[ -s "$scratch/unused" ] || fail "the map opens no runtime archive that it takes nothing from"

# The notices as text: without the byte order mark and the CRs.
head -c 3 "$notices" | od -An -tx1 | grep -q 'ef bb bf' || fail "the notices do not start with UTF-8's byte order mark"
tr -d '\r' <"$notices" | sed '1s/^\xef\xbb\xbf//' >"$scratch/notices.txt"
line1=$(sed -n 1p "$scratch/notices.txt") line2=$(sed -n 2p "$scratch/notices.txt")
printf '%s\n' "$line1" | grep -qx "Dropwell Send [0-9]*\.[0-9]*\.[0-9]* ($arch)" ||
  fail "the notices start with '$line1', not the product's name, version and architecture"
[ "$line2" = "Copyright (C) Dropwell. All rights reserved." ] ||
  fail "the product's own notice is not first: line 2 is '$line2'"

# The parts, listed before the first package's notice.
sed -n '/^=\{76\}$/q; s/^    \([^ ,]*\), \(\([0-9]*\) objects\{0,1\}, \)\{0,1\}from \([^ ]*\) \([^ ]*\)$/\1|\3|\4|\5/p' \
  "$scratch/notices.txt" | sed 's/^\([^|]*\)||/\1|0|/' | LC_ALL=C sort >"$scratch/named"
LC_ALL=C sort "$scratch/expected" >"$scratch/expected.sorted"
diff "$scratch/expected.sorted" "$scratch/named" >"$scratch/named.diff" ||
  fail "the notices do not name what the map links (< in the map, > in the notices; file|objects|package|version):
$(cat "$scratch/named.diff")"

# Each package's copyright file, whole and unchanged.
for package in $(cut -d'|' -f3 "$scratch/expected" | sort -u); do
  copyright=/usr/share/doc/$package/copyright
  lines=$(wc -l <"$copyright")
  found=no
  for at in $(grep -nxF -- "$(head -n 1 "$copyright")" "$scratch/notices.txt" | cut -d: -f1); do
    if sed -n "$at,$((at + lines - 1))p" "$scratch/notices.txt" | cmp -s - "$copyright"; then
      found=yes
      break
    fi
  done
  [ $found = yes ] || fail "the notices do not hold $copyright in full"
done
echo "the notices name, of the map's runtime files:"
sed 's/^/  /' "$scratch/named"
echo "and leave out $(wc -l <"$scratch/unused") archives the linker took nothing from"

# Made-up links, in a folder of their own: the generator must refuse each,
# naming the file it cannot account for.
case $arch in x64) triple=x86_64-w64-mingw32 ;; x86) triple=i686-w64-mingw32 ;; esac
mkdir -p "$scratch/elsewhere" "$scratch/fixture"
printf '!<arch>\n' >"$scratch/elsewhere/libhandmade.a"
# case|archive and member the made-up link takes in|what the refusal must say
cases="unowned|$scratch/elsewhere/libhandmade.a(handmade.o)|no Debian package owns $scratch/elsewhere/libhandmade.a
unknown-licence|/usr/$triple/lib/libwinpthread.a(mutex.o)|/usr/$triple/lib/libwinpthread.a (package mingw-w64-"
printf '%s\n' "$cases" | while IFS='|' read -r name member message; do
  archive=${member%%(*}
  : >"$scratch/fixture/entry.cpp.obj"
  {
    echo "cwd: $scratch/fixture"
    echo "ld.lld-16: Reading entry.cpp.obj"
    echo "ld.lld-16: Reading /usr/$triple/lib/libmingwex.a"
    echo "ld.lld-16: Reading $archive"
    echo "ld.lld-16: Loaded libmingwex.a(lib_libmingwex_a-dllentry.o) for DllEntryPoint"
    echo "ld.lld-16: Loaded ${archive##*/}(${member#*(} for something"
    echo "status: 0"
  } >"$scratch/fixture/DropwellSend.link"
  {
    echo "Address  Size     Align Out     In      Symbol"
    echo "00001000 00000010  4096 .text"
    echo "00001000 00000010    16         entry.cpp.obj:(.text)"
    echo "00001000 00000000     0                 DllMain"
  } >"$scratch/fixture/DropwellSend.map"
  code=0
  "$python3" "$notices_py" --map "$scratch/fixture/DropwellSend.map" --arch "$arch" --version 1.2.2 \
    --resource "$resource" --out-dir "$scratch/fixture/out" >"$scratch/fixture/$name.out" 2>&1 || code=$?
  [ $code -ne 0 ] || fail "$name: the generator made notices"
  grep -qF -- "$message" "$scratch/fixture/$name.out" || fail "$name: the refusal does not say '$message':
$(cat "$scratch/fixture/$name.out")"
  [ ! -e "$scratch/fixture/out/THIRD-PARTY-NOTICES.txt" ] || fail "$name: notices were written all the same"
  echo "refused: $name"
done || exit 1

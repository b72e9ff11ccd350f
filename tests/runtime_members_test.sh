#!/bin/sh
# The x86 link's check of what it takes from GCC's C++ runtime
# (packaging/runtime_members.py): small DLLs compiled by clang and linked by
# lld as the plug-in is, one taking only what the plug-in takes, one taking a
# std::string as well, which must be refused by name.
#   runtime_members_test.sh SOURCE_DIR SCRATCH
set -eu
src=$1 scratch=$2
fail() { printf 'FAIL: %s\n' "$*"; exit 1; }
rm -rf "$scratch"
mkdir -p "$scratch"
t=i686-w64-mingw32
headers=$(dirname "$("$t-g++-posix" -print-libgcc-file-name)")/include/c++
runtime=$(dirname "$("$t-g++-win32" -print-libgcc-file-name)")

# NAME|COMPILE FLAGS|exit code|what the output must say
cases="
as_the_plugin||0|members of GCC's C++ runtime, each on the list
with_a_string|-DWITH_STRING|1|libstdc++.a(string-inst.o)
"
ran=0
while IFS='|' read -r name flags want says; do
  [ -n "$name" ] || continue
  # shellcheck disable=SC2086
  clang++-16 --target=$t -nostdinc++ -isystem "$headers" -isystem "$headers/$t" -O2 $flags \
    -c "$src/tests/runtime_members_fixture.cpp" -o "$scratch/$name.o" &&
    sh "$src/cmake/record_link.sh" "$scratch/$name.link" clang++-16 --target=$t --ld-path=/usr/bin/ld.lld-16 \
      -B"$runtime" -L"$runtime" -shared -static -static-libgcc -static-libstdc++ -o "$scratch/$name.dll" \
      "$scratch/$name.o" -Wl,-Map="$scratch/$name.map" >"$scratch/$name.build" 2>&1 ||
    fail "$name: the build failed: $(cat "$scratch/$name.build")"
  code=0
  /usr/bin/python3 "$src/packaging/runtime_members.py" "$scratch/$name.map" >"$scratch/$name.out" 2>&1 || code=$?
  [ "$code" = "$want" ] || fail "$name: exit code $code, not $want: $(cat "$scratch/$name.out")"
  grep -qF "$says" "$scratch/$name.out" || fail "$name: the output does not say $says: $(cat "$scratch/$name.out")"
  echo "ok: $name: $(head -n 1 "$scratch/$name.out")"
  ran=$((ran + 1))
done <<END
$cases
END
[ $ran = 2 ] || fail "$ran cases ran, not 2"

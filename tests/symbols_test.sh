#!/bin/sh
# The symbols beside a release kit, used as a support engineer would on a
# crash address: for an address inside a function of the shipped DLL, taken
# from the linker's map, llvm-symbolizer names the function from the PDB, and
# gives its file and line from the PDB and from the debug file alike. The
# PDB's GUID and age (read by llvm-pdbutil) and the debug file's must be the
# DLL's CodeView record's, since the symbolizer does not compare them; a PDB
# of another link under the same name, and an unstripped link of another
# build, must be refused.
#   symbols_test.sh kit CLONES SOURCE_DIR LANE_BUILD SCRATCH
#     CLONES: the reproducible test's scratch (its first kit and clone);
#     LANE_BUILD: this lane's tree, another link of the same version
# And -g, which the product is compiled with for the debug file, changes no
# byte of the shipped DLL: the plug-in built without it is the lane's.
#   symbols_test.sh unchanged SOURCE_DIR PLUGIN_TREE DLL SCRATCH TOOLCHAIN OBJDUMP
#     PLUGIN_TREE: the tree that compiled the lane's plug-in DLL
set -eu

fail() { printf 'FAIL: %s\n' "$*"; exit 1; }

step=$1
shift

if [ "$step" = unchanged ]; then
  source=$1 plugin_tree=$2 dll=$3 scratch=$4 toolchain=$5 objdump=$6
  rm -rf "$scratch"
  # As the plug-in's tree is configured, but for -g.
  cmake -S "$source" -B "$scratch" --toolchain "$toolchain" -DCMAKE_BUILD_TYPE=MinSizeRel -DBUILD_TESTING=OFF \
    -DDROPWELL_APP_KEY="$(sed -n 's/^DROPWELL_APP_KEY:STRING=//p' "$plugin_tree/CMakeCache.txt")" \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DDROPWELL_DEBUG_INFO=OFF >/dev/null
  cmake --build "$scratch" --target DropwellSend -j 2 >"$scratch/build.log" 2>&1 ||
    fail "the plug-in without -g did not build: $(tail -n 20 "$scratch/build.log")"
  # Not the same bytes for want of a difference: one tree has DWARF, one has none.
  for tree in "$plugin_tree" "$scratch"; do
    "$objdump" -h "$tree/plugin/CMakeFiles/DropwellSend.dir/activation.cpp.obj" | grep -c '\.debug_info' || true
  done | tr '\n' ' ' | grep -qx '1 0 ' || fail "the lane's objects are not compiled with -g, or those without it are"
  cmp "$dll" "$scratch/DropwellSend.cpg" ||
    fail "-g changed the shipped DLL: $dll and $scratch/DropwellSend.cpg differ"
  echo "the same $(wc -c <"$dll") bytes with -g and without"
  exit 0
fi
[ "$step" = kit ] || fail "unknown step $step"

clones=$1 source=$2 lane=$3 scratch=$4
kit=$clones/first-kit
clone=$clones/first/DropwellSend
tool=$source/tools/symbols/symbols.py
rm -rf "$scratch"
mkdir -p "$scratch"

# codeview_of DLL_OR_DEBUG: "GUID AGE", from the CodeView record.
codeview_of() {
  /usr/bin/python3 "$tool" codeview "$1" | awk '{ print $1, $2 }'
}

# pdb_signature PDB: "GUID AGE", as llvm-pdbutil reads them.
pdb_signature() {
  llvm-pdbutil-16 dump -summary "$1" |
    awk '$1 == "GUID:" { guid = $2 } $1 == "Age:" { age = $2 } END { print guid, age }'
}

# same_link DLL PDB DEBUG: fails, saying why, unless both files are of the DLL's link.
same_link() {
  of_dll=$(codeview_of "$1") of_pdb=$(pdb_signature "$2") of_debug=$(codeview_of "$3")
  [ -n "${of_dll% *}" ] || { echo "$1 has no CodeView record"; return 1; }
  [ "$of_pdb" = "$of_dll" ] || { echo "$2 is $of_pdb, the DLL $of_dll"; return 1; }
  [ "$of_debug" = "$of_dll" ] || { echo "$3 is $of_debug, the DLL $of_dll"; return 1; }
}

# Of each architecture: the map's name for the function, and the symbolizer's.
for row in "x64|dropwell::CWelcomeScreenPlugin::Activate()" "x86|__ZN8dropwell20CWelcomeScreenPlugin8ActivateEv@4"; do
  arch=${row%%|*} in_map=${row#*|}
  function="dropwell::CWelcomeScreenPlugin::Activate()"
  dir=$scratch/$arch
  mkdir -p "$dir/with-pdb" "$dir/alone"
  base=$(cd "$kit" && ls DropwellSend-*-"$arch".zip) base=${base%.zip}
  pdb=$kit/$base.pdb debug=$kit/$base.debug map=$clone/build/release-$arch/DropwellSend.map
  for f in "$pdb" "$debug" "$map"; do [ -f "$f" ] || fail "$arch: no $f"; done
  unzip -p "$kit/$base.zip" DropwellSend.cpg >"$dir/with-pdb/DropwellSend.cpg"
  cp "$dir/with-pdb/DropwellSend.cpg" "$dir/alone/"
  cp "$pdb" "$dir/with-pdb/"

  # An address inside the function, as a crash would give: its section's
  # start in lld's map (an RVA, the module's offset), plus half its size.
  at=$(awk -v name="$in_map" 'length($0) > 40 && substr($0, 25, 8) == "        " && substr($0, 33, 1) != " " {
                                start = $1; size = $2 }
                              substr($0, 41) == name { print start, size; exit }' "$map")
  [ -n "$at" ] || fail "$arch: the map names no $in_map"
  offset=$(printf '0x%x' $((0x${at% *} + 0x${at#* } / 2)))
  echo "$arch: $in_map at 0x${at% *}, 0x${at#* } bytes; module offset $offset"
  [ "$arch" != x64 ] || x64_offset=$offset

  same_link "$dir/with-pdb/DropwellSend.cpg" "$pdb" "$debug" || fail "$arch: the symbols are not of the kit's DLL"
  echo "$arch: DLL, PDB and debug file: $(codeview_of "$dir/with-pdb/DropwellSend.cpg")"

  # within FILE OUTPUT: fails unless the outermost frame of the
  # symbolizer's OUTPUT, after those inlined into it, is the function in its
  # own file, on a line between its head and its closing brace.
  head=$(grep -n "CWelcomeScreenPlugin::Activate() .*{\$" "$clone/plugin/activation.cpp" | cut -d: -f1)
  end=$(awk -v head="$head" 'NR > head && /^}/ { print NR; exit }' "$clone/plugin/activation.cpp")
  [ -n "$head" ] && [ -n "$end" ] || fail "no $function in $clone/plugin/activation.cpp"
  within() {
    where=$(printf '%s\n' "$2" | awk 'NF' | tail -n 2 | tr '\n' ' ')
    line=$(printf '%s' "$where" | sed -n "s|^$function /dropwell-send/plugin/activation\.cpp:\([0-9]*\):[0-9]* $|\1|p")
    [ -n "$line" ] || fail "$arch: the $1 does not place the address in $function in plugin/activation.cpp: $where"
    [ "$line" -gt "$head" ] && [ "$line" -lt "$end" ] ||
      fail "$arch: the $1's line $line is not inside $function (lines $head to $end of plugin/activation.cpp)"
  }

  # llvm-symbolizer-16 leaves a 32-bit DLL's names mangled.
  named=$(llvm-symbolizer-16 --obj="$dir/with-pdb/DropwellSend.cpg" --relative-address "$offset" | llvm-cxxfilt-16)
  printf '%s: from the PDB:\n%s\n' "$arch" "$named"
  # The outermost frame, after those inlined into it.
  [ "$(printf '%s\n' "$named" | awk 'NF' | tail -n 2 | head -n 1)" = "$function" ] ||
    fail "$arch: the PDB does not name $function"
  # The PDB has clang's CodeView, lines among it.
  within PDB "$named"
  alone=$(llvm-symbolizer-16 --obj="$dir/alone/DropwellSend.cpg" --relative-address "$offset" 2>&1 | llvm-cxxfilt-16)
  case $alone in *"$function"*) fail "$arch: the stripped DLL names $function without its PDB: $alone" ;; esac

  lines=$(llvm-symbolizer-16 --obj="$debug" --relative-address "$offset" | llvm-cxxfilt-16)
  printf '%s: from the debug file:\n%s\n' "$arch" "$lines"
  within "debug file" "$lines"
done

# Planted: this lane's PDB and unstripped link, of the same version and
# names but the development key, beside the kit's x64 DLL.
dll=$scratch/x64/with-pdb/DropwellSend.cpg
base=$(basename "$(ls "$kit"/DropwellSend-*-x64.pdb)" .pdb)
other=$lane/symbols/$base.pdb
[ -f "$other" ] || fail "no $other in this lane's tree"
[ "$(pdb_signature "$other")" != "$(codeview_of "$dll")" ] || fail "the planted PDB is of the kit's own link"
mkdir -p "$scratch/planted"
cp "$dll" "$other" "$scratch/planted/"
echo "the symbolizer on a PDB of another link: $(llvm-symbolizer-16 --obj="$scratch/planted/DropwellSend.cpg" \
  --relative-address "$x64_offset" | head -n 1)"
if why=$(same_link "$dll" "$other" "$kit/$base.debug"); then
  fail "a PDB of another link passed as the kit's"
fi
echo "refused: $why"
if why=$(/usr/bin/python3 "$tool" match "$dll" "$other" "$kit/$base.debug" 2>&1); then
  fail "packaging would ship a PDB of another link: symbols.py match passed"
fi
echo "packaging refuses it too: $why"
unstripped=$lane/symbols/unstripped/DropwellSend-unstripped.cpg
if why=$(/usr/bin/python3 "$tool" sections "$dll" "$unstripped" 2>&1); then
  fail "the unstripped link of another build passed as the kit's"
fi
case $why in *"CodeView: GUID"*": other bytes"*) ;; *) fail "not refused for its GUID and bytes: $why" ;; esac
/usr/bin/python3 "$tool" sections "$dll" "$clone/build/release-x64/symbols/unstripped/DropwellSend-unstripped.cpg" ||
  fail "the kit's own unstripped link is refused"
echo "the unstripped link of another build is refused, the kit's own is not"
# A PDB as ld wrote it names the build folder: its paths left as they are, it is refused.
if why=$(/usr/bin/python3 "$tool" paths --absent="$source" "$dll" "$lane/symbols/link/$base.pdb" "$scratch/unmapped.pdb" 2>&1); then
  fail "a PDB naming $source passed"
fi
case $why in *"still names $source/"*) echo "refused: $why" ;; *) fail "not refused for naming $source: $why" ;; esac

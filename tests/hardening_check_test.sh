#!/bin/sh
# The hardening check of a kit's binaries (packaging/check_hardening.py).
#   hardening_check_test.sh planted CHECKER SOURCE_DIR SCRATCH
#     Small DLLs built here with clang and lld: a hardened one of each
#     architecture passes but for the listed gaps; each planted regression
#     fails the rule it breaks, and no other; a setup's binaries are read, its
#     uninstaller's too; a signature needs a timestamp that the time-stamp
#     authority's certificate verifies.
#   hardening_check_test.sh kit CHECKER KIT MAP_X64 MAP_X86
#     A release kit passes, every binary in it read.
set -eu
mode=$1 checker=$2
python=/usr/bin/python3

fail() { printf 'FAIL: %s\n' "$*"; exit 1; }

# verdicts OUTPUT LABEL: "RULE=STATUS" for each column of the table's row LABEL.
verdicts() {
  awk -v label="$2" '
    NR == 1 { for (i = 1; i <= NF; i++) rule[i] = $i; next }
    $1 == label { for (i = 4; i <= NF; i++) printf "%s=%s\n", rule[i], $i; found = 1 }
    END { if (!found) exit 1 }' "$1"
}

# expect OUTPUT LABEL "RULE=STATUS..." CODE GOT_CODE: the row has these
# statuses, FAIL nowhere else, and the checker exited with CODE.
expect() {
  out=$1 label=$2 wanted=$3 code=$4 got=$5
  row=$(verdicts "$out" "$label") || fail "$label: no row in the table:
$(cat "$out")"
  for pair in $wanted; do
    printf '%s\n' "$row" | grep -qxF "$pair" || fail "$label: expected $pair, the table has
$(printf '%s\n' "$row" | grep "^${pair%%=*}=")
$(cat "$out")"
  done
  for pair in $(printf '%s\n' "$row" | grep '=FAIL$'); do
    case " $wanted " in *" $pair "*) ;; *) fail "$label: $pair, unexpected:
$(cat "$out")" ;; esac
  done
  [ "$got" = "$code" ] || fail "$label: the checker exited with $got, not $code:
$(cat "$out")"
}

# check OUTPUT ARGS...: runs the checker; its exit code in $code.
check() {
  out=$1
  shift
  code=0
  "$python" "$checker" "$@" >"$out" 2>&1 || code=$?
}

case $mode in
kit)
  kit=$3 map64=$4 map86=$5
  [ -d "$kit" ] || fail "no kit in $kit"
  out=$(mktemp)
  trap 'rm -f "$out"' EXIT
  start=$(date +%s%N)
  check "$out" --map "x64=$map64" --map "x86=$map86" "$kit"
  took=$((($(date +%s%N) - start) / 1000000))
  cat "$out"
  # Every binary the kit ships has its row, with the verdicts of its kind:
  # PATTERN|KIND, ARCH standing for each architecture.
  rows='
DropwellSend-*-ARCH.zip:DropwellSend.cpg|DLL
DropwellSend-*-ARCH-setup.exe|program
DropwellSend-*-ARCH-setup.exe:$PLUGINSDIR/System.dll|NSIS-DLL
DropwellSend-*-ARCH-setup.exe:*/DropwellSend-uninstall.exe*|program
DropwellSend-*-ARCH-setup.exe:*/DropwellSend-uninstall.exe*:$PLUGINSDIR/System.dll|NSIS-DLL
DropwellSend-*-ARCH-setup.exe:*/DropwellSend.cpg*|DLL
DropwellSend-*-ARCH.msi|package
DropwellSend-*-ARCH.msi:*/DropwellSend.cpg|DLL
'
  labels=$(awk 'NR > 1 && $2 ~ /^(x64|x86|-)$/ { print $1 }' "$out")
  for arch in x64 x86; do
    while IFS='|' read -r pattern kind; do
      [ -n "$pattern" ] || continue
      pattern=$(printf '%s' "$pattern" | sed "s/ARCH/$arch/")
      case $kind in
        DLL) wanted="BA2009=PASS BA2010=PASS BA2012=PASS BA2016=PASS BA2019=PASS BA2021=PASS stack=PASS CodeView=PASS version=PASS" ;;
        program) wanted="BA2008=GAP BA2009=PASS BA2010=PASS BA2016=PASS BA2019=PASS BA2021=PASS stack=GAP CodeView=PASS version=PASS" ;;
        NSIS-DLL) wanted="BA2008=GAP BA2009=PASS BA2010=PASS BA2016=PASS BA2019=PASS BA2021=PASS stack=GAP CodeView=PASS version=PASS" ;;
        package) wanted="timestamp=n/a" ;;
      esac
      case $kind/$arch in
        DLL/x64) wanted="$wanted BA2001=PASS BA2015=PASS BA2025=PASS" ;;
        program/x64 | NSIS-DLL/x64) wanted="$wanted BA2001=PASS BA2015=PASS BA2025=GAP" ;;
        DLL/x86 | program/x86 | NSIS-DLL/x86) wanted="$wanted BA2018=PASS" ;;
      esac
      # Control Flow Guard: both DLLs have it.
      [ "$kind" != DLL ] || wanted="$wanted BA2008=PASS"
      # The first row that matches: a pattern's * also matches the rows of
      # what that binary carries, listed after it.
      found=
      for label in $labels; do
        # shellcheck disable=SC2254
        case $label in $pattern) [ -n "$found" ] || found=$label ;; esac
      done
      [ -n "$found" ] || fail "no row $pattern in the table"
      expect "$out" "$found" "$wanted" 0 "$code"
    done <<EOF
$rows
EOF
  done
  echo "the kit passes; the check took $took ms"
  exit 0
  ;;
planted) ;;
*) fail "unknown mode $mode" ;;
esac

src=$3 scratch=$4
[ -n "$scratch" ] || fail "no scratch folder given"
rm -rf "$scratch"
mkdir -p "$scratch"

# triple ARCH: the target's triple.
triple() {
  case $1 in x64) printf x86_64-w64-mingw32 ;; x86) printf i686-w64-mingw32 ;; esac
}

# object ARCH FIXTURE FLAGS: the fixture's object compiled with -O2 and
# FLAGS, as the plug-in is (clang), its path on the output. Each is compiled
# once and linked into every DLL that has it: windows.h alone takes the
# compiler a second.
object() {
  o=$scratch/objects/$1-$2$(printf '%s' "$3" | tr -c 'A-Za-z0-9' _).o
  if [ ! -f "$o" ]; then
    mkdir -p "$scratch/objects"
    # shellcheck disable=SC2086
    clang-16 --target="$(triple "$1")" -O2 $3 -c "$src/tests/hardening_fixture_$2.c" -o "$o.new" >&2 &&
      mv "$o.new" "$o" || return 1
  fi
  printf '%s' "$o"
}

# build NAME ARCH PLANT: the hardened DLL, or the one with that regression, as
# $scratch/NAME.dll with its map and link record beside it, linked by lld as
# the plug-in is.
build() {
  name=$1 arch=$2 plant=$3
  t=$(triple "$arch")
  runtime_dir=$(dirname "$("$t-gcc-win32" -print-libgcc-file-name)")
  dir=$scratch/$name
  mkdir -p "$dir"
  runtime="" code="-fstack-protector-strong -mstack-protector-guard=global" extra=""
  link="-Wl,--pdb=$scratch/$name.pdb -Wl,--major-os-version,6 -Wl,--minor-os-version,1"
  link="$link -Wl,--major-subsystem-version,6 -Wl,--minor-subsystem-version,1"
  record="sh $src/cmake/record_link.sh $scratch/$name.link"
  [ "$arch" = x64 ] || link="$link -Wl,--no-seh"
  case $plant in
    none | imports_executable | relocations_removed | relocation_table:* | load_config_size:*) ;;
    no_load_config) runtime="-DNO_LOAD_CONFIG" ;;
    ld:*) link="$link ${plant#ld:}" ;;
    seh) link=$(printf '%s' "$link" | sed 's/ -Wl,--no-seh//') ;;
    section:*)
      printf '__asm__(".section .planted,\\"%s\\"\\n.long 1\\n.text\\n");\n' "${plant#section:}" >"$dir/section.c"
      extra="$dir/section.c" ;;
    cookie:*) runtime="-DCOOKIE=${plant#cookie:}" ;;
    libssp) runtime="-DWITHOUT_GUARD" link="$link -static -fstack-protector-strong" ;;
    unprotected) code="" ;;
    no_codeview) link=$(printf '%s' "$link" | sed 's/-Wl,--pdb=[^ ]*//') ;;
    no_record) record="" ;;
    no_guard | no_cet) ;;
    *) fail "unknown plant $plant" ;;
  esac
  # x64: marked CET shadow-stack compatible, as the plug-in is.
  [ "$arch" != x64 ] || [ "$plant" = no_cet ] || link="$link -Wl,-Xlink=-cetcompat"
  # Control Flow Guard as the plug-in has it, on a call through a pointer.
  call=""
  if [ "$plant" != no_guard ]; then
    call="-mguard=cf" runtime="$runtime -DCFG" link="$link -Wl,--guard-cf"
  fi
  {
    runtime_o=$(object "$arch" runtime "$runtime") && code_o=$(object "$arch" code "$code") &&
      call_o=$(object "$arch" call "$call") &&
      # shellcheck disable=SC2086
      $record clang-16 --target="$t" --ld-path=/usr/bin/ld.lld-16 -B"$runtime_dir" -L"$runtime_dir" -shared -s \
        -o "$scratch/$name.dll" "$code_o" "$runtime_o" "$call_o" $extra -Wl,-Map="$scratch/$name.map" \
        -Wl,--no-insert-timestamp $link
  } >"$dir/build.log" 2>&1 || fail "$name: the build failed:
$(cat "$dir/build.log")"
  case $plant in
    imports_executable)
      llvm-objcopy-16 --set-section-flags .rdata=contents,alloc,load,readonly,code "$scratch/$name.dll" ||
        fail "$name: objcopy failed" ;;
    relocations_removed)
      llvm-objcopy-16 --remove-section .reloc "$scratch/$name.dll" || fail "$name: objcopy failed" ;;
  esac
  case $plant in
    relocation_table:*) break_relocation_table "$scratch/$name.dll" "${plant#relocation_table:}" ;;
    load_config_size:*) plant_load_config_sizes "$scratch/$name.dll" "${plant#load_config_size:}" ;;
  esac
}

# plant_load_config_sizes DLL DIRECTORY:STRUCTURE: the load configuration
# directory's size and the structure's own Size field set so (one left
# empty stays as lld wrote it).
plant_load_config_sizes() {
  "$python" - "$1" "$2" <<'EOF' || fail "cannot plant the load configuration sizes of $1"
import sys, pefile
dll, sizes = sys.argv[1:]
directory_size, structure_size = sizes.split(":")
# Unparsed, so that writing it back keeps the planted Size field.
pe = pefile.PE(dll, fast_load=True)
entry = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG"]]
if structure_size:
    pe.set_dword_at_rva(entry.VirtualAddress, int(structure_size, 0))
if directory_size:
    entry.Size = int(directory_size, 0)
data = pe.write()
pe.close()
with open(dll, "wb") as f:
    f.write(data)
EOF
}

# break_relocation_table DLL HOW: a base relocation table a loader cannot
# apply, though the directory still names one.
#   left_behind  the section before .reloc grown over it and .reloc moved up,
#                the directory not: what makensis did to relocatable stubs
#   too_long     the directory runs past its section's bytes
#   wrong_type   an entry of the other architecture's type
#   page_outside a block's page outside the image
break_relocation_table() {
  "$python" - "$1" "$2" <<'EOF' || fail "cannot break the relocation table of $1 ($2)"
import struct, sys, pefile
dll, how = sys.argv[1:]
pe = pefile.PE(dll)
directory = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]]
index = next(i for i, s in enumerate(pe.sections) if s.contains_rva(directory.VirtualAddress))
section = pe.sections[index]
if how == "left_behind":
    before, grown = pe.sections[index - 1], 0x10000
    before.Misc_VirtualSize = section.VirtualAddress + grown - before.VirtualAddress
    section.VirtualAddress += grown
    pe.OPTIONAL_HEADER.SizeOfImage += grown
elif how == "too_long":
    directory.Size = section.VirtualAddress + section.Misc_VirtualSize - directory.VirtualAddress + 8
elif how in ("wrong_type", "page_outside"):
    offset = pe.get_offset_from_rva(directory.VirtualAddress)
    data = bytearray(pe.__data__)
    if how == "wrong_type":
        (entry,) = struct.unpack_from("<H", data, offset + 8)
        struct.pack_into("<H", data, offset + 8, (entry & 0xFFF) | (3 if entry >> 12 == 10 else 10) << 12)
    else:
        struct.pack_into("<I", data, offset, pe.OPTIONAL_HEADER.SizeOfImage)
    pe = pefile.PE(data=bytes(data))
else:
    sys.exit(f"unknown way {how}")
data = pe.write()
pe.close()
with open(dll, "wb") as f:
    f.write(data)
EOF
}

# NAME|ARCH|PLANT|the row's expected verdicts (no other column may FAIL)
cases='
hardened_x64|x64|none|BA2001=PASS BA2008=PASS BA2009=PASS BA2010=PASS BA2012=PASS BA2015=PASS BA2016=PASS BA2018=n/a BA2019=PASS BA2021=PASS BA2025=PASS stack=PASS CodeView=PASS version=PASS timestamp=n/a
hardened_x86|x86|none|BA2001=n/a BA2008=PASS BA2009=PASS BA2010=PASS BA2012=PASS BA2015=n/a BA2016=PASS BA2018=PASS BA2019=PASS BA2021=PASS BA2025=n/a stack=PASS CodeView=PASS version=PASS timestamp=n/a
no_dynamic_base|x64|ld:-Wl,--disable-dynamicbase|BA2009=FAIL BA2015=FAIL
relocations_removed|x86|relocations_removed|BA2009=FAIL
relocations_left_behind|x64|relocation_table:left_behind|BA2009=FAIL
relocation_table_too_long|x86|relocation_table:too_long|BA2009=FAIL
relocation_of_the_wrong_type|x64|relocation_table:wrong_type|BA2009=FAIL
relocation_page_outside|x86|relocation_table:page_outside|BA2009=FAIL
below_4gb|x64|ld:-Wl,--image-base=0x10000000|BA2001=FAIL
no_high_entropy|x64|ld:-Wl,--disable-high-entropy-va|BA2015=FAIL
no_nx|x86|ld:-Wl,--disable-nxcompat|BA2016=FAIL
seh_x86|x86|seh|BA2018=FAIL
imports_executable|x64|imports_executable|BA2010=FAIL
shared_writable|x64|section:dws|BA2019=FAIL
writable_executable|x86|section:dwx|BA2021=FAIL
cookie_changed|x64|cookie:0x1234|BA2012=FAIL
no_load_config|x86|no_load_config|BA2008=FAIL BA2012=FAIL stack=FAIL
libssp|x64|libssp|BA2012=FAIL stack=FAIL
unprotected|x86|unprotected|stack=FAIL
no_record|x64|no_record|stack=FAIL
no_codeview|x64|no_codeview|CodeView=FAIL
no_guard|x64|no_guard|BA2008=FAIL
no_guard_x86|x86|no_guard|BA2008=FAIL
no_cet|x64|no_cet|BA2025=FAIL
load_config_sizes_differ_x64|x64|load_config_size:0x40:|BA2008=FAIL BA2012=FAIL stack=FAIL
load_config_sizes_differ_x86|x86|load_config_size:64:|BA2008=FAIL BA2012=FAIL stack=FAIL
load_config_short_of_the_cookie|x64|load_config_size:0x50:0x50|BA2008=FAIL BA2012=FAIL stack=FAIL
linkers_default_os_version|x64|ld:-Wl,--major-os-version,4 -Wl,--minor-os-version,0|version=FAIL
xp_subsystem_version|x86|ld:-Wl,--major-subsystem-version,5 -Wl,--minor-subsystem-version,1|version=FAIL
newer_than_windows_7|x64|ld:-Wl,--minor-os-version,2 -Wl,--minor-subsystem-version,2|version=FAIL
'
ran=0
while IFS='|' read -r name arch plant wanted; do
  [ -n "$name" ] || continue
  build "$name" "$arch" "$plant"
  check "$scratch/$name.out" --map "$arch=$scratch/$name.map" "$scratch/$name.dll"
  case $wanted in *FAIL*) want_code=1 ;; *) want_code=0 ;; esac
  expect "$scratch/$name.out" "$name.dll" "$wanted" "$want_code" "$code"
  echo "ok: $name: $(grep '^FAIL ' "$scratch/$name.out" | tr '\n' ' ')"
  ran=$((ran + 1))
done <<EOF
$cases
EOF
[ $ran -gt 0 ] || fail "no case ran"

# The x86 setup carries NSIS's System plug-in marked NO_SEH by
# packaging/mark_no_seh.py, which marks only a DLL that registers no
# structured exception handler: one without a load configuration whose code
# never reaches the head of the exception list at %fs:0.
printf 'int ReadsTheExceptionList(void) {\n  int head;\n  __asm__ volatile("movl %%%%fs:0, %%0" : "=r"(head));\n  return head;\n}\n' \
  >"$scratch/handler.c"
plain_o=$(object x86 code "") &&
  i686-w64-mingw32-gcc -O2 -shared -s -o "$scratch/plain_x86.dll" "$plain_o" &&
  i686-w64-mingw32-gcc -O2 -shared -s -o "$scratch/handler_x86.dll" "$plain_o" "$scratch/handler.c" ||
  fail "the DLLs to mark did not build"
mark() {
  code=0
  "$python" "$src/packaging/mark_no_seh.py" "$1" "$2" i686-w64-mingw32-objdump >"$2.log" 2>&1 || code=$?
}
check "$scratch/plain_x86.out" "$scratch/plain_x86.dll"
grep -q "^FAIL BA2018" "$scratch/plain_x86.out" || fail "the unmarked DLL passes BA2018:
$(cat "$scratch/plain_x86.out")"
mark "$scratch/plain_x86.dll" "$scratch/marked_x86.dll"
[ $code = 0 ] || fail "mark_no_seh.py refused a DLL without handlers: $(cat "$scratch/marked_x86.dll.log")"
check "$scratch/marked_x86.out" "$scratch/marked_x86.dll"
verdicts "$scratch/marked_x86.out" marked_x86.dll | grep -qx 'BA2018=PASS' ||
  fail "the marked DLL does not pass BA2018:
$(cat "$scratch/marked_x86.out")"
# NAME|DLL|what the refusal says
refusals="
handler|$scratch/handler_x86.dll|reaches the thread's exception list
load_config|$scratch/seh_x86.dll|has a load configuration
"
while IFS='|' read -r name dll says; do
  [ -n "$name" ] || continue
  mark "$dll" "$scratch/refused_$name.dll"
  [ $code != 0 ] && grep -qF "$says" "$scratch/refused_$name.dll.log" && [ ! -e "$scratch/refused_$name.dll" ] ||
    fail "mark_no_seh.py did not refuse $name (exit code $code): $(cat "$scratch/refused_$name.dll.log")"
  echo "ok: mark_no_seh.py refuses $name: $(cat "$scratch/refused_$name.dll.log")"
done <<EOF
$refusals
EOF

# Setups made here by makensis that carry the hardened x64 DLL, and NSIS's
# System plug-in in the setup and in its uninstaller: each binary is read,
# NSIS's own with relocations and a CodeView record but no map, and a setup
# without an uninstaller is refused.
cat >"$scratch/setup.nsi" <<'EOF'
Unicode true
Target amd64-unicode
PESubsysVer 6.1
OutFile "${OUTFILE}"
RequestExecutionLevel user
InstallDir "$TEMP\hardening-check-test"
Function .onInit
  System::Call 'kernel32::GetUserDefaultUILanguage() i .r0'
FunctionEnd
Section
  SetOutPath $INSTDIR
  File "/oname=plugin.cpg" "${DLL}"
  !ifdef UNINSTALLER
    WriteUninstaller "$INSTDIR\uninstall.exe"
  !endif
SectionEnd
!ifdef UNINSTALLER
  Function un.onInit
    System::Call 'kernel32::GetUserDefaultUILanguage() i .r0'
  FunctionEnd
  Section Uninstall
  SectionEnd
!endif
EOF
nsis_stub="BA2009=PASS BA2012=n/a stack=GAP CodeView=PASS version=PASS"
nsis_plugin="BA2009=PASS BA2012=n/a stack=GAP CodeView=PASS version=PASS"
for setup in with_uninstaller without_uninstaller; do
  set -- "-DOUTFILE=$scratch/$setup.exe" "-DDLL=$scratch/hardened_x64.dll"
  [ $setup = without_uninstaller ] || set -- "$@" -DUNINSTALLER
  makensis -V1 "$@" "$scratch/setup.nsi" >"$scratch/$setup.log" 2>&1 || fail "makensis failed:
$(cat "$scratch/$setup.log")"
  check "$scratch/$setup.out" --map "x64=$scratch/hardened_x64.map" "$scratch/$setup.exe"
  if [ $setup = with_uninstaller ]; then
    expect "$scratch/$setup.out" "$setup.exe" "$nsis_stub" 0 "$code"
    expect "$scratch/$setup.out" "$setup.exe:\$PLUGINSDIR/System.dll" "$nsis_plugin" 0 "$code"
    expect "$scratch/$setup.out" "$setup.exe:plugin.cpg" "BA2012=PASS stack=PASS CodeView=PASS" 0 "$code"
    expect "$scratch/$setup.out" "$setup.exe:uninstall.exe" "$nsis_stub" 0 "$code"
    expect "$scratch/$setup.out" "$setup.exe:uninstall.exe:\$PLUGINSDIR/System.dll" "$nsis_plugin" 0 "$code"
  else
    [ $code = 1 ] && grep -qxF "FAIL $setup.exe: no uninstaller in it" "$scratch/$setup.out" ||
      fail "$setup.exe: not refused for its missing uninstaller (exit code $code):
$(cat "$scratch/$setup.out")"
  fi
  echo "ok: $setup: $(awk 'NR > 1 && $2 ~ /^(x64|x86|-)$/ { printf "%s (%s) ", $1, $3 }' "$scratch/$setup.out")"
done

# Signatures on the hardened x64 DLL, by a throwaway signer and time-stamp
# authority (osslsigncode's own): osslsigncode prints "failed" for a
# timestamp it cannot verify and still exits with 0.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Hardening test signer" \
  -addext extendedKeyUsage=codeSigning -keyout "$scratch/signer.key" -out "$scratch/signer.pem" 2>/dev/null &&
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Hardening test time-stamp authority" \
    -addext extendedKeyUsage=critical,timeStamping -keyout "$scratch/tsa.key" -out "$scratch/tsa.pem" 2>/dev/null ||
  fail "openssl could not make the certificates"

# sign HOW FILE: the hardened DLL as it is (unsigned), signed (plain), or
# signed and timestamped (tsa).
sign() {
  how=$1 file=$2
  if [ "$how" = unsigned ]; then
    cp "$scratch/hardened_x64.dll" "$file"
    return
  fi
  set -- -certs "$scratch/signer.pem" -key "$scratch/signer.key" -h sha256
  [ "$how" = plain ] ||
    set -- "$@" -TSA-certs "$scratch/tsa.pem" -TSA-key "$scratch/tsa.key" -TSA-time "$(date +%s)"
  osslsigncode sign "$@" -in "$scratch/hardened_x64.dll" -out "$file" >/dev/null ||
    fail "osslsigncode could not sign $file"
}

# NAME|HOW|the checker's environment|its option|the row's expected timestamp
signed_cases='
unsigned_in_a_signed_kit|unsigned||--signed|timestamp=FAIL
signed_without_timestamp|plain|||timestamp=FAIL
signed_without_timestamp_on_purpose|plain|DROPWELL_SIGN_NO_TIMESTAMP=1||timestamp=n/a
timestamp_by_a_trusted_authority|tsa|DROPWELL_SIGN_TSA_CAFILE=@scratch@/tsa.pem|--signed|timestamp=PASS
timestamp_by_an_unknown_authority|tsa||--signed|timestamp=FAIL
'
while IFS='|' read -r name how environment option wanted; do
  [ -n "$name" ] || continue
  sign "$how" "$scratch/$name.dll"
  environment=$(printf '%s' "$environment" | sed "s|@scratch@|$scratch|")
  code=0
  # shellcheck disable=SC2086
  env -u DROPWELL_SIGN_CAFILE -u DROPWELL_SIGN_TSA_CAFILE -u DROPWELL_SIGN_NO_TIMESTAMP $environment \
    "$python" "$checker" $option --map "x64=$scratch/hardened_x64.map" "$scratch/$name.dll" \
    >"$scratch/$name.out" 2>&1 || code=$?
  case $wanted in *FAIL*) want_code=1 ;; *) want_code=0 ;; esac
  expect "$scratch/$name.out" "$name.dll" "$wanted" "$want_code" "$code"
  echo "ok: $name: $(grep -E '^(FAIL|n/a) timestamp' "$scratch/$name.out" | tr '\n' ' ')"
done <<EOF
$signed_cases
EOF

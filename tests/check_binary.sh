#!/bin/sh
# The shipped plug-in exports exactly what the host looks up and imports
# nothing but system DLLs (no MinGW runtime DLL may be needed beside it).
#   check_binary.sh OBJDUMP DLL x86|x64
set -eu
objdump=$1 dll=$2 arch=$3
dump=$("$objdump" -p "$dll")

exports=$(printf '%s\n' "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' \
  | sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | sort | tr '\n' ' ')
case $arch in
  x86) want="_AttachPlugin@4 " ;;
  x64) want="AttachPlugin _AttachPlugin@4 " ;;
  *) echo "unknown arch $arch"; exit 2 ;;
esac
if [ "$exports" != "$want" ]; then
  echo "exports: '$exports', expected '$want'"
  exit 1
fi

imports=$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'a-z' 'A-Z' | sort | tr '\n' ' ')
for dll_name in $imports; do
  case $dll_name in
    KERNEL32.DLL|USER32.DLL|ADVAPI32.DLL|OLEAUT32.DLL|MSVCRT.DLL) ;;
    *) echo "imports a non-system DLL: $dll_name (all: $imports)"; exit 1 ;;
  esac
done
echo "exports: $exports"
echo "imports: $imports"

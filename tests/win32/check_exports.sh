#!/bin/sh
# cddb.dll exports exactly the listed names, undecorated, and imports
# nothing but system DLLs: check_exports.sh OBJDUMP DLL LIST
set -eu
objdump=$1 dll=$2 list=$3
dump=$("$objdump" -p "$dll")
# The export table's name rows: "[ordinal] Name" after "[Ordinal/Name Pointer] Table".
names=$(printf '%s\n' "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*\([^[:space:]]*\)$/\1/p' | sort)
if ! printf '%s\n' "$names" | diff -u "$list" -; then
  echo "exports differ from $list" >&2
  exit 1
fi
imports=$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
echo "imports: $(echo $imports)"
for i in $imports; do
  case $i in
    kernel32.dll|user32.dll|gdi32.dll|ws2_32.dll|msvcrt.dll|advapi32.dll|api-ms-win-*) ;;
    *) echo "unexpected import: $i" >&2; exit 1 ;;
  esac
done
echo "$(printf '%s\n' "$names" | wc -l) exports by name"

#!/usr/bin/env bash
# The import of a freedb-style dump against tar extracting the same archive
# into a folder, side by side in one run: .tar.bz2 (and bunzip2 alone, the
# floor), plain .tar, .tar.gz and .tar.xz. Wall time, CPU time and peak
# resident memory of each, from outside (/usr/bin/time). The dump is made
# once under DIR and kept for later runs.
#   bench/import/run.sh [BUILD_DIR] [RECORDS] [DIR]
# FORMATS="bz2 tar gz xz" picks the archives; ROUNDS=N repeats each pair.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/default}
records=${2:-1000000}
dir=${3:-/tmp/cddb-bench-import}
formats=${FORMATS:-bz2 tar gz xz}
rounds=${ROUNDS:-1}
server=$build/tools/server/cddb-server
make_dump=$build/bench/import/make_dump
mkdir -p "$dir"
dump=$dir/dump-$records.tar
[ -s "$dump" ] || "$make_dump" "$records" > "$dump"
[ -s "$dump.bz2" ] || lbzip2 -k -n 4 "$dump"
[[ " $formats " != *" gz "* ]] || [ -s "$dump.gz" ] || pigz -k "$dump"
[[ " $formats " != *" xz "* ]] || [ -s "$dump.xz" ] || xz -k -T 4 -6 "$dump"

# "label: wall s, user+sys s, peak KB"
measure() {
  local label=$1; shift
  /usr/bin/time -o "$dir/time.out" -f '%e %U %S %M' "$@" >/dev/null 2>"$dir/err.out" ||
    { echo "$label: failed"; tail -3 "$dir/err.out"; }
  read -r wall user sys rss < "$dir/time.out"
  printf '%-34s %8.1f s wall %8.1f s cpu %8d KB peak\n' "$label" "$wall" "$(echo "$user + $sys" | bc)" "$rss"
}

# A new empty folder, everything before it on disk.
fresh() { rm -rf "$dir/out"; mkdir -p "$dir/out"; sync; }

echo "records: $records, cores: $(nproc), load: $(cut -d' ' -f1-3 /proc/loadavg)"
for _ in $(seq "$rounds"); do
  for f in $formats; do
    case $f in
      bz2) archive=$dump.bz2; tarflag=-xjf
           measure "bunzip2 alone" bzip2 -dc "$archive" ;;
      gz) archive=$dump.gz; tarflag=-xzf ;;
      xz) archive=$dump.xz; tarflag=-xJf ;;
      tar) archive=$dump; tarflag=-xf ;;
    esac
    fresh; measure "tar $tarflag $(basename "$archive")" tar "$tarflag" "$archive" -C "$dir/out"
    measure "  then sync" sync -f "$dir/out"
    fresh; measure "import $(basename "$archive")" "$server" import --db "$dir/out" "$archive"
  done
done
rm -rf "$dir/out" "$dir/time.out" "$dir/err.out"

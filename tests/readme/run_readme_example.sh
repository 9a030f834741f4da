#!/bin/sh
# Builds and runs the README's C example exactly as the README shows it: the
# C block after "A minimal host, `host.c`", compiled with the README's cc line
# against this build, run against the local server on a copy of the sample
# database (on a free port instead of 8080, given as the README allows).
# The build's own C flags come along, so that a sanitizer build's library
# finds its runtime.
#   run_readme_example.sh README SOURCE_DIR BUILD_DIR SERVER SAMPLE_DB CC [CFLAGS]
set -eu
readme=$1 src=$2 build=$3 server=$4 db=$5 cc=$6 cflags=${7:-}
work=$(mktemp -d)
fifo=$work/fifo
pid=
trap '[ -n "$pid" ] && kill $pid 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

awk '/^A minimal host, `host.c`/ {seen = 1} seen && /^```c$/ {inside = 1; next}
     inside && /^```$/ {exit} inside {print}' "$readme" >"$work/host.c"
[ -s "$work/host.c" ] || { echo "no C example found in $readme"; exit 1; }
grep -q '^cc -o host host.c -Iinclude -Lbuild/default -lcddb-client$' "$readme" ||
  { echo "the README's cc line changed: update this test"; exit 1; }

# The README's build line, with this build's folders for its relative ones.
# shellcheck disable=SC2086
(cd "$work" && "$cc" $cflags -Wall -Wextra -Werror -o host host.c -I"$src/include" -L"$build" -lcddb-client)

cp -r "$db" "$work/db"
mkfifo "$fifo"
"$server" --db "$work/db" --port 0 --cddbp-port 0 >"$fifo" 2>"$work/server.err" &
pid=$!
read -r line <"$fifo"
port=${line#listening on http://*:}
port=${port%%/*}
out=$(LD_LIBRARY_PATH="$build" "$work/host" "$port")
echo "$out"
[ "$out" = "rock 8a09eb0a The Lantern Engines / Harbour Lights" ]

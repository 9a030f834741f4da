#!/bin/sh
# Runs examples/lookup against the local server and the sample database: a
# disc it holds gives artist and title; one it does not ends at once.
set -eu
server=$1 lookup=$2 db=$3
fifo=$(mktemp -u) && mkfifo "$fifo"
"$server" --db "$db" --port 0 --cddbp-port 0 > "$fifo" &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -f "$fifo"' EXIT
read -r line < "$fifo"
port=${line#listening on http://*:}
port=${port%%/*}

out=$("$lookup" 127.0.0.1 "$port" 1 10 190575 150 18597 33502 56972 71064 91826 108566 131172 145795 165174)
printf '%s\n' "$out"
[ "$out" = "The Lantern Engines
Harbour Lights" ]

start=$(date +%s%N)
if "$lookup" 127.0.0.1 "$port" 1 1 900 150 2> "$fifo.err"; then
  echo "no match, yet exit status 0" >&2
  exit 1
fi
took=$(( ($(date +%s%N) - start) / 1000000 ))
cat "$fifo.err"
grep -q "No match" "$fifo.err"
rm -f "$fifo.err"
echo "no match ended after $took ms"
[ "$took" -lt 2000 ]

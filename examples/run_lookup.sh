#!/bin/sh
# Runs examples/lookup against the local server and the sample database: a
# disc it holds gives artist and title; one it does not ends at once.
set -eu
server=$1 lookup=$2 db=$3
. "$(dirname "$0")/local_server.sh"
start_server "$server" "$db"

out=$("$lookup" 127.0.0.1 "$port" 1 10 190575 150 18597 33502 56972 71064 91826 108566 131172 145795 165174)
printf '%s\n' "$out"
[ "$out" = "The Lantern Engines
Harbour Lights" ]

err=$(mktemp)
start=$(date +%s%N)
if "$lookup" 127.0.0.1 "$port" 1 1 900 150 2> "$err"; then
  echo "no match, yet exit status 0" >&2
  exit 1
fi
took=$(( ($(date +%s%N) - start) / 1000000 ))
cat "$err"
grep -q "No match" "$err" && rm -f "$err"
echo "no match ended after $took ms"
[ "$took" -lt 2000 ]

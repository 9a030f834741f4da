#!/bin/sh
# Runs a Windows program under Wine beside the native cddb-server:
#   run_with_server.sh SERVER DB WINE PROGRAM ARGS...
# The server serves a copy of DB (submissions write to it) on a free port,
# given to the program as CDDB_SERVER_PORT and in place of an argument @PORT@.
set -eu
server=$1 db=$2 wine=$3
shift 3
work=$(mktemp -d)
cp -r "$db" "$work/db"
mkfifo "$work/out"
"$server" --config /dev/null --db "$work/db" --port 0 --cddbp-port 0 > "$work/out" &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$work"' EXIT
read -r line < "$work/out"
port=${line#listening on http://*:}
port=${port%%/*}
export CDDB_SERVER_PORT=$port
program=$1
shift
args=""
for a in "$@"; do
  [ "$a" = "@PORT@" ] && a=$port
  args="$args $a"
done
# shellcheck disable=SC2086
"$wine" "$program" $args

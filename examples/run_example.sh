#!/bin/sh
# Starts the local server on a free port and runs the example host against it.
set -eu
server=$1 example=$2 db=$3
. "$(dirname "$0")/local_server.sh"
start_server "$server" "$db"
out=$("$example" 127.0.0.1 "$port" 1 10 190575 150 18597 33502 56972 71064 91826 108566 131172 145795 165174)
echo "$out"
[ "$out" = "rock 8a09eb0a The Lantern Engines / Harbour Lights" ]

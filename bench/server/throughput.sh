#!/usr/bin/env bash
# Requests per second with a new connection per request (wrk with
# "Connection: close") at c = 1, 16 and 64, cddb-server against nginx serving
# the same reply bytes as a static file, both with the same number of
# threads, in one run, side by side.
# The machine may be shared: each pair is run ROUNDS times, alternating,
# and the median of each side is shown.
#   bench/server/throughput.sh [BUILD_DIR] [THREADS] [SECONDS] [ROUNDS]
# QUERY=... names another cddb.cgi query string (the default is an exact
# cddb query, answered on the event loop once the index is in memory);
# SERVER_ARGS adds options.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/default}
threads=${2:-4}
seconds=${3:-5}
rounds=${4:-3}
server=$build/tools/server/cddb-server
work=$(mktemp -d)
trap 'kill $spid $npid 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

query=${QUERY:-cmd=cddb+query+8a09eb0a+10+150+18597+33502+56972+71064+91826+108566+131172+145795+165174+2541&hello=bench+example.org+wrk+1&proto=6}

"$server" --db "$root/data/sample-db" --port 0 --cddbp-port 0 --threads "$threads" ${SERVER_ARGS:-} > "$work/line" &
spid=$!
for _ in $(seq 100); do [ -s "$work/line" ] && break; sleep 0.05; done
sport=$(sed -E 's|^listening on http://[^:]+:([0-9]+)/.*|\1|' "$work/line")
curl -s "http://127.0.0.1:$sport/~cddb/cddb.cgi?$query" > "$work/reply"

mkdir -p "$work/nginx/logs" "$work/www/~cddb"
cp "$work/reply" "$work/www/~cddb/cddb.cgi"
chmod -R a+rX "$work"
nport=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes $threads;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  default_type text/plain;
  server {
    listen 127.0.0.1:$nport backlog=4096;
    root $work/www;
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
npid=$!
sleep 0.5
curl -s "http://127.0.0.1:$nport/~cddb/cddb.cgi?$query" > "$work/nginx-reply"; cmp "$work/nginx-reply" "$work/reply" || { cat "$work/nginx-reply" "$work/nginx/logs/error.log"; exit 1; }

echo "reply: $(wc -c < "$work/reply") bytes: $(head -c 60 "$work/reply" | tr -d '\r\n')"
echo "threads: $threads each; $seconds s per run, median of $rounds alternating runs; new connection per request"
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
run() { # port c -> "rps p50 p99 errors"
  local t=$(( $2 < 4 ? $2 : 4 ))
  local out
  out=$(wrk -t"$t" -c"$2" -d"${seconds}s" --latency -H 'Connection: close' "http://127.0.0.1:$1/~cddb/cddb.cgi?$query")
  echo "$(awk '/Requests\/sec/ {print $2}' <<<"$out") $(awk '$1 == "50%" {print $2}' <<<"$out") $(awk '$1 == "99%" {print $2}' <<<"$out") $(grep -cE 'Non-2xx|Socket errors' <<<"$out" || true)"
}
printf '%-4s %14s %14s %8s   %-26s %-26s\n' c cddb-server nginx ratio "cddb-server p50/p99" "nginx p50/p99"
for c in 1 16 64; do
  : > "$work/s" ; : > "$work/n"
  for _ in $(seq "$rounds"); do
    run "$sport" "$c" >> "$work/s"
    run "$nport" "$c" >> "$work/n"
  done
  srps=$(cut -d' ' -f1 "$work/s" | median) nrps=$(cut -d' ' -f1 "$work/n" | median)
  slat=$(awk -v m="$srps" '$1 == m {print $2 "/" $3; exit}' "$work/s")
  nlat=$(awk -v m="$nrps" '$1 == m {print $2 "/" $3; exit}' "$work/n")
  serr=$(awk '{s += $4} END {print s}' "$work/s") nerr=$(awk '{s += $4} END {print s}' "$work/n")
  printf '%-4s %14s %14s %8.2f   %-26s %-26s %s\n' "$c" "$srps" "$nrps" "$(echo "$srps / $nrps" | bc -l)" "$slat" "$nlat" \
    "$([ "$serr$nerr" = 00 ] || echo "error lines: $serr/$nerr")"
done

#!/usr/bin/env bash
# What the operator's features cost, side by side in one run: the same
# cddb-server with the access log off and on (a file), and with /metrics
# scraped ten times a second, at c = 16 with a new connection per request;
# then a drain: SIGTERM under load at c = 64, and what the clients lost.
# The machine may be shared: each side runs ROUNDS times, alternating, and
# the median is shown.
#   bench/server/operations.sh [BUILD_DIR] [THREADS] [SECONDS] [ROUNDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/default}
threads=${2:-4}
seconds=${3:-5}
rounds=${4:-5}
server=$build/tools/server/cddb-server
work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
query='cmd=cddb+read+rock+8a09eb0a&hello=bench+example.org+wrk+1&proto=6'

start() { # name args... -> port in $work/name.port
  local name=$1
  shift
  "$server" --db "$root/data/sample-db" --port 0 --cddbp-port 0 --threads "$threads" "$@" > "$work/$name.line" 2>"$work/$name.err" &
  pids+=($!)
  echo $! > "$work/$name.pid"
  for _ in $(seq 100); do [ -s "$work/$name.line" ] && break; sleep 0.05; done
  sed -E 's|^listening on http://[^:]+:([0-9]+)/.*|\1|' "$work/$name.line" > "$work/$name.port"
}
start off
start on --access-log "$work/access.log"
start scraped
off=$(cat "$work/off.port") on=$(cat "$work/on.port") scraped=$(cat "$work/scraped.port")

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; } # the server's user + system ticks
tick=$(getconf CLK_TCK)
rps() { # name -> "requests/s server-CPU-µs-per-request"
  local port pid before out
  port=$(cat "$work/$1.port") pid=$(cat "$work/$1.pid")
  before=$(cpu "$pid")
  out=$(wrk -t4 -c16 -d"${seconds}s" -H 'Connection: close' "http://127.0.0.1:$port/~cddb/cddb.cgi?$query")
  echo "$(awk '/Requests\/sec/ {print $2}' <<<"$out") $(awk -v t="$(( $(cpu "$pid") - before ))" -v hz="$tick" \
    '/requests in/ {printf "%.1f", t * 1e6 / hz / $1}' <<<"$out")"
}
scrape() { # port seconds: /metrics ten times a second
  local end=$((SECONDS + $2))
  while [ $SECONDS -lt $end ]; do curl -s -o /dev/null "http://127.0.0.1:$1/metrics"; sleep 0.1; done
}
: > "$work/r.off"; : > "$work/r.on"; : > "$work/r.scraped"
for _ in $(seq "$rounds"); do
  rps off >> "$work/r.off"
  rps on >> "$work/r.on"
  scrape "$scraped" "$seconds" & sp=$!
  rps scraped >> "$work/r.scraped"
  kill $sp 2>/dev/null || true; wait $sp 2>/dev/null || true
done
m() { cut -d' ' -f"$2" "$work/r.$1" | median; }
roff=$(m off 1) ron=$(m on 1) rscraped=$(m scraped 1)
coff=$(m off 2) con=$(m on 2) cscraped=$(m scraped 2)
echo "threads: $threads; c = 16; $seconds s per run; median of $rounds alternating runs; cddb read, new connection per request"
printf '%-34s %12s %8s %16s %8s\n' side "requests/s" ratio "server CPU µs/req" ratio
printf '%-34s %12s %8s %16s %8s\n' "access log off" "$roff" 1.00 "$coff" 1.00
printf '%-34s %12s %8.3f %16s %8.3f\n' "access log on (a file)" "$ron" "$(echo "$ron / $roff" | bc -l)" "$con" "$(echo "$con / $coff" | bc -l)"
printf '%-34s %12s %8.3f %16s %8.3f\n' "log off, /metrics at 10 per second" "$rscraped" "$(echo "$rscraped / $roff" | bc -l)" \
  "$cscraped" "$(echo "$cscraped / $coff" | bc -l)"
echo "access log: $(wc -l < "$work/access.log") lines, $(grep -c . "$work/on.err" || true) lines on its standard error"

# Drain: wrk at c = 64 for 4 s, SIGTERM after 2 s. Connect errors are
# clients the stopped server no longer accepted; read errors and time-outs
# would be accepted requests lost.
start drain
dport=$(cat "$work/drain.port") dpid=$(cat "$work/drain.pid")
( sleep 2; kill -TERM "$dpid" ) &
out=$(wrk -t4 -c64 -d4s -H 'Connection: close' "http://127.0.0.1:$dport/~cddb/cddb.cgi?$query" 2>&1 || true)
wait "$dpid" 2>/dev/null; status=$?
echo "drain under load (c = 64): exit status $status; $(awk '/requests in/ {print $1}' <<<"$out") requests answered"
grep -E 'Socket errors|Non-2xx' <<<"$out" || echo "no socket errors"
grep -E 'SIGTERM|stopped' "$work/drain.err" | sed 's/^/  server: /'

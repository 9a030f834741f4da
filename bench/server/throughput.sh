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
# SERVER_ARGS adds options; CONNS='1 16 64' names the concurrencies.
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
echo "threads: $threads each; $seconds s per run, $rounds alternating runs; new connection per request"
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
us() { awk '{ v = $1; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v); print v * (u == "ms" ? 1000 : u == "s" ? 1e6 : 1) }'; }
ticks() { # processor time of the given processes, in clock ticks
  local t=0 p
  for p in "$@"; do t=$(( t + $(awk '{ print $14 + $15 }' "/proc/$p/stat") )); done
  echo "$t"
}
hz=$(getconf CLK_TCK)
run() { # port c pids... -> "rps p50_us p99_us errors cpu_us_per_request"
  local port=$1 c=$2; shift 2
  local t=$(( c < 4 ? c : 4 ))
  local out before after
  before=$(ticks "$@")
  out=$(wrk -t"$t" -c"$c" -d"${seconds}s" --latency -H 'Connection: close' "http://127.0.0.1:$port/~cddb/cddb.cgi?$query")
  after=$(ticks "$@")
  local rps requests
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  echo "$rps $(awk '$1 == "50%" {print $2}' <<<"$out" | us) $(awk '$1 == "99%" {print $2}' <<<"$out" | us)" \
       "$(grep -cE 'Non-2xx|Socket errors' <<<"$out" || true)" \
       "$(echo "($after - $before) * 1000000 / $hz / $requests" | bc -l)"
}
nginx_pids() { echo "$npid $(pgrep -P "$npid" | tr '\n' ' ')"; }
echo "medians of each column; CPU: the server's or nginx's processor time (user + system) per request"
printf '%-4s %12s %12s %7s   %-20s %-20s %9s %9s\n' c cddb-server nginx ratio "server p50/p99 us" "nginx p50/p99 us" "CPU us" "nginx us"
for c in ${CONNS:-1 16 64}; do
  : > "$work/s" ; : > "$work/n"
  for _ in $(seq "$rounds"); do
    run "$sport" "$c" "$spid" >> "$work/s"
    # shellcheck disable=SC2046
    run "$nport" "$c" $(nginx_pids) >> "$work/n"
  done
  col() { cut -d' ' -f"$1" "$2" | median; }
  srps=$(col 1 "$work/s") nrps=$(col 1 "$work/n")
  serr=$(awk '{s += $4} END {print s}' "$work/s") nerr=$(awk '{s += $4} END {print s}' "$work/n")
  printf '%-4s %12.0f %12.0f %7.2f   %-20s %-20s %9.1f %9.1f %s\n' "$c" "$srps" "$nrps" "$(echo "$srps / $nrps" | bc -l)" \
    "$(col 2 "$work/s")/$(col 3 "$work/s")" "$(col 2 "$work/n")/$(col 3 "$work/n")" "$(col 5 "$work/s")" "$(col 5 "$work/n")" \
    "$([ "$serr$nerr" = 00 ] || echo "error lines: $serr/$nerr")"
done

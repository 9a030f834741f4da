# Sourced by the example tests: start_server SERVER DB starts the local
# server on a free port with that database, sets $port to its HTTP port and
# stops it when the script exits.
start_server() {
  fifo=$(mktemp -u) && mkfifo "$fifo"
  "$1" --db "$2" --port 0 --cddbp-port 0 > "$fifo" &
  pid=$!
  trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -f "$fifo"' EXIT
  read -r line < "$fifo"
  port=${line#listening on http://*:}
  port=${port%%/*}
}

#!/bin/sh
# Screenshot of the status dialog under the X server: the dialog's area must
# hold more than a flat fill (caption, edit control, button).
#   screenshot.sh WINE STATUS_SHOT PNG
set -eu
wine=$1 program=$2 png=$3
work=$(mktemp -d)
trap 'touch "$work/done"; [ -n "${pid:-}" ] && wait $pid 2>/dev/null; rm -rf "$work"' EXIT
mkfifo "$work/out"
"$wine" "$program" "$work/done" > "$work/out" &
pid=$!
# The program gives up by itself after its own bounds.
read -r ready x y w h < "$work/out" || true
if [ "${ready:-}" != ready ]; then
  echo "the status dialog did not come up" >&2
  exit 1
fi
import -window root "$png"
echo "screenshot: $png (dialog at ${x},${y} size ${w}x${h})"
colours=$(convert "$png" -crop "${w}x${h}+${x}+${y}" +repage -format '%k' info:)
echo "colours in the dialog's area: $colours"
[ "$colours" -ge 4 ]

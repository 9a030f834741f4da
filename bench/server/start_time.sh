#!/usr/bin/env bash
# Milliseconds from spawning cddb-server to its listening line, for two
# programs started in turn on the same folder (so that what else the
# machine does falls on both alike), with the median of each.
#   bench/server/start_time.sh BEFORE AFTER DB_FOLDER [ROUNDS]
# A program may carry options of its own: 'path/cddb-server --search off'.
set -euo pipefail
exec python3 - "$@" <<'PY'
import shlex, statistics, subprocess, sys, time
before, after, db = sys.argv[1:4]
rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 12
times = {before: [], after: []}
for _ in range(rounds):
    for program in (before, after):
        start = time.perf_counter()
        p = subprocess.Popen(shlex.split(program) + ["--db", db, "--port", "0", "--cddbp-port", "0"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = p.stdout.readline()
        times[program].append((time.perf_counter() - start) * 1000)
        p.terminate()
        p.wait()
        if not line.startswith(b"listening on"):
            sys.exit(f"{program} did not start: {line!r}")
        time.sleep(0.2)
for program, t in times.items():
    print(f"{statistics.median(t):7.1f} ms  {program}  ({' '.join(f'{x:.1f}' for x in t)})")
PY

#!/usr/bin/env bash
# Time stretch whole process against whole process, pair by pair: bench/quenlo_stretch and
# soundstretch on the same 10 minutes of espeak-ng speech, at each speed, run in turn within each
# round (the first alternating, one untimed run of each first). Prints each side's median and
# the median of the pairs' ratios ours / reference with their quartiles (below 1 ours is faster).
# Usage: bench/stretch_compare.sh [build folder] [rounds] [cpu to pin both to]
set -euo pipefail
build=${1:-build}
rounds=${2:-10}
cpu=${3:-}
run=$build/bench/quenlo_run
stretch=$build/bench/quenlo_stretch
for tool in "$run" "$stretch"; do
  [ -x "$tool" ] || { echo "build the quenlo_run and quenlo_stretch targets first" >&2; exit 1; }
done
command -v soundstretch >/dev/null || { echo "soundstretch is not installed (bash scripts/setup)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$run" speech "$work/speech.wav" 10
/usr/bin/python3 - "$stretch" "$work" "$rounds" "$cpu" <<'PY'
import statistics, subprocess, sys, time
stretch, work, rounds, cpu = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
pin = ["taskset", "-c", cpu] if cpu else []
def timed(cmd):
    t = time.perf_counter()
    subprocess.run(pin + cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - t
def quartiles(v):
    q = statistics.quantiles(v, n=4, method="inclusive")
    return q[0], statistics.median(v), q[2]
for speed in (0.5, 1.5, 2.0):
    tempo = round((speed - 1) * 100)
    ours = [stretch, f"{work}/speech.wav", f"{work}/ours.wav", str(speed)]
    theirs = ["soundstretch", f"{work}/speech.wav", f"{work}/theirs.wav", f"-tempo={tempo}"]
    timed(ours); timed(theirs)
    a, b = [], []
    for i in range(rounds):
        if i % 2 == 0:
            a.append(timed(ours)); b.append(timed(theirs))
        else:
            b.append(timed(theirs)); a.append(timed(ours))
    lo, mid, hi = quartiles([x / y for x, y in zip(a, b)])
    print(f"stretch {speed} (10 min)  ours {statistics.median(a) * 1000:7.1f} ms  "
          f"soundstretch {statistics.median(b) * 1000:7.1f} ms  ratio {mid:.2f} ({lo:.2f}-{hi:.2f})")
PY

#!/usr/bin/env bash
# The first clip check of a process on a 120 s clip, unmarked and marked, each in a fresh process
# (bench/clip_check_first), rounds alternating which clip goes first. Prints the median of the
# whole check with its quartiles, then the parts of the check from the "phases" runs: building
# the detector, decoding, the first search, a warm search on the same detector and the first
# touch of memory (first search less warm search). The load average is printed before and after.
# Usage: bench/clip_check_first.sh [build folder] [rounds]
set -euo pipefail
build=${1:-build}
rounds=${2:-10}
tool=$build/bench/clip_check_first
[ -x "$tool" ] || { echo "build the clip_check_first target first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$tool" make "$work"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/python3 - "$tool" "$work" "$rounds" <<'PY'
import statistics, subprocess, sys
tool, work, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
def run(mode, clip):
    out = subprocess.run([tool, mode, f"{work}/{clip}.wav"], check=True, capture_output=True,
                         text=True).stdout
    return {k: float(v) for k, v in (line.split() for line in out.splitlines())}
def q(v):
    if len(v) < 2: return v[0], v[0], v[0]
    a = statistics.quantiles(v, n=4, method="inclusive")
    return a[0], statistics.median(v), a[2]
clips = ["unmarked", "marked"]
checks = {c: [] for c in clips}
parts = {c: {} for c in clips}
for i in range(rounds):
    order = clips if i % 2 == 0 else clips[::-1]
    for c in order:
        r = run("job", c)
        checks[c].append(r["check"])
        if r["watermark"] != (1.0 if c == "marked" else 0.0):
            sys.exit(f"wrong answer on the {c} clip")
    for c in order:
        for k, v in run("phases", c).items():
            parts[c].setdefault(k, []).append(v)
for c in clips:
    lo, mid, hi = q(checks[c])
    print(f"first check, {c} 120 s: {mid:7.1f} ms ({lo:.1f}-{hi:.1f}) over {rounds} processes")
    for k in ("load", "decode", "first_search", "warm_search", "first_touch", "model_runs"):
        lo, mid, hi = q(parts[c][k])
        print(f"  {k:13s} {mid:7.1f} ({lo:.1f}-{hi:.1f})")
PY
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

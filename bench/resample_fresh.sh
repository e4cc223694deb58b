#!/usr/bin/env bash
# First-call resampling, ours against libsoxr HQ: each run a new process that makes one call
# (bench/resample_fresh), the two sides in turn, pinned to one processor. Prints min and median
# of each and the ratios ours / reference.
# Usage: bench/resample_fresh.sh [build folder] [runs] [cpu]
set -euo pipefail
build=${1:-build}
runs=${2:-30}
cpu=${3:-3}
tool=$build/bench/resample_fresh
[ -x "$tool" ] || { echo "build the resample_fresh target first" >&2; exit 1; }
for args in "48000 90" "44100 60"; do
  ours=() theirs=()
  for ((i = 0; i < runs; i++)); do
    if ((i % 2)); then
      theirs+=("$(taskset -c "$cpu" "$tool" soxr $args | cut -d' ' -f1)")
      ours+=("$(taskset -c "$cpu" "$tool" ours $args | cut -d' ' -f1)")
    else
      ours+=("$(taskset -c "$cpu" "$tool" ours $args | cut -d' ' -f1)")
      theirs+=("$(taskset -c "$cpu" "$tool" soxr $args | cut -d' ' -f1)")
    fi
  done
  /usr/bin/python3 - "$args" "${ours[*]}" "${theirs[*]}" <<'PY'
import statistics, sys
label = sys.argv[1]
o = [float(v) for v in sys.argv[2].split()]
t = [float(v) for v in sys.argv[3].split()]
mo, mt = statistics.median(o), statistics.median(t)
print(f"fresh resample {label:<9} ours median {mo:7.1f} ms min {min(o):7.1f}   "
      f"soxr median {mt:7.1f} ms min {min(t):7.1f}   ratio {mo / mt:.2f} (min {min(o) / min(t):.2f})")
PY
done

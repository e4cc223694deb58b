#!/usr/bin/env bash
# First-call resampling, ours against libsoxr HQ: each run a new process that makes one call
# (bench/resample_fresh), the two sides in turn, pinned to one processor. Prints min and median
# of each and the ratios ours / reference.
# The inputs are made once, before the runs: making speech-like audio takes seconds, the call
# timed a tenth of one. A line is printed every ten pairs, and a run that takes longer than
# LIMIT seconds (60 by default; the call itself takes well under one) stops the benchmark with
# the load of the machine, as does a processor that this shell may not use.
# Usage: bench/resample_fresh.sh [build folder] [runs] [cpu]   (LIMIT=seconds in the environment)
set -euo pipefail
build=${1:-build}
runs=${2:-30}
cpu=${3:-3}
limit=${LIMIT:-60}
tool=$build/bench/resample_fresh
[ -x "$tool" ] || { echo "build the resample_fresh target first" >&2; exit 1; }
if ! taskset -c "$cpu" true 2>/dev/null; then
  echo "processor $cpu is not one this shell may use ($(taskset -pc $$ | sed 's/.*: //')): give another as the third argument" >&2
  exit 1
fi
load() { cut -d' ' -f1-3 /proc/loadavg; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "load average $(load) before, on $(nproc) processors; pinned to processor $cpu"
cases=("48000 90" "44100 60")
for c in "${cases[@]}"; do
  read -r rate seconds <<<"$c"
  echo "making $seconds s of speech-like audio at $rate Hz"
  timeout "$limit" "$tool" make "$rate" "$seconds" "$work/$rate.f32" ||
    { echo "making the input at $rate Hz did not finish within $limit s (load average $(load))" >&2; exit 1; }
done

# One run: the milliseconds of the call, or the benchmark stops saying why.
run() { # side rate
  local out status=0
  out=$(timeout "$limit" taskset -c "$cpu" "$tool" "$1" "$2" "$work/$2.f32") || status=$?
  if ((status == 124)); then
    echo "resample_fresh $1 at $2 Hz did not finish within $limit s (load average $(load)): stopped" >&2
    exit 1
  elif ((status != 0)); then
    echo "resample_fresh $1 at $2 Hz failed (exit $status)" >&2
    exit 1
  fi
  echo "${out%% *}"
}

for c in "${cases[@]}"; do
  read -r rate seconds <<<"$c"
  ours=() theirs=()
  for ((i = 0; i < runs; i++)); do
    if ((i % 2)); then
      theirs+=("$(run soxr "$rate")")
      ours+=("$(run ours "$rate")")
    else
      ours+=("$(run ours "$rate")")
      theirs+=("$(run soxr "$rate")")
    fi
    if (((i + 1) % 10 == 0 && i + 1 < runs)); then echo "  $rate Hz: $((i + 1)) of $runs pairs"; fi
  done
  /usr/bin/python3 - "$rate $seconds" "${ours[*]}" "${theirs[*]}" <<'PY'
import statistics, sys
label = sys.argv[1]
o = [float(v) for v in sys.argv[2].split()]
t = [float(v) for v in sys.argv[3].split()]
mo, mt = statistics.median(o), statistics.median(t)
print(f"fresh resample {label:<9} ours median {mo:7.1f} ms min {min(o):7.1f}   "
      f"soxr median {mt:7.1f} ms min {min(t):7.1f}   ratio {mo / mt:.2f} (min {min(o) / min(t):.2f})")
PY
done
echo "load average $(load) after"

#!/usr/bin/env bash
# The first sentence after start, whole process against whole process: bench/quenlo_speak (the
# speech engine loaded on the build's models, one sentence spoken, marked and written to a WAV
# file) against espeak-ng -w writing the same sentence, in interleaved pairs with hyperfine (the
# first of each pair alternating, one untimed run each first). Prints each side's median wall
# and processor time, the median of the pairs' ratios ours / reference with their quartiles, and
# each side's median peak memory (a fresh process per figure, /usr/bin/time). Below 1 ours is
# better. Timed in the same rounds, bench/quenlo_watermark_load gives the floor: the engine's
# first step alone (ONNX Runtime's start and the watermark generator's session), which the load
# finishes before it does anything else. The load average is printed before and after.
# Usage: bench/first_sentence.sh [build folder] [pairs]
set -euo pipefail
build=${1:-build}
pairs=${2:-20}
ours=$build/bench/quenlo_speak
floor=$build/bench/quenlo_watermark_load
for tool in "$ours" "$floor"; do
  [ -x "$tool" ] || { echo "build the $(basename "$tool") target first" >&2; exit 1; }
done
for tool in hyperfine espeak-ng; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (bash scripts/setup)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
text="The weather is lovely today, so we will walk to the park after lunch."
ours_cmd="$ours $work/ours.wav '$text'"
theirs_cmd="espeak-ng -w $work/theirs.wav '$text'"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((k = 0; k < pairs; k++)); do
  if ((k % 2 == 0)); then
    hyperfine -N --warmup 1 --runs 1 --export-json "$work/pair$k.json" "$ours_cmd" "$floor" "$theirs_cmd" >/dev/null 2>&1
  else
    hyperfine -N --warmup 1 --runs 1 --export-json "$work/pair$k.json" "$theirs_cmd" "$floor" "$ours_cmd" >/dev/null 2>&1
  fi
done
peak() {  # the median peak resident size in MiB of five fresh runs of "$@"
  for ((k = 0; k < 5; k++)); do /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; done |
    sort -n | sed -n 3p | awk '{printf "%.1f", $1 / 1024}'
}
ours_peak=$(peak "$ours" "$work/ours.wav" "$text")
theirs_peak=$(peak espeak-ng -w "$work/theirs.wav" "$text")
/usr/bin/python3 - "$work" "$pairs" "$ours_peak" "$theirs_peak" <<'PY'
import json, statistics, sys
work, pairs, ours_peak, theirs_peak = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
wall, cpu = {"o": [], "f": [], "t": []}, {"o": [], "f": [], "t": []}
for k in range(pairs):
    r = json.load(open(f"{work}/pair{k}.json"))["results"]
    o, f, t = (r[0], r[1], r[2]) if k % 2 == 0 else (r[2], r[1], r[0])
    for side, x in (("o", o), ("f", f), ("t", t)):
        wall[side].append(x["times"][0] * 1000)
        cpu[side].append((x["user"] + x["system"]) * 1000)
def line(label, d, side, name):
    ratios = sorted(a / b for a, b in zip(d[side], d["t"]) if b > 0)
    q1, q2, q3 = statistics.quantiles(ratios, n=4, method="inclusive")
    print(f"{label:<17} {name:<23} {statistics.median(d[side]):8.1f} ms   espeak-ng -w {statistics.median(d['t']):8.1f} ms"
          f"   ratio {q2:.2f} ({q1:.2f}-{q3:.2f}, {len(ratios)} pairs)")
line("wall", wall, "o", "ours")
line("processor", cpu, "o", "ours")
line("floor, wall", wall, "f", "the engine's first step")
line("floor, processor", cpu, "f", "the engine's first step")
print(f"peak memory       {'ours':<23} {ours_peak} MiB   espeak-ng -w {theirs_peak} MiB   ratio {float(ours_peak) / float(theirs_peak):.2f}")
PY
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

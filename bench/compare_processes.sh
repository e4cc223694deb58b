#!/usr/bin/env bash
# Whole process against whole process on the same files, with hyperfine: our operation run by
# bench/quenlo_stretch or bench/quenlo_text (each linked with only what its operation needs, and
# reading WAV input itself, as soundstretch does) against the reference program; bench/quenlo_run
# makes the input files. Rounds alternate which side runs first, and the
# figure per pair is the median over all runs of both rounds. Prints ours, reference, and the ratio
# ours / reference (below 1 ours is faster).
# Usage: bench/compare_processes.sh [build folder] [runs per round]
set -euo pipefail
build=${1:-build}
runs=${2:-10}
run=$build/bench/quenlo_run
stretch=$build/bench/quenlo_stretch
text=$build/bench/quenlo_text
for tool in "$run" "$stretch" "$text"; do
  [ -x "$tool" ] || { echo "build the quenlo_run, quenlo_stretch and quenlo_text targets first" >&2; exit 1; }
done
for tool in hyperfine soundstretch catdoc pandoc pdftotext; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (bash scripts/setup)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$run" books "$work"
"$run" speech "$work/speech.wav" 10

# One pair: a label, our command, the reference's command, and hyperfine flags of its own
# ("-i" where a program with nothing to do exits with its usage status).
compare() {
  local label=$1 ours=$2 theirs=$3 flags=${4:-}
  hyperfine -N $flags --warmup 2 --runs "$runs" --export-json "$work/a.json" "$ours" "$theirs" >/dev/null
  hyperfine -N $flags --warmup 2 --runs "$runs" --export-json "$work/b.json" "$theirs" "$ours" >/dev/null
  /usr/bin/python3 - "$label" "$work/a.json" "$work/b.json" <<'PY'
import json, statistics, sys
label, a, b = sys.argv[1], json.load(open(sys.argv[2])), json.load(open(sys.argv[3]))
ours = a["results"][0]["times"] + b["results"][1]["times"]
theirs = a["results"][1]["times"] + b["results"][0]["times"]
mo, mt = statistics.median(ours) * 1000, statistics.median(theirs) * 1000
print(f"{label:<28} ours {mo:9.1f} ms   reference {mt:9.1f} ms   ratio {mo / mt:.2f}")
PY
}

# Process start alone: our tools and the references with nothing to do.
compare "start: stretch tool" "$stretch noop" "soundstretch" -i
compare "start: text tool" "$text noop" "catdoc -V" -i

for speed in 0.5 1.5 2.0; do
  tempo=$(/usr/bin/python3 -c "print(round(($speed - 1) * 100))")
  compare "stretch $speed (10 min)" "$stretch $work/speech.wav $work/ours.wav $speed" \
    "soundstretch $work/speech.wav $work/theirs.wav -tempo=$tempo"
done
compare ".doc vs catdoc" "$text $work/book.doc" "catdoc -w $work/book.doc"
compare ".docx vs pandoc" "$text $work/book.docx" "pandoc -f docx -t plain $work/book.docx"
compare ".pdf vs pdftotext" "$text $work/book.pdf" "pdftotext $work/book.pdf -"
compare ".epub vs pandoc" "$text $work/book.epub" "pandoc -f epub -t plain $work/book.epub"

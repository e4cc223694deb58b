#!/usr/bin/env bash
# Whole process against whole process on the same files, with hyperfine: our operation run by
# bench/quenlo_stretch or bench/quenlo_text (each linked with only what its operation needs, and
# reading WAV input itself, as soundstretch does) against the reference program; bench/quenlo_run
# makes the input files. The two run in interleaved pairs: each pair runs both once (after one
# untimed run each), the first of the pair alternating, so a drift of the machine falls on both
# alike. Prints each side's median, and the median of the pairs' ratios ours / reference (below 1
# ours is faster) with their quartiles (the middle half of the pairs lies between them).
# Usage: bench/compare_processes.sh [build folder] [pairs] [pages of the books] [all|docs|stretch]
set -euo pipefail
build=${1:-build}
pairs=${2:-20}
pages=${3:-200}
what=${4:-all}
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
"$run" books "$work" "$pages"
[ "$what" = docs ] || "$run" speech "$work/speech.wav" 10

# One comparison: a label, our command, the reference's command, and hyperfine flags of its own
# ("-i" where a program with nothing to do exits with its usage status).
compare() {
  local label=$1 ours=$2 theirs=$3 flags=${4:-}
  local k
  for ((k = 0; k < pairs; k++)); do
    if ((k % 2 == 0)); then
      hyperfine -N $flags --warmup 1 --runs 1 --export-json "$work/pair$k.json" "$ours" "$theirs" >/dev/null 2>&1
    else
      hyperfine -N $flags --warmup 1 --runs 1 --export-json "$work/pair$k.json" "$theirs" "$ours" >/dev/null 2>&1
    fi
  done
  /usr/bin/python3 - "$label" "$work" "$pairs" <<'PY'
import json, statistics, sys
label, work, pairs = sys.argv[1], sys.argv[2], int(sys.argv[3])
ours, theirs = [], []
for k in range(pairs):
    r = json.load(open(f"{work}/pair{k}.json"))["results"]
    o, t = (r[0], r[1]) if k % 2 == 0 else (r[1], r[0])
    ours.append(o["times"][0] * 1000)
    theirs.append(t["times"][0] * 1000)
ratios = sorted(o / t for o, t in zip(ours, theirs) if t > 0)
q1, q2, q3 = statistics.quantiles(ratios, n=4, method="inclusive")
print(f"{label:<28} ours {statistics.median(ours):9.1f} ms   reference {statistics.median(theirs):9.1f} ms"
      f"   ratio {q2:.2f} ({q1:.2f}-{q3:.2f}, {len(ratios)} pairs)")
PY
}

# Process start alone: our tools and the references with nothing to do (the PDF helper, which
# our text tool starts for a PDF, beside pdftotext).
if [ "$what" != docs ]; then
  compare "start: stretch tool" "$stretch noop" "soundstretch" -i
  for speed in 0.5 1.5 2.0; do
    tempo=$(/usr/bin/python3 -c "print(round(($speed - 1) * 100))")
    compare "stretch $speed (10 min)" "$stretch $work/speech.wav $work/ours.wav $speed" \
      "soundstretch $work/speech.wav $work/theirs.wav -tempo=$tempo"
  done
fi
[ "$what" = stretch ] && exit 0
compare "start: text tool" "$text noop" "catdoc -V" -i
compare "start: PDF helper" "$build/bench/quenlo-pdftext" "pdftotext -v" -i
compare ".doc vs catdoc" "$text $work/book.doc" "catdoc -w $work/book.doc"
compare ".docx vs pandoc" "$text $work/book.docx" "pandoc -f docx -t plain $work/book.docx"
compare ".pdf vs pdftotext" "$text $work/book.pdf" "pdftotext -enc UTF-8 $work/book.pdf -"
compare ".epub vs pandoc" "$text $work/book.epub" "pandoc -f epub -t plain $work/book.epub"

#!/usr/bin/env bash
# Whole process against whole process on the same files, with hyperfine: our operation run by
# bench/quenlo_stretch or bench/quenlo_text (each linked with only what its operation needs, and
# reading WAV input itself, as soundstretch does), and bench/quenlo_encode (speech exported as an
# M4A file, as the program exports it) against ffmpeg's aac encoder, each against the reference
# program; bench/quenlo_run makes the input files. The two run in interleaved pairs: each pair runs both once (after one
# untimed run each), the first of the pair alternating, so a drift of the machine falls on both
# alike. Prints each side's median, and the median of the pairs' ratios ours / reference (below 1
# ours is faster) with their quartiles (the middle half of the pairs lies between them).
# Usage: bench/compare_processes.sh [build folder] [pairs] [pages of the books] [all|docs|stretch|aac]
# (aac: one and ten minutes of speech; the ten-minute pairs are a quarter as many, at least 3)
set -euo pipefail
build=${1:-build}
pairs=${2:-20}
pages=${3:-200}
what=${4:-all}
run=$build/bench/quenlo_run
stretch=$build/bench/quenlo_stretch
text=$build/bench/quenlo_text
encode=$build/bench/quenlo_encode
if [ "$what" = aac ]; then
  tools=("$run" "$encode") programs=(hyperfine ffmpeg)
else
  tools=("$run" "$stretch" "$text") programs=(hyperfine soundstretch catdoc pandoc pdftotext)
fi
for tool in "${tools[@]}"; do
  [ -x "$tool" ] || { echo "build the quenlo_run, quenlo_stretch, quenlo_text and quenlo_encode targets first" >&2; exit 1; }
done
for tool in "${programs[@]}"; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (bash scripts/setup)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[ "$what" = aac ] || "$run" books "$work" "$pages"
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
# Processor time (user and system) of the same runs.
cpu_ours, cpu_theirs = [], []
for k in range(pairs):
    r = json.load(open(f"{work}/pair{k}.json"))["results"]
    o, t = (r[0], r[1]) if k % 2 == 0 else (r[1], r[0])
    cpu_ours.append((o["user"] + o["system"]) * 1000)
    cpu_theirs.append((t["user"] + t["system"]) * 1000)
cpu = sorted(o / t for o, t in zip(cpu_ours, cpu_theirs) if t > 0)
c1, c2, c3 = statistics.quantiles(cpu, n=4, method="inclusive")
print(f"{'  processor time':<28} ours {statistics.median(cpu_ours):9.1f} ms   reference {statistics.median(cpu_theirs):9.1f} ms"
      f"   ratio {c2:.2f} ({c1:.2f}-{c3:.2f})")
PY
}

# AAC: the start of each tool with nothing to do, then one and ten minutes of 24 kHz speech made
# into 48 kHz mono AAC-LC at 96 kbit/s in an M4A file. As in the in-process pair, ffmpeg's aac
# encoder is given the values ours receives (the speech resampled to 48 kHz as our export does it,
# in a 48 kHz file), so both encode the same samples; beside that, the minute with ffmpeg
# resampling with its own resampler. Then the level above 12 kHz (where 24 kHz speech has
# nothing and only images of its band could be) of each side's minute, beside its whole level.
if [ "$what" = aac ]; then
  echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
  "$run" speech "$work/minute.wav" 1
  "$run" upsampled "$work/minute.wav" "$work/minute48.wav"
  "$run" upsampled "$work/speech.wav" "$work/speech48.wav"
  compare "start: encoding tool" "$encode noop" "ffmpeg -version"
  aac="-nostdin -loglevel error -y -c:a aac -b:a 96k"
  compare "aac 1 min" "$encode $work/minute.wav $work/ours.m4a" \
    "ffmpeg -i $work/minute48.wav $aac $work/theirs.m4a"
  compare "aac 1 min, ffmpeg resampling" "$encode $work/minute.wav $work/ours.m4a" \
    "ffmpeg -i $work/minute.wav $aac -ar 48000 $work/theirs.m4a"
  all=$pairs
  pairs=$(( all / 4 > 3 ? all / 4 : 3 ))
  compare "aac 10 min" "$encode $work/speech.wav $work/ours.m4a" \
    "ffmpeg -i $work/speech48.wav $aac $work/theirs.m4a"
  # Mean levels in dB: four 12 kHz high-passes (48 dB an octave) before the measure.
  level() {
    ffmpeg -nostdin -hide_banner -i "$1" -af "$2volumedetect" -f null - 2>&1 |
      awk '/mean_volume:/ {print $5}'
  }
  high="highpass=f=12000,highpass=f=12000,highpass=f=12000,highpass=f=12000,"
  "$encode" "$work/minute.wav" "$work/ours.m4a"
  ffmpeg -i "$work/minute.wav" $aac -ar 48000 "$work/theirs.m4a"
  for side in ours theirs; do
    echo "level above 12 kHz, $side (1 min): $(level "$work/$side.m4a" "$high") dB (whole: $(level "$work/$side.m4a" "") dB)"
  done
  echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
  exit 0
fi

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

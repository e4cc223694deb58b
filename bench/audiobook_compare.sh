#!/usr/bin/env bash
# A 20-page EPUB made into an M4B by our audiobook job against the shell pipeline doing the same
# work. Ours: bench/quenlo_audiobook, the real audiobook worker on the real speech engine with the
# ready-made voice Ava, the engine loaded and warmed up first as the program's start does; its
# figure is the job's time from start_job until the job is done (the whole process beside it).
# The pipeline: per chapter espeak-ng -w in Ava's espeak-ng voice (en+f3, pitch 58, 165 words a
# minute) and ffmpeg -ar 48000 -c:a aac -b:a 96k (our rate and bit rate), then ffprobe for the
# chapters' lengths and one ffmpeg mux of the chapters into an .m4b with chapter marks
# (ffmetadata), all on the chapter texts the job speaks (written by quenlo_audiobook chapters).
# The sides take turns, the first of each round alternating; the medians, the median of the
# rounds' ratios ours / pipeline with their quartiles (below 1 ours is faster), each side's
# processor time, and the job's resident size before it and its peak (reset when the job starts).
# BASE=PROGRAM runs another build's quenlo_audiobook in the same rounds, for its time and memory
# beside ours, and tells whether the two made the same M4B bytes. The load average is printed before and after.
# Goal: the job <= 0.45 x the pipeline at low load, its peak within 70 MiB of today's.
# Usage: bench/audiobook_compare.sh [BUILD_DIR] [ROUNDS] [PAGES]
set -euo pipefail
build=${1:-build}
rounds=${2:-5}
pages=${3:-20}
ours=$build/bench/quenlo_audiobook
run=$build/bench/quenlo_run
base=${BASE:-}
for tool in "$ours" "$run" ${base:+"$base"}; do
  [ -x "$tool" ] || { echo "build the $(basename "$tool") target first" >&2; exit 1; }
done
for tool in espeak-ng ffmpeg ffprobe python3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (bash scripts/setup)" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "/usr/bin/time is not installed (the time package)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$run" books "$work/books" "$pages"
epub=$work/books/book.epub
"$ours" chapters "$epub" "$work/texts"

# The pipeline as a shell script of its own, timed whole.
cat >"$work/pipeline.sh" <<'SH'
#!/usr/bin/env bash
set -euo pipefail
texts=$1 out=$2
mkdir -p "$out"
: >"$out/list.txt"
printf ';FFMETADATA1\ntitle=A Long River\ngenre=Audiobook\n' >"$out/meta.txt"
start=0
k=0
while IFS= read -r title; do
  text=$(printf '%s/text-%03d.txt' "$texts" "$k")
  espeak-ng -v en+f3 -p 58 -s 165 -w "$out/$k.wav" -f "$text"
  ffmpeg -v error -nostdin -y -i "$out/$k.wav" -ar 48000 -c:a aac -b:a 96k "$out/$k.m4a"
  rm "$out/$k.wav"
  ms=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$out/$k.m4a" |
    awk '{printf "%d", $1 * 1000}')
  printf '[CHAPTER]\nTIMEBASE=1/1000\nSTART=%d\nEND=%d\ntitle=%s\n' \
    "$start" $((start + ms)) "$title" >>"$out/meta.txt"
  start=$((start + ms))
  printf "file '%s'\n" "$out/$k.m4a" >>"$out/list.txt"
  k=$((k + 1))
done <"$texts/titles.txt"
ffmpeg -v error -nostdin -y -f concat -safe 0 -i "$out/list.txt" -i "$out/meta.txt" \
  -map 0:a -map_metadata 1 -map_chapters 1 -c copy "$out/book.m4b"
SH
chmod +x "$work/pipeline.sh"

# One run of a side: "wall_s cpu_s peak_kB" from /usr/bin/time, then the program's own lines.
ours_run() {  # PROGRAM NAME ROUND
  local dir=$work/$2-$3
  /usr/bin/time -o "$dir.time" -f "%e %U %S %M" "$1" make "$dir/data" "$epub" "$dir/out" \
    >"$dir.out"
  cat "$dir.time" "$dir.out" >"$work/$2.$3"
  ffprobe -v error -show_entries format=duration -of csv=p=0 "$dir/out/"*.m4b >>"$work/$2.$3"
  ffprobe -v error -show_chapters -of csv=p=0 "$dir/out/"*.m4b | wc -l >>"$work/$2.$3"
  [ "$3" = 0 ] && cp "$dir/out/"*.m4b "$work/$2.m4b"
  rm -rf "$dir"
}
pipeline_run() {  # ROUND
  local dir=$work/pipe-$1
  /usr/bin/time -o "$work/pipe.$1" -f "%e %U %S %M" "$work/pipeline.sh" "$work/texts" "$dir"
  ffprobe -v error -show_entries format=duration -of csv=p=0 "$dir/book.m4b" >>"$work/pipe.$1"
  ffprobe -v error -show_chapters -of csv=p=0 "$dir/book.m4b" | wc -l >>"$work/pipe.$1"
  rm -rf "$dir"
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((k = 0; k < rounds; k++)); do
  if ((k % 2 == 0)); then
    ours_run "$ours" ours "$k"
    [ -n "$base" ] && ours_run "$base" base "$k"
    pipeline_run "$k"
  else
    pipeline_run "$k"
    [ -n "$base" ] && ours_run "$base" base "$k"
    ours_run "$ours" ours "$k"
  fi
  echo "round $((k + 1)) of $rounds done, load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2
done
/usr/bin/python3 - "$work" "$rounds" "$pages" "${base:+base}" <<'PY'
import statistics, sys
work, rounds, pages, with_base = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4] == "base"

def ours(name, k):
    lines = open(f"{work}/{name}.{k}").read().split("\n")
    wall, user, sys_, peak = lines[0].split()
    d = dict(l.split(" ", 1) for l in lines[1:] if " " in l and not l[0].isdigit())
    return {"wall": float(wall) * 1000, "cpu": (float(user) + float(sys_)) * 1000,
            "job": float(d["job_ms"]), "job_cpu": float(d["job_cpu_ms"]),
            "before": float(d["rss_before_MiB"]), "peak": float(d["peak_rss_MiB"]),
            "secs": float(lines[-3]), "chapters": int(lines[-2])}

def pipe(k):
    lines = open(f"{work}/pipe.{k}").read().split("\n")
    wall, user, sys_, peak = lines[0].split()
    return {"wall": float(wall) * 1000, "cpu": (float(user) + float(sys_)) * 1000,
            "secs": float(lines[1]), "chapters": int(lines[2])}

o = [ours("ours", k) for k in range(rounds)]
p = [pipe(k) for k in range(rounds)]
b = [ours("base", k) for k in range(rounds)] if with_base else []
med = lambda xs: statistics.median(xs)

def quartiles(xs):
    if len(xs) < 2:
        return xs[0], xs[0], xs[0]
    q = statistics.quantiles(sorted(xs), n=4, method="inclusive")
    return q[0], q[1], q[2]

print(f"{pages}-page EPUB, {o[0]['chapters']} chapters: ours {o[0]['secs']:.0f} s of speech, "
      f"the pipeline {p[0]['secs']:.0f} s, {rounds} rounds")

def line(label, mine, theirs, name):
    r = [a / t for a, t in zip(mine, theirs)]
    q1, q2, q3 = quartiles(r)
    print(f"{label:<26} {med(mine) / 1000:7.2f} s   {name} {med(theirs) / 1000:7.2f} s   "
          f"ratio {q2:.3f} ({q1:.3f}-{q3:.3f})")

line("job, wall", [x["job"] for x in o], [x["wall"] for x in p], "pipeline")
line("job, processor", [x["job_cpu"] for x in o], [x["cpu"] for x in p], "pipeline")
line("whole process, wall", [x["wall"] for x in o], [x["wall"] for x in p], "pipeline")
# Per second of speech made, as the two sides' voices speak at slightly different paces.
line("job per speech second", [x["job"] / x["secs"] for x in o],
     [x["wall"] / x["secs"] for x in p], "pipeline")
print(f"job memory: resident {med([x['before'] for x in o]):.1f} MiB before the job, "
      f"peak {med([x['peak'] for x in o]):.1f} MiB during it")
if b:
    line("job, wall (BASE)", [x["job"] for x in b], [x["wall"] for x in p], "pipeline")
    line("ours against BASE, job wall", [x["job"] for x in o], [x["job"] for x in b], "BASE")
    print(f"BASE job memory: resident {med([x['before'] for x in b]):.1f} MiB before the job, "
          f"peak {med([x['peak'] for x in b]):.1f} MiB during it; ours - BASE "
          f"{med([x['peak'] for x in o]) - med([x['peak'] for x in b]):+.1f} MiB")
print("goal: job, wall ratio <= 0.45 at low load; peak within +70 MiB of today's")
PY
if [ -n "$base" ]; then
  if cmp -s "$work/ours.m4b" "$work/base.m4b"; then
    echo "the M4B of ours and of BASE: the same bytes"
  else
    echo "the M4B of ours and of BASE: they differ"
  fi
fi
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

#!/usr/bin/env bash
# The speech route of a running studio program against espeak-ng -w: one sentence as a WAV answer
# (curl POST /v1/audio/speech, the answer written to a file) beside espeak-ng writing the same
# sentence to a WAV file, then the same sentence as MP3 beside WAV, in interleaved pairs (the
# first of each pair alternating); the medians and the median of the pairs' ratios with their
# quartiles. The studio program runs hidden on a private Xvfb display with agents on, in a fresh
# data folder, on the build's speech models, with the null audio device; STUDIO=PROGRAM times
# another build's program the same way.
# Usage: bench/speech_route_compare.sh [BUILD_DIR] [PAIRS]
# The service's ports are fixed: run it in a network namespace of its own, as root:
#   unshare -n bash -c 'ip link set lo up && bench/speech_route_compare.sh build 30'
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
pairs=${2:-30}
studio=${STUDIO:-$build/studio}
[ -x "$studio" ] || { echo "build studio first (ninja -C $build studio)" >&2; exit 1; }
for tool in Xvfb curl espeak-ng python3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

data=$work/quenlo-data
mkdir -p "$data" "$work/home"
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
exec 3>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done

printf '{"active_voice": "preset-ava", "agents_enabled": true}\n' >"$data/settings.json"
env -u WAYLAND_DISPLAY -u XDG_RUNTIME_DIR DISPLAY=":$(tr -d '\n' <"$work/display")" \
  HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CACHE_HOME="$work/home/cache" \
  XDG_CONFIG_HOME="$work/home/config" QUENLO_AUDIO=null QUENLO_DATA="$data" \
  "$studio" --hidden >"$work/studio.log" 2>&1 &
pids+=($!)
for _ in $(seq 600); do
  if [ -s "$data/agent.json" ]; then
    port=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$data/agent.json")
    key=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["key"])' "$data/agent.json")
    (exec 4<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  fi
  sleep 0.1
done
[ -n "${port:-}" ] || { echo "studio's service did not start:" >&2; cat "$work/studio.log" >&2; exit 1; }

text="The build finished and every test passed, so the branch is ready for review."
speech() {
  curl -sf -o "$work/ours.$1" -H "Authorization: Bearer $key" -H "Content-Type: application/json" \
    -d "{\"input\": \"$text\", \"response_format\": \"$1\"}" "http://127.0.0.1:$port/v1/audio/speech"
}
# The engine loads after the service starts: wait until a request is answered, then warm both.
for _ in $(seq 600); do speech wav && break; sleep 0.5; done
speech wav && speech mp3 && espeak-ng -w "$work/theirs.wav" "$text"
timed() { local s; s=$(date +%s%N); "$@" >/dev/null; echo $(( ($(date +%s%N) - s) / 1000 )); }
: >"$work/wav" ; : >"$work/mp3"
for ((k = 0; k < pairs; k++)); do
  if ((k % 2 == 0)); then
    a=$(timed speech wav); b=$(timed espeak-ng -w "$work/theirs.wav" "$text")
    c=$(timed speech mp3); d=$(timed speech wav)
  else
    b=$(timed espeak-ng -w "$work/theirs.wav" "$text"); a=$(timed speech wav)
    d=$(timed speech wav); c=$(timed speech mp3)
  fi
  echo "$a $b" >>"$work/wav"
  echo "$c $d" >>"$work/mp3"
done
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors; $pairs pairs; $studio"
python3 - "$work" <<'PY'
import statistics, sys
work = sys.argv[1]
def show(name, label_a, label_b):
    rows = [tuple(map(int, l.split())) for l in open(f"{work}/{name}")]
    a = [r[0] / 1000 for r in rows]
    b = [r[1] / 1000 for r in rows]
    ratios = sorted(x / y for x, y in zip(a, b))
    q1, q2, q3 = statistics.quantiles(ratios, n=4, method="inclusive")
    print(f"{label_a} {statistics.median(a):7.1f} ms   {label_b} {statistics.median(b):7.1f} ms"
          f"   ratio {q2:.2f} ({q1:.2f}-{q3:.2f})")
show("wav", "speech route, wav", "espeak-ng -w")
show("mp3", "speech route, mp3", "speech route, wav")
PY

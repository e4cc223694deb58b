#!/usr/bin/env bash
# The desktop on the real program under a private Xvfb display and session bus, its sound played
# into a private PulseAudio server's null sink (bench/first_sound_monitor, which stamps the sound
# as it reaches the sink's monitor): how long the read shortcut takes from the key press
# (`xdotool key --delay 0 ctrl+alt+r`, the keys pressed and released at once) to the first sound
# of the reading of a selection in another window, against `xclip -o | espeak-ng` reading the same
# selection into the same sink, in interleaved pairs (the first of each pair alternating), with
# the clipboard checked after each of our reads to hold what it held before. Then `read_selection`
# alone in a process of its own (bench/desktop_selection_bench.cpp), beside `xdotool key ctrl+c`
# plus `xclip -o` on the same window, medians of RUNS each; and the CPU share of an idle studio
# over 30 s from /proc. Usage: bench/desktop_window.sh [BUILD_DIR] [RUNS]; STUDIO=PATH times another
# studio program (another build's) with this build's tools.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${2:-15}
studio=${STUDIO:-$build/studio}
window=$build/apps/studio/src/tests/selection_window
alone=$build/bench/desktop_selection_bench
monitor=$build/bench/first_sound_monitor
presser=$build/bench/press_keys
for f in "$studio" "$window" "$alone" "$monitor" "$presser"; do
  [ -x "$f" ] || { echo "no $f: build studio, selection_window, desktop_selection_bench, first_sound_monitor and press_keys" >&2; exit 1; }
done
for tool in espeak-ng xclip xdotool pulseaudio; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (bash scripts/setup)" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  exec 5>&- 6>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The sound server: the monitor runs while fd 5 holds its standard input open.
mkfifo "$work/keep"
"$monitor" <"$work/keep" >"$work/sound" 2>"$work/monitor.err" &
pids+=($!)
exec 5>"$work/keep"
for _ in $(seq 200); do grep -q '^server ' "$work/sound" 2>/dev/null && break; sleep 0.05; done
grep -q '^server ' "$work/sound" || { cat "$work/monitor.err" >&2; exit 1; }
export PULSE_SERVER=$(awk '/^server / {print $2; exit}' "$work/sound")

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
exec 3>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(tr -d '\n' <"$work/display")"
dbus-daemon --session --nofork --print-address=1 >"$work/bus" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/bus" ] && break; sleep 0.05; done
export DBUS_SESSION_BUS_ADDRESS=$(head -1 "$work/bus")
export HOME=$work XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache
export QUENLO_DATA=$work/quenlo NO_AT_BRIDGE=1 XDG_RUNTIME_DIR=
unset QUENLO_AUDIO
/usr/lib/notification-daemon/notification-daemon >/dev/null 2>&1 &
pids+=($!)
dbus-monitor "interface='org.freedesktop.Notifications',member='Notify'" >"$work/notices" 2>/dev/null &
pids+=($!)

"$studio" >"$work/studio.log" 2>&1 &
studio_pid=$!
pids+=($studio_pid)
for _ in $(seq 600); do [ -f "$QUENLO_DATA/agent.json" ] && break; sleep 0.05; done
text="a few words to read"
"$window" "$text" >"$work/window.log" &
pids+=($!)
xdotool search --sync --name '^selection$' windowfocus --sync
# The clipboard holds a text of its own, which each of our reads must give back.
held="held before the read"
printf "%s" "$held" | xclip -selection clipboard -i >/dev/null 2>&1

# The chord pressed by a presser already running, which prints the moment of each press.
mkfifo "$work/keys"
"$presser" <"$work/keys" >"$work/pressed" &
pids+=($!)
exec 6>"$work/keys"

now_us() { local t=$EPOCHREALTIME; echo "${t/./}"; }
count() { grep -c "^$1 " "$work/sound" || true; }
# Waits up to $2 s for the $1-th "sound" line; prints its loud stamp, or nothing.
sound_after() {
  local n=$1 tries=$(($2 * 100))
  while [ "$(count sound)" -lt "$n" ] && ((tries-- > 0)); do sleep 0.01; done
  awk -v n="$n" '/^sound / && ++k == n {print $3}' "$work/sound"
}
# Waits up to 10 s until the sound that came last has ended.
quiet() {
  local tries=1000
  while [ "$(count quiet)" -lt "$(count sound)" ] && ((tries-- > 0)); do sleep 0.01; done
}
# Presses the read shortcut; prints the moment of the press.
press() {
  local n=$(($(wc -l <"$work/pressed") + 1))
  echo ctrl+alt+r >&6
  while [ "$(wc -l <"$work/pressed")" -lt "$n" ]; do sleep 0.001; done
  sed -n "${n}p" "$work/pressed"
}
theirs_read() { xclip -o | espeak-ng; }

# The engine loads and a voice is chosen after the start: the first read that sounds ends the
# wait (a press before that shows a notice or nothing). It is timed, as the session's first.
first=""
for _ in $(seq 60); do
  n=$(($(count sound) + 1))
  start=$(press)
  at=$(sound_after "$n" 5)
  if [ -n "$at" ]; then first=$(((at - start) / 1000)); quiet; break; fi
done
[ -n "$first" ] || { echo "the read shortcut never sounded; the studio said:" >&2; tail "$work/studio.log" >&2; exit 1; }
n=$(($(count sound) + 1)); theirs_read; [ -n "$(sound_after "$n" 5)" ] || { echo "espeak-ng made no sound" >&2; exit 1; }
quiet

# $1: ours (the presser), xdotool (ours, pressed by a new xdotool process: its start counted) or
# theirs; appends the time from the press or the start to the first sound, in ms, to $work/$1.
one_run() {
  local n start at
  n=$(($(count sound) + 1))
  case $1 in
    ours) start=$(press) ;;
    xdotool) start=$(now_us); xdotool key --delay 0 ctrl+alt+r ;;
    theirs) start=$(now_us); theirs_read ;;
  esac
  at=$(sound_after "$n" 10)
  [ -n "$at" ] || { echo "$1: no sound" >&2; exit 1; }
  echo "$(((at - start) / 1000)).$(((at - start) % 1000 / 100))" >>"$work/$1"
  quiet
  sleep 0.3
  if [ "$1" != theirs ]; then
    [ "$(xclip -selection clipboard -o 2>/dev/null)" = "$held" ] && echo ok >>"$work/restored" || echo lost >>"$work/restored"
  fi
}
: >"$work/ours"; : >"$work/xdotool"; : >"$work/theirs"; : >"$work/restored"
for ((k = 0; k < runs; k++)); do
  if ((k % 2 == 0)); then one_run ours; one_run theirs; one_run xdotool
  else one_run xdotool; one_run theirs; one_run ours; fi
done
python3 - "$work" "$first" <<'PY'
import statistics, sys
work, first = sys.argv[1], sys.argv[2]
side = {k: [float(x) for x in open(f"{work}/{k}")] for k in ("ours", "xdotool", "theirs")}
def q(v):
    a, b, c = statistics.quantiles(v, n=4, method="inclusive")
    return f"{b:.1f} ({a:.1f}-{c:.1f})"
def ratio(k):
    r = [o / t for o, t in zip(side[k], side["theirs"])]
    a, b, c = statistics.quantiles(r, n=4, method="inclusive")
    return f"{b:.2f} ({a:.2f}-{c:.2f}, {len(r)} pairs)"
print("medians (quartiles), ms, to the first sound at the sink's monitor:")
print(f"  read shortcut, from the press:              {q(side['ours'])}   (the session's first: {first})")
print(f"  read shortcut, from starting xdotool:       {q(side['xdotool'])}")
print(f"  xclip -o | espeak-ng, from its start:       {q(side['theirs'])}")
print(f"ratio read shortcut / espeak-ng: {ratio('ours')}; goal <= 0.50")
print(f"  with xdotool's start in ours:  {ratio('xdotool')}")
PY
echo "clipboard given back after our reads: $(grep -c '^ok' "$work/restored" || true) of $((2 * runs))"

# read_selection alone, in a process of its own (its GTK loop on the main thread, the call on
# another), against the same window: no process start in the figure.
"$alone" "a few words to read" --benchmark_repetitions="$runs" >"$work/alone.txt" 2>&1 ||
  { cat "$work/alone.txt" >&2; exit 1; }
# What starting xdotool alone costs, in our figure above.
now_ms() { date +%s%3N; }
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
tool=()
for _ in $(seq "$runs"); do
  start=$(now_ms)
  xdotool key --delay 0 Shift_L
  tool+=($(( $(now_ms) - start )))
done
theirs=()
for _ in $(seq "$runs"); do
  start=$(now_ms)
  xdotool key ctrl+c
  xclip -selection clipboard -o >/dev/null
  theirs+=($(( $(now_ms) - start )))
done
echo "read_selection alone, in process, median ms: $(awk '/BM_ReadSelection.*_median/ {print $2}' "$work/alone.txt")"
echo "copy keys + clipboard read, in process, ms:  $(awk '/BM_CopyThenReadReference.*_median/ {print $2}' "$work/alone.txt")"
echo "xdotool key ctrl+c + xclip -o, median ms:    $(printf '%s\n' "${theirs[@]}" | median)"
echo "xdotool key Shift_L alone, median ms:        $(printf '%s\n' "${tool[@]}" | median)"

# Two figures for the studio process. Ticks: user and system time from /proc/PID/stat, which
# include threads that ended meanwhile, in 10 ms steps. Nanoseconds: the run time in
# /proc/PID/task/*/schedstat of the threads alive at both ends (a thread that started or ended in
# between is left out; the count says how many did). The web content and network processes are
# programs of their own and not counted; their share follows.
tick=$(getconf CLK_TCK)
ticks() { for p in "$@"; do awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0; done |
  awk '{t += $1} END {printf "%d", t}'; }
threads() { for t in /proc/$studio_pid/task/*; do echo "${t##*/} $(cut -d' ' -f1 "$t/schedstat")"; done |
  sort; }
web=$(pgrep -P "$studio_pid" | tr '\n' ' ')
sleep 5
threads >"$work/threads0"; c0=$(ticks "$studio_pid"); w0=$(ticks $web); t0=$(now_ms)
sleep 30
threads >"$work/threads1"; c1=$(ticks "$studio_pid"); w1=$(ticks $web); t1=$(now_ms)
ns=$(join "$work/threads0" "$work/threads1" | awk '{t += $3 - $2} END {printf "%d", t}')
changed=$(join -v1 -v2 "$work/threads0" "$work/threads1" | wc -l)
awk -v c=$((c1 - c0)) -v w=$((w1 - w0)) -v ns="$ns" -v ms=$((t1 - t0)) -v hz="$tick" -v changed="$changed" 'BEGIN {
  printf "idle studio CPU over %.1f s: %.3f%% of one core (ticks)\n", ms / 1000, 100 * c / hz * 1000 / ms
  printf "idle studio CPU over %.1f s: %.3f%% of one core (ns; %d threads came or went)\n", ms / 1000, 100 * ns / 1e6 / ms, changed
  printf "its web processes (not counted above): %.3f%% of one core (ticks)\n", 100 * w / hz * 1000 / ms }'

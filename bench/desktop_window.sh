#!/usr/bin/env bash
# The desktop on the real program under a private Xvfb display and session bus: how long the read
# shortcut takes to read a selection (press to the notice that follows the read, no voice set up),
# and `read_selection` alone in a process of its own (bench/desktop_selection_bench.cpp), beside
# `xdotool key ctrl+c` plus `xclip -o` on the same window, medians of RUNS each; and the CPU share
# of an idle studio over 30 s from /proc. Usage: bench/desktop_window.sh [BUILD_DIR] [RUNS]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${2:-10}
studio=$build/studio
window=$build/apps/studio/src/tests/selection_window
alone=$build/bench/desktop_selection_bench
for f in "$studio" "$window" "$alone"; do
  [ -x "$f" ] || { echo "no $f: build studio, selection_window and desktop_selection_bench" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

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
export HOME=$work XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache QUENLO_AUDIO=null
export QUENLO_DATA=$work/quenlo NO_AT_BRIDGE=1 XDG_RUNTIME_DIR=
/usr/lib/notification-daemon/notification-daemon >/dev/null 2>&1 &
pids+=($!)
dbus-monitor "interface='org.freedesktop.Notifications',member='Notify'" >"$work/monitor" 2>/dev/null &
pids+=($!)

"$studio" >"$work/studio.log" 2>&1 &
studio_pid=$!
pids+=($studio_pid)
for _ in $(seq 600); do [ -f "$QUENLO_DATA/agent.json" ] && break; sleep 0.05; done
sleep 3
"$window" "a few words to read" >"$work/window.log" &
pids+=($!)
xdotool search --sync --name '^selection$' windowfocus --sync

now_ms() { date +%s%3N; }
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

ours=()
for _ in $(seq "$runs"); do
  before=$(grep -c "member=Notify" "$work/monitor" || true)
  start=$(now_ms)
  xdotool key ctrl+alt+r
  while [ "$(grep -c "member=Notify" "$work/monitor" || true)" -le "$before" ]; do sleep 0.002; done
  ours+=($(( $(now_ms) - start )))
  sleep 0.3
done
# read_selection alone, in a process of its own (its GTK loop on the main thread, the call on
# another), against the same window: no process start in the figure.
"$alone" "a few words to read" --benchmark_repetitions="$runs" >"$work/alone.txt" 2>&1 ||
  { cat "$work/alone.txt" >&2; exit 1; }
# What starting xdotool alone costs, in both figures above.
tool=()
for _ in $(seq "$runs"); do
  start=$(now_ms)
  xdotool key Shift_L
  tool+=($(( $(now_ms) - start )))
done
theirs=()
for _ in $(seq "$runs"); do
  start=$(now_ms)
  xdotool key ctrl+c
  xclip -selection clipboard -o >/dev/null
  theirs+=($(( $(now_ms) - start )))
done
echo "read_selection (press to notice), median ms: $(printf '%s\n' "${ours[@]}" | median)"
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

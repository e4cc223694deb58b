#!/usr/bin/env bash
# The speech service's resident memory in a running studio program after three bursts of 200
# speech requests whose clients vanish, and a while after the last (bench/service_memory.cpp).
# The studio program runs hidden on a private Xvfb display with agents on, in a fresh data folder,
# on the build's speech models, with the null audio device.
# Usage: bench/service_memory.sh [BUILD_DIR] [SECONDS_AFTER]
# The service's ports are fixed: run it in a network namespace of its own, as root:
#   unshare -n bash -c 'ip link set lo up && bench/service_memory.sh build 60'
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
after=${2:-60}
studio=${STUDIO:-$build/studio}
client=$build/bench/service_memory
[ -x "$studio" ] || { echo "build studio first (ninja -C $build studio)" >&2; exit 1; }
[ -x "$client" ] || { echo "build the client first (ninja -C $build service_memory)" >&2; exit 1; }
command -v Xvfb >/dev/null || { echo "Xvfb is not installed" >&2; exit 1; }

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

# A voice active (so the window stays hidden) and agents on.
printf '{"active_voice": "preset-ava", "agents_enabled": true}\n' >"$data/settings.json"
env -u WAYLAND_DISPLAY -u XDG_RUNTIME_DIR DISPLAY=":$(tr -d '\n' <"$work/display")" \
  HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CACHE_HOME="$work/home/cache" \
  XDG_CONFIG_HOME="$work/home/config" QUENLO_AUDIO=null QUENLO_DATA="$data" \
  "$studio" --hidden >"$work/studio.log" 2>&1 &
studio_pid=$!
pids+=($studio_pid)

# agent.json appears once studio's setup is done; the service listens from then on.
for _ in $(seq 600); do
  if [ -s "$data/agent.json" ]; then
    port=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$data/agent.json")
    key=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["key"])' "$data/agent.json")
    (exec 4<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  fi
  sleep 0.1
done
[ -n "${port:-}" ] || { echo "studio's service did not start:" >&2; cat "$work/studio.log" >&2; exit 1; }
echo "studio pid $studio_pid, service on port $port; load average $(cut -d' ' -f1 /proc/loadavg) on $(nproc) processors"
status=0
"$client" "$port" "$key" "$studio_pid" "$after" || status=$?
[ -n "${SMAPS_COPY:-}" ] && cp "/proc/$studio_pid/smaps" "$SMAPS_COPY"
exit $status

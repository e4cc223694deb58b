#!/usr/bin/env bash
# The packaged front end in the studio window beside MiniBrowser loading the same pages (a copy of
# ui/ with its fonts, from files), both started and driven through WebKitWebDriver on a private Xvfb
# display: start to the page's first reads answered (the body's data-ready mark), medians over RUNS;
# then the memory (PSS from /proc/PID/smaps_rollup) of the idle studio with its web processes.
# Usage: bench/frontend_window.sh [BUILD_DIR] [RUNS]
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
runs=${2:-5}
studio=$build/studio
minibrowser=/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser
[ -x "$studio" ] || { echo "no $studio: build the studio target" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The same files the program packages, under the same paths.
mkdir -p "$work/ui/fonts"
cp -r "$src/ui/." "$work/ui/"
fonts=$src/third_party
cp "$fonts/fontsource-inter/files/inter-latin-400-normal.woff2" "$work/ui/fonts/inter.woff2"
cp "$fonts/fontsource-instrument-serif/files/instrument-serif-latin-400-normal.woff2" "$work/ui/fonts/instrument-serif.woff2"
cp "$fonts/fontsource-instrument-serif/files/instrument-serif-latin-400-italic.woff2" "$work/ui/fonts/instrument-serif-italic.woff2"
cp "$fonts/fontsource-jetbrains-mono/files/jetbrains-mono-latin-400-normal.woff2" "$work/ui/fonts/jetbrains-mono.woff2"

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
exec 3>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(tr -d '\n' <"$work/display")"
export HOME=$work XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache XDG_CONFIG_HOME=$work/config QUENLO_AUDIO=null
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
WebKitWebDriver --port="$port" >"$work/driver.log" 2>&1 &
pids+=($!)
driver=$!

/usr/bin/python3 - "$port" "$studio" "$minibrowser" "$runs" "$work/ui/index.html" "$driver" <<'PY'
import json, os, statistics, sys, time, urllib.request

port, studio, minibrowser, runs, page, driver = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5], int(sys.argv[6])
base = f"http://127.0.0.1:{port}"

def call(method, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(base + path, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=120) as r:
            return json.load(r)["value"]
    except urllib.error.HTTPError as e:
        return json.load(e)["value"]

for _ in range(100):
    try:
        call("GET", "/status"); break
    except Exception:
        time.sleep(0.05)

def session(binary):
    caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions":
            {"binary": binary, "args": ["--automation"]}}}}
    return call("POST", "/session", caps)["sessionId"]

def ready(sid):
    return call("POST", f"/session/{sid}/execute/sync",
                {"script": "return document.readyState === 'complete' && !!document.body && document.body.dataset.ready === 'true';",
                 "args": []}) is True

def until_ready(sid, t0):
    while not ready(sid):
        if time.perf_counter() - t0 > 60: sys.exit("the page never became ready")
        time.sleep(0.005)
    return time.perf_counter() - t0

def studio_start():
    t0 = time.perf_counter()
    sid = session(studio)
    return sid, until_ready(sid, t0)

def minibrowser_start(measure):
    t0 = time.perf_counter()
    sid = session(minibrowser)
    call("POST", f"/session/{sid}/url", {"url": "file://" + page})
    took = until_ready(sid, t0)
    if measure:
        time.sleep(5)
        memory["MiniBrowser"] = measure_tree()
    call("DELETE", f"/session/{sid}")
    return took

def tree(root):
    kids = {}
    for p in os.listdir("/proc"):
        if not p.isdigit(): continue
        try:
            ppid = int(open(f"/proc/{p}/stat").read().rsplit(")", 1)[1].split()[1])
        except Exception:
            continue
        kids.setdefault(ppid, []).append(int(p))
    out, todo = [], [root]
    while todo:
        p = todo.pop()
        out.append(p)
        todo += kids.get(p, [])
    return out

def pss_kib(pid):
    try:
        for line in open(f"/proc/{pid}/smaps_rollup"):
            if line.startswith("Pss:"): return int(line.split()[1])
    except Exception:
        pass
    return 0

def name(pid):
    try: return open(f"/proc/{pid}/comm").read().strip()
    except Exception: return "?"

def measure_tree():
    parts = {}
    for p in tree(driver):
        if p != driver: parts[name(p)] = parts.get(name(p), 0) + pss_kib(p)
    return parts

memory = {}
ours, theirs = [], []
for i in range(runs):
    sid, took = studio_start()
    ours.append(took)
    if i == runs - 1:
        time.sleep(5)  # idle: the engine has started and the page has settled
        memory["studio"] = measure_tree()
    call("DELETE", f"/session/{sid}")
    if os.path.exists(minibrowser):
        theirs.append(minibrowser_start(i == runs - 1))

med = statistics.median
print(f"studio start to the front end's first reads answered: median {med(ours)*1000:.0f} ms over {runs} runs")
if theirs:
    print(f"MiniBrowser start and load of the same pages:        median {med(theirs)*1000:.0f} ms over {runs} runs")
    print(f"ratio: {med(ours)/med(theirs):.2f} (goal at most 1.20)")
for who, parts in memory.items():
    print(f"idle {who} with its web processes: {sum(parts.values())/1024:.0f} MiB PSS: " +
          ", ".join(f"{k} {v/1024:.0f}" for k, v in sorted(parts.items())))
print("goal: studio under 250 MB")
PY

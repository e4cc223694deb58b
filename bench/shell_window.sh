#!/usr/bin/env bash
# Start to first answered command of the studio window beside MiniBrowser's load of a page, both
# driven through WebKitWebDriver on a private Xvfb display, and the median round trip of a bridge
# call. Usage: bench/shell_window.sh [BUILD_DIR] [RUNS]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${2:-5}
studio=$build/studio
minibrowser=/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser
[ -x "$studio" ] || { echo "no $studio: build the studio target" >&2; exit 1; }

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
export HOME=$work XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache QUENLO_AUDIO=null
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
WebKitWebDriver --port="$port" >"$work/driver.log" 2>&1 &
pids+=($!)

echo "<!doctype html><title>x</title><p>hello</p>" >"$work/page.html"

/usr/bin/python3 - "$port" "$studio" "$minibrowser" "$runs" "$work/page.html" <<'PY'
import json, statistics, sys, time, urllib.request, os

port, studio, minibrowser, runs, page = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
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

def script(sid, body):
    s = ("const done = arguments[arguments.length - 1];"
         "(async () => {" + body + "})().then(done, (e) => done({thrown: String(e)}));")
    return call("POST", f"/session/{sid}/execute/async", {"script": s, "args": []})

def studio_first_invoke():
    t0 = time.perf_counter()
    sid = session(studio)
    while True:
        v = script(sid, "if (!window.__QUENLO__) return null;"
                        "return await window.__QUENLO__.invoke('plugin:app|version');")
        if v == "1.2.0": break
        time.sleep(0.005)
    took = time.perf_counter() - t0
    return sid, took

def minibrowser_load():
    t0 = time.perf_counter()
    sid = session(minibrowser)
    call("POST", f"/session/{sid}/url", {"url": "file://" + page})
    while script(sid, "return document.readyState === 'complete' && !!document.querySelector('p');") is not True:
        time.sleep(0.005)
    took = time.perf_counter() - t0
    call("DELETE", f"/session/{sid}")
    return took

ours, theirs, pings = [], [], []
for i in range(runs):
    sid, took = studio_first_invoke()
    ours.append(took)
    if i == 0:
        # The page's clock is coarse (1 ms), so each sample is the mean of a batch of 20 calls.
        v = script(sid, "const q = window.__QUENLO__, out = [];"
                        "for (let b = 0; b < 60; b++) { const t = performance.now();"
                        " for (let i = 0; i < 20; i++) await q.invoke('plugin:app|version');"
                        " out.push((performance.now() - t) / 20); }"
                        "return out;")
        pings = v[10:]
    call("DELETE", f"/session/{sid}")
    if os.path.exists(minibrowser):
        theirs.append(minibrowser_load())

med = statistics.median
print(f"studio start to first answered invoke: median {med(ours)*1000:.0f} ms over {runs} runs")
if theirs:
    print(f"MiniBrowser start and load of a page:  median {med(theirs)*1000:.0f} ms over {runs} runs")
    print(f"ratio: {med(ours)/med(theirs):.2f}")
print(f"bridge ping (plugin:app|version) median {med(pings):.3f} ms, p90 "
      f"{sorted(pings)[int(len(pings)*0.9)]:.3f} ms over {len(pings)} batches of 20 calls")
PY

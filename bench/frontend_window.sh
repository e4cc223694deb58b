#!/usr/bin/env bash
# The packaged front end in the studio window beside MiniBrowser loading the same pages (a copy of
# ui/ with its fonts, from files), both started and driven through WebKitWebDriver on a private Xvfb
# display: start to the page's first reads answered (the body's data-ready mark); then the memory
# of each idle program with its web processes. studio's web process paints on the CPU, so
# MiniBrowser is started painting on the CPU too: both on the same paint path. Each of RUNS rounds
# starts both, the first alternating, and gives one pair; the headline is the median of the pairs'
# ratios (studio / MiniBrowser) with their quartiles, and the load of the machine is printed beside.
# Memory: summed RSS counts the libraries every process maps once per process; summed PSS divides
# shared pages among all their users, other programs on the machine included, so it shrinks while
# anything else runs WebKit. The fair figure is the tree's distinct resident pages (each physical
# page once, read from /proc/PID/pagemap, which needs root), split into anonymous memory and file
# pages (library code and data that other programs may share).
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

# MiniBrowser painting on the CPU; exec keeps the process the driver started.
printf '#!/bin/sh\nWEBKIT_SKIA_ENABLE_CPU_RENDERING=1 exec %s "$@"\n' "$minibrowser" >"$work/minibrowser-cpu"
chmod +x "$work/minibrowser-cpu"

/usr/bin/python3 - "$port" "$studio" "$minibrowser" "$runs" "$work/ui/index.html" "$driver" "$work/minibrowser-cpu" <<'PY'
import json, os, statistics, struct, sys, time, urllib.request
import numpy

port, studio, minibrowser, runs, page, driver, minibrowser_cpu = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5], int(sys.argv[6]), sys.argv[7]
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

def minibrowser_start(binary, label, measure):
    t0 = time.perf_counter()
    sid = session(binary)
    call("POST", f"/session/{sid}/url", {"url": "file://" + page})
    took = until_ready(sid, t0)
    if measure:
        time.sleep(5)
        memory[label] = measure_tree()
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

def rollup(pid):
    out = {}
    for line in open(f"/proc/{pid}/smaps_rollup"):
        f = line.split()
        if len(f) == 3 and f[2] == "kB": out[f[0].rstrip(":")] = int(f[1])
    return out

# The physical frames a process has resident (from its pagemap; zero without root).
def frames(pid, seen):
    regions, current = [], None
    for line in open(f"/proc/{pid}/smaps"):
        f = line.split()
        if "-" in f[0] and not f[0].endswith(":"):
            current = tuple(int(x, 16) for x in f[0].split("-"))
        elif f[0] == "Rss:" and int(f[1]) > 0:
            regions.append(current)
    with open(f"/proc/{pid}/pagemap", "rb") as pm:
        for lo, hi in regions:
            pm.seek(lo // 4096 * 8)
            entries = numpy.frombuffer(pm.read((hi - lo) // 4096 * 8), dtype=numpy.uint64)
            present = entries[(entries >> numpy.uint64(63)) == 1] & numpy.uint64((1 << 55) - 1)
            seen.update(int(x) for x in present[present != 0])

# Frames that are anonymous memory (kernel page flag ANON) rather than pages of a file.
def anonymous(seen):
    count = 0
    with open("/proc/kpageflags", "rb") as flags:
        for pfn in seen:
            flags.seek(pfn * 8)
            count += (struct.unpack("<Q", flags.read(8))[0] >> 12) & 1
    return count

def measure_tree():
    procs, seen = [], set()
    for p in tree(driver):
        if p == driver: continue
        try:
            r = rollup(p)
            frames(p, seen)
            procs.append((open(f"/proc/{p}/comm").read().strip(), r["Rss"], r["Pss"],
                          r.get("Private_Clean", 0) + r.get("Private_Dirty", 0)))
        except Exception:
            continue
    try:
        anon = anonymous(seen) * 4
    except Exception:
        anon = None
    return procs, len(seen) * 4, anon

def quantile(v, q):
    v = sorted(v)
    at = q * (len(v) - 1)
    lo = int(at)
    hi = min(lo + 1, len(v) - 1)
    return v[lo] + (at - lo) * (v[hi] - v[lo])

def studio_round(measure):
    sid, took = studio_start()
    if measure:
        time.sleep(5)  # idle: the engine has started and the page has settled
        memory["studio"] = measure_tree()
    call("DELETE", f"/session/{sid}")
    return took

if not os.path.exists(minibrowser):
    sys.exit(f"no {minibrowser}: install the webkit2gtk MiniBrowser")
label = "MiniBrowser painting on the CPU"
memory = {}
ours, theirs = [], []
load_before = os.getloadavg()
for i in range(runs):
    last = i == runs - 1
    if i % 2 == 0:
        ours.append(studio_round(last))
        theirs.append(minibrowser_start(minibrowser_cpu, label, last))
    else:
        theirs.append(minibrowser_start(minibrowser_cpu, label, last))
        ours.append(studio_round(last))
load_after = os.getloadavg()

med = statistics.median
ratios = [a / b for a, b in zip(ours, theirs)]
mib = lambda kib: kib / 1024
print(f"load average (1 min) {load_before[0]:.1f} before, {load_after[0]:.1f} after, on {os.cpu_count()} processors")
print(f"studio start to the front end's first reads answered: median {med(ours)*1000:.0f} ms over {runs} runs")
print(f"{label}, start and load of the same pages: median {med(theirs)*1000:.0f} ms over {runs} runs")
print(f"ratio studio / MiniBrowser, both painting on the CPU: median of {len(ratios)} pairs "
      f"{quantile(ratios, 0.5):.2f} (quartiles {quantile(ratios, 0.25):.2f} to {quantile(ratios, 0.75):.2f}; "
      f"range {min(ratios):.2f} to {max(ratios):.2f}); goal at most 1.00")
for who, (procs, distinct, anon) in memory.items():
    print(f"idle {who} with its web processes:")
    for comm, rss, pss, uss in procs:
        print(f"  {comm:18s} RSS {mib(rss):6.1f}  PSS {mib(pss):6.1f}  private {mib(uss):6.1f} MiB")
    print(f"  summed: RSS {mib(sum(p[1] for p in procs)):.0f}, PSS {mib(sum(p[2] for p in procs)):.0f}, private {mib(sum(p[3] for p in procs)):.0f} MiB")
    if distinct:
        split = f" ({mib(anon):.0f} anonymous, {mib(distinct - anon):.0f} pages of files)" if anon is not None else ""
        print(f"  distinct resident pages: {mib(distinct):.0f} MiB{split}")
    else:
        print("  distinct resident pages: unknown (reading /proc/PID/pagemap needs root)")
# The memory goal is the reference's own: studio idle in no more memory than MiniBrowser idle on
# the same pages. Distinct resident pages when they could be read, summed PSS otherwise.
distinct_known = all(memory[who][1] for who in ("studio", label))
measure = "distinct resident pages" if distinct_known else "summed PSS"
footprint = lambda who: memory[who][1] if distinct_known else sum(p[2] for p in memory[who][0])
ours_kib, theirs_kib = footprint("studio"), footprint(label)
print(f"memory studio / MiniBrowser ({measure}): {mib(ours_kib):.0f} / {mib(theirs_kib):.0f} MiB = "
      f"{ours_kib / theirs_kib:.2f}; goal at most 1.00")
PY

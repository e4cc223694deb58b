#!/usr/bin/env bash
# A PDF opened in the studio window beside pdftotext, in one run: the page opens the book as the
# document button does (its text sent ahead in pieces while the PDF is read, then the stored text
# put together from them and the answer) and puts the text in the text box, timed in the page
# (performance.now(), from the call to the text in the box); beside it the same opening with the
# whole text in one answer (open_document without a stream), as it was; pdftotext writing the
# same book's text to a pipe, and our PDF helper (quenlo-pdftext) alone, each timed as a whole
# process. Books of 200 and 2,000 pages (bench/quenlo_run books); each of RUNS rounds times the
# sides, the order turning, and gives one ratio each; the figures are the medians of the rounds'
# ratios to pdftotext with their quartiles, and each side's median time. Beside them, the page
# opening the same document again from the library (library_open: the stored text read back,
# handed over and laid out, no reading of the PDF), which tells the part of the window's time
# that is not the document reader's. The studio window is started and driven through
# WebKitWebDriver on a private Xvfb display. After the first opening the box is given the text it
# already holds, which WebKit takes without laying it out again: the figures leave out the layout
# of a new text in the box, which costs several times pdftotext's time by itself (WebKit lays out
# a text area's whole text again on every change, so it cannot be done in pieces either).
# Usage: bench/docread_window.sh [BUILD_DIR] [RUNS]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${2:-7}
studio=$build/studio
books=$build/bench/quenlo_run
helper=$build/bench/quenlo-pdftext
for f in "$studio" "$books" "$helper"; do
  [ -x "$f" ] || { echo "no $f: build studio, quenlo_run and quenlo-pdftext" >&2; exit 1; }
done
command -v pdftotext >/dev/null || { echo "pdftotext is not installed (apt-get install poppler-utils)" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

for pages in 200 2000; do "$books" books "$work/books-$pages" "$pages"; done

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

/usr/bin/python3 - "$port" "$studio" "$helper" "$runs" "$work" <<'PY'
import json, os, statistics, subprocess, sys, time, urllib.request

port, studio, helper, runs, work = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
base = f"http://127.0.0.1:{port}"

def call(method, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(base + path, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=300) as r:
            return json.load(r)["value"]
    except urllib.error.HTTPError as e:
        return json.load(e)["value"]

for _ in range(100):
    try:
        call("GET", "/status"); break
    except Exception:
        time.sleep(0.05)

caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions":
        {"binary": studio, "args": ["--automation"]}}}}
sid = call("POST", "/session", caps)["sessionId"]
t0 = time.perf_counter()
while call("POST", f"/session/{sid}/execute/sync",
           {"script": "return document.readyState === 'complete' && !!document.body && "
                      "document.body.dataset.ready === 'true';", "args": []}) is not True:
    if time.perf_counter() - t0 > 60: sys.exit("the page never became ready")
    time.sleep(0.01)
call("POST", f"/session/{sid}/execute/sync",
     {"script": "document.getElementById('text').value = ''; return true;", "args": []})

# The page opens the document and lays its text out; what it measured, in milliseconds. A document
# is opened as the document button opens it (its text sent ahead in pieces while it is read).
OPEN = """
const [command, args, done] = arguments;
const t0 = performance.now();
const read = window.Quenlo.screens.read;
(command === 'open_document' && !args.whole ? read.fetchDocument(args.path)
  : window.Quenlo.bridge.invoke(command, {...args, whole: undefined})).then((opened) => {
  const box = document.getElementById('text');
  box.value = opened.text;
  void box.scrollHeight;
  done({ms: performance.now() - t0, id: opened.doc.id});
}, (e) => done({error: String(e)}));
"""

def page(command, args):
    r = call("POST", f"/session/{sid}/execute/async", {"script": OPEN, "args": [command, args]})
    if not isinstance(r, dict) or "ms" not in r: sys.exit(f"{command} failed: {r}")
    return r

def window(pdf, whole=False): return page("open_document", {"path": pdf, "whole": whole})["ms"]

def process(argv):
    t = time.perf_counter()
    subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True)
    return (time.perf_counter() - t) * 1000

def quartiles(v):
    q = statistics.quantiles(v, n=4) if len(v) > 1 else [v[0]] * 3
    return f"{statistics.median(v):.2f} ({q[0]:.2f}-{q[2]:.2f})"

print(f"load before: {os.getloadavg()[0]:.1f}")
for pages in (200, 2000):
    pdf = f"{work}/books-{pages}/book.pdf"
    doc = page("open_document", {"path": pdf})["id"]  # the first opening adds it to the library
    sides = {"window": lambda: window(pdf),
             "whole": lambda: window(pdf, True),
             "library": lambda: page("library_open", {"id": doc})["ms"],
             "pdftotext": lambda: process(["pdftotext", "-enc", "UTF-8", pdf, "-"]),
             "helper": lambda: process([helper, pdf])}
    names = list(sides)
    times = {n: [] for n in names}
    for i in range(runs):
        order = names[i % len(names):] + names[:i % len(names)]
        for n in order: times[n].append(sides[n]())
    ratio = lambda n: [a / b for a, b in zip(times[n], times["pdftotext"])]
    print(f"{pages:>4} pages: window {statistics.median(times['window']):.1f} ms, pdftotext "
          f"{statistics.median(times['pdftotext']):.1f} ms, helper {statistics.median(times['helper']):.1f} ms, "
          f"from the library {statistics.median(times['library']):.1f} ms, "
          f"in one answer {statistics.median(times['whole']):.1f} ms; "
          f"window / pdftotext = {quartiles(ratio('window'))} (goal <= 1.1), in one answer / "
          f"pdftotext = {quartiles(ratio('whole'))}, helper / pdftotext = "
          f"{quartiles(ratio('helper'))} ({runs} rounds)")
print(f"load after: {os.getloadavg()[0]:.1f}")
call("DELETE", f"/session/{sid}")
PY

#!/usr/bin/env bash
# The studio window with long lists beside the same window with empty ones: a data folder holding
# ENTRIES history entries and DOCS library documents (bench/seed_lists, the stores' own formats)
# against an empty data folder, both driven through WebKitWebDriver on a private Xvfb display, the
# two programs started in turn, RUNS times each. Per run, in the page (event time stamps to the
# frame painted after the answer):
#   first     a click on the History tab until its first rows are drawn on the shown screen (with
#             empty lists: until the empty list is in);
#   history   a click on the History tab until its rows are drawn (list_history and history_usage
#             answered);
#   stall     the longest the page's main thread stayed busy while it opened History (a 5 ms timer
#             chain's worst lateness): input waits at most this long;
#   type      a key typed into a field of the History screen until the frame that shows it, both
#             taken in the page;
#   scroll    a jump to the end of the list until the frame that shows its last row;
#   library   a click on the Library tab until its rows are drawn;
#   busy      a key sent while History reloads its lists, from just before it is sent (so one
#             WebDriver call counts) until the frame after it;
#   h.*       the parts of `history`: h.answer until the last answer of the list's rows, h.calls
#             the time inside those calls (the command, the bridge, the parse), h.parse the long
#             answers' JSON.parse alone, h.mb the megabytes parsed, h.after from the last answer
#             until the rows and the usage are drawn; l.answer and l.parse the same of `library`.
# Medians with the quartiles across runs; the ratio of the long lists' median to the empty one's.
# Usage: bench/frontend_lists.sh [BUILD_DIR] [RUNS] [ENTRIES] [DOCS]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${2:-7}
entries=${3:-10000}
docs=${4:-1000}
studio=$build/studio
seed=$build/bench/seed_lists
[ -x "$studio" ] && [ -x "$seed" ] || { echo "build the studio and seed_lists targets" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/empty/data/app.quenlo.studio" "$work/full/data/app.quenlo.studio"
"$seed" "$work/empty/data/app.quenlo.studio" 0 0
"$seed" "$work/full/data/app.quenlo.studio" "$entries" "$docs"

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
exec 3>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(tr -d '\n' <"$work/display")" QUENLO_AUDIO=null
unset WAYLAND_DISPLAY
ports=()
for home in empty full; do
  port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  HOME=$work/$home XDG_DATA_HOME=$work/$home/data XDG_CACHE_HOME=$work/$home/cache \
    XDG_CONFIG_HOME=$work/$home/config WebKitWebDriver --port="$port" >"$work/$home.log" 2>&1 &
  pids+=($!)
  ports+=("$port")
done

/usr/bin/python3 - "$studio" "$runs" "$entries" "$docs" "${ports[@]}" <<'PY'
import json, statistics, sys, time, urllib.request

studio, runs, entries, docs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
ports = {"empty": sys.argv[5], "full": sys.argv[6]}
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"

def call(port, method, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=120) as r:
            return json.load(r)["value"]
    except urllib.error.HTTPError as e:
        return json.load(e)["value"]

for port in ports.values():
    for _ in range(100):
        try:
            call(port, "GET", "/status"); break
        except Exception:
            time.sleep(0.05)

def script(port, sid, body, *args):
    wrapped = ("const done = arguments[arguments.length - 1];"
               "(async (...args) => {" + body + "})(...Array.from(arguments).slice(0, -1)).then(done, (e) => done({thrown: String(e)}));")
    return call(port, "POST", f"/session/{sid}/execute/async", {"script": wrapped, "args": list(args)})

def element(port, sid, css):
    return call(port, "POST", f"/session/{sid}/element", {"using": "css selector", "value": css})[ELEMENT]

def click(port, sid, css):
    call(port, "POST", f"/session/{sid}/element/{element(port, sid, css)}/click", {})

# Installed once per session: the time stamp of the next input event, the frame after a condition
# holds, and the timer chain that finds the longest stall.
PROBES = r"""
window.probe = {
  input: null,
  painted: null,
  // The time stamp of the next `type` event, and the frame after the one that follows it: taken
  // in the page, so no WebDriver round trip counts.
  listen(type) {
    this.input = this.painted = null;
    addEventListener(type, (ev) => {
      this.input = ev.timeStamp;
      requestAnimationFrame(() => requestAnimationFrame(() => { this.painted = performance.now(); }));
    }, {capture: true, once: true});
  },
  async until(ok) {
    for (;;) {
      await new Promise((r) => requestAnimationFrame(r));
      if (ok()) { await new Promise((r) => requestAnimationFrame(r)); return performance.now(); }
    }
  },
  // The parts of a screen's opening: every command call (from the ask until its answer is
  // parsed) and every long answer's JSON.parse, in page time.
  calls: [], parses: [],
  trace() {
    this.calls = []; this.parses = [];
    if (this.traced) return;
    this.traced = true;
    const invoke = window.__QUENLO__.invoke, parse = JSON.parse;
    window.__QUENLO__.invoke = async (cmd, args) => {
      const t0 = performance.now();
      try { return await invoke(cmd, args); } finally { this.calls.push({cmd, t0, t1: performance.now()}); }
    };
    JSON.parse = (text, reviver) => {
      if (typeof text !== 'string' || text.length < 10000) return parse(text, reviver);
      const t0 = performance.now();
      try { return parse(text, reviver); } finally { this.parses.push({n: text.length, t0, t1: performance.now()}); }
    };
  },
  // From `since`: the last answer of the commands `cmd`, the time in their calls, every long
  // JSON.parse, and the characters parsed.
  parts(cmd, since) {
    const calls = this.calls.filter((c) => cmd.includes(c.cmd) && c.t0 >= since);
    const parses = this.parses.filter((p) => p.t0 >= since);
    return {last: calls.length ? Math.max(...calls.map((c) => c.t1)) - since : 0,
            calls: calls.reduce((s, c) => s + c.t1 - c.t0, 0), n: calls.length,
            parse: parses.reduce((s, p) => s + p.t1 - p.t0, 0),
            chars: parses.reduce((s, p) => s + p.n, 0)};
  },
  stalls() {
    let worst = 0, last = performance.now(), on = true;
    const tick = () => { const now = performance.now(); worst = Math.max(worst, now - last - 5); last = now; if (on) setTimeout(tick, 5); };
    setTimeout(tick, 5);
    return () => { on = false; return worst; };
  },
};
"""

def run_once(kind):
    port = ports[kind]
    caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": studio, "args": ["--automation"]}}}}
    sid = call(port, "POST", "/session", caps)["sessionId"]
    call(port, "POST", f"/session/{sid}/timeouts", {"script": 120000})
    try:
        t0 = time.perf_counter()
        while script(port, sid, "return document.body.dataset.ready === 'true';") is not True:
            if time.perf_counter() - t0 > 60: sys.exit("the page never became ready")
            time.sleep(0.02)
        script(port, sid, PROBES)
        time.sleep(1.5)  # the first reads and the engine start have settled
        out = {}
        # History: the click, the rows, the longest stall meanwhile.
        script(port, sid, """document.getElementById('history-usage').textContent = ''; window.Quenlo.state.history = null;
            probe.listen('click'); probe.trace(); window.stop_stalls = probe.stalls();
            // Rows count once the click has shown the screen: the page may draw them ahead into
            // the hidden list.
            window.first_rows = probe.until(() => !document.getElementById('screen-history').hidden &&
              (document.querySelector('#history li') !== null ||
               (Array.isArray(window.Quenlo.state.history) && window.Quenlo.state.history.length === 0)));""")
        click(port, sid, "button[data-screen='history']")
        got = script(port, sid, """
            const drawn = await probe.until(() => document.getElementById('history-usage').textContent !== '');
            const first = await window.first_rows;
            await new Promise((r) => setTimeout(r, 300));
            const parts = probe.parts(['history_rows', 'list_history'], probe.input);
            return {first: first - probe.input, open: drawn - probe.input, stall: window.stop_stalls(),
                    rows: document.querySelectorAll('#history li').length, count: window.Quenlo.state.history.length,
                    last: parts.last, calls: parts.calls, parse: parts.parse, mb: parts.chars / 1e6};""")
        out["first"], out["history"], out["stall"] = got["first"], got["open"], got["stall"]
        # Where the whole list's time goes: until list_history's last answer, the time inside its
        # calls (the program's command, the bridge, the parse), the parse alone, the megabytes
        # parsed; after its last answer until the rows and the usage are drawn.
        out["h.answer"], out["h.calls"], out["h.parse"], out["h.mb"] = got["last"], got["calls"], got["parse"], got["mb"]
        out["h.after"] = got["open"] - got["last"]
        if got["count"] != (entries if kind == "full" else 0): sys.exit(f"history holds {got['count']} entries")
        # A key typed into a field of the screen.
        script(port, sid, "probe.listen('keydown');")
        field = element(port, sid, "#keep-items")
        call(port, "POST", f"/session/{sid}/element/{field}/value", {"text": "7"})
        out["type"] = script(port, sid, "await probe.until(() => probe.painted !== null); return probe.painted - probe.input;")
        # The end of the list.
        out["scroll"] = script(port, sid, """
            const list = document.getElementById('history'), t0 = performance.now();
            window.scrollTo(0, list.getBoundingClientRect().bottom + scrollY - innerHeight);
            const last = window.Quenlo.state.history.length - 1;
            const shown = await probe.until(() => {
              if (last < 0) return true;
              const li = list.querySelector(`li[data-id="${window.Quenlo.state.history[last].id}"]`);
              if (!li) return false;
              const r = li.getBoundingClientRect();
              return r.top >= 0 && r.bottom <= innerHeight;
            });
            return shown - t0;""")
        # Library: the click, the rows.
        script(port, sid, "probe.listen('click'); probe.trace(); window.Quenlo.state.docs = null;")
        click(port, sid, "button[data-screen='library']")
        got = script(port, sid, """
            const drawn = await probe.until(() => Array.isArray(window.Quenlo.state.docs));
            const parts = probe.parts(['library_list'], probe.input);
            return {open: drawn - probe.input, last: parts.last, parse: parts.parse};""")
        out["library"], out["l.answer"], out["l.parse"] = got["open"], got["last"], got["parse"]
        # A key typed while History reloads its lists: from just before the key is sent (the
        # program's main thread may be reading the lists meanwhile) until the frame after it.
        script(port, sid, """probe.listen('keydown'); probe.sent = performance.now();
            document.querySelector("button[data-screen='history']").click(); return true;""")
        field = element(port, sid, "#keep-items")
        call(port, "POST", f"/session/{sid}/element/{field}/value", {"text": "8"})
        out["busy"] = script(port, sid, "await probe.until(() => probe.painted !== null); return probe.painted - probe.sent;")
        return out
    finally:
        call(port, "DELETE", f"/session/{sid}")

figures = {"empty": [], "full": []}
for i in range(runs):
    for kind in (("empty", "full") if i % 2 == 0 else ("full", "empty")):
        figures[kind].append(run_once(kind))

def q(values):
    values = sorted(values)
    quart = statistics.quantiles(values, n=4) if len(values) > 1 else [values[0]] * 3
    return statistics.median(values), quart[0], quart[2]

print(f"studio window, {runs} runs each, interleaved: {entries} history entries and {docs} documents against empty lists (ms)")
for name in ("first", "history", "stall", "type", "scroll", "library", "busy",
             "h.answer", "h.calls", "h.parse", "h.mb", "h.after", "l.answer", "l.parse"):
    e = q([f[name] for f in figures["empty"]])
    f = q([f[name] for f in figures["full"]])
    ratio = f[0] / e[0] if e[0] > 0 else float("nan")
    print(f"  {name:8s} empty {e[0]:7.1f} [{e[1]:.1f}, {e[2]:.1f}]   long {f[0]:7.1f} [{f[1]:.1f}, {f[2]:.1f}]   ratio {ratio:.2f}")
print("goal: every figure with long lists within 100 ms")
PY

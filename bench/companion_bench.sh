#!/usr/bin/env bash
# The console companion's costs:
#   - `quenlo-say hello` from start to exit against the real speech service: the studio program
#     started hidden on a private Xvfb display with agents on, in a fresh data folder, the
#     companion finding the service through the agent.json that studio writes, as it does on a
#     user's computer. Beside it curl sends the same request to the same service with the same
#     key. Each of RUNS rounds runs both, the first alternating, and gives one pair; the headline
#     is the median of the pairs' differences (goal: within 5 ms of curl) and of their ratios
#     (quenlo-say / curl; goal at most 1.0), with quartiles, and the load of the machine beside;
#     then the same with 10,000 more sockets open on the machine;
#   - a Claude Code hook run while the service is down (goal: under 20 ms whole process), in
#     interleaved rounds with /bin/true (the floor of a process start on this machine) and the
#     bare start (--help), which tells the start from the hook's work: each one's median and
#     quartiles, and the median of the rounds' differences from /bin/true;
#   - 10,000 MCP pings over a pipe (goal: under 0.2 ms each).
# Usage: bench/companion_bench.sh [BUILD_DIR] [RUNS] [all|hook]
# "hook" runs the hook case alone: no studio, no Xvfb, nothing listening. For "all" (the
# default) run it in a network namespace of its own (the service's ports are fixed):
#   unshare -n bash -c 'ip link set lo up && bench/companion_bench.sh build 200'
# (as root, or with a file limit above 10,000 for the sockets).
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${2:-200}
cases=${3:-all}
say=$build/quenlo-say
studio=$build/studio
case $cases in all|hook) ;; *) echo "the cases are all or hook, not $cases" >&2; exit 1 ;; esac
[ -x "$say" ] || { echo "build quenlo-say first (ninja -C $build quenlo-say)" >&2; exit 1; }
if [ "$cases" = all ]; then
  [ -x "$studio" ] || { echo "build studio first (ninja -C $build studio)" >&2; exit 1; }
  command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 1; }
  command -v Xvfb >/dev/null || { echo "Xvfb is not installed" >&2; exit 1; }
fi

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
if [ "$cases" = all ]; then
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
exec 3>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done

# A data folder of its own: a voice active (so the window stays hidden) and agents on.
printf '{"active_voice": "preset-ava", "agents_enabled": true}\n' >"$data/settings.json"
env -u WAYLAND_DISPLAY -u XDG_RUNTIME_DIR DISPLAY=":$(tr -d '\n' <"$work/display")" \
  HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CACHE_HOME="$work/home/cache" \
  XDG_CONFIG_HOME="$work/home/config" QUENLO_AUDIO=null QUENLO_DATA="$data" \
  "$studio" --hidden >"$work/studio.log" 2>&1 &
pids+=($!)
fi

/usr/bin/python3 - "$say" "$data" "$work" "$runs" "$cases" <<'PY'
import json, os, resource, shutil, socket, subprocess, sys, time, urllib.request

say, data, work, runs, cases = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]

def quantile(v, q):
    v = sorted(v)
    at = q * (len(v) - 1)
    lo = int(at)
    hi = min(lo + 1, len(v) - 1)
    return v[lo] + (at - lo) * (v[hi] - v[lo])

def spread(v, unit=""):
    return (f"{quantile(v, 0.5):.2f}{unit} (quartiles {quantile(v, 0.25):.2f} to "
            f"{quantile(v, 0.75):.2f}{unit})")

# The companion copied, so its log lands in the work folder; it finds the service as a user's
# companion does, through agent.json in the data folder.
exe = os.path.join(work, "quenlo-say")
shutil.copy(say, exe)
env = {"PATH": "/usr/bin:/bin", "HOME": os.path.join(work, "home"), "QUENLO_DATA": data}

def run_ms(argv, stdin=b"", environment=env):
    start = time.perf_counter()
    done = subprocess.run(argv, input=stdin, env=environment, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, check=False)
    took = (time.perf_counter() - start) * 1000
    return took, done

def median_ms(argv, count, stdin=b"", environment=env):
    return quantile([run_ms(argv, stdin, environment)[0] for _ in range(count)], 0.5)

def load_line(label, before, after):
    print(f"{label}: load average (1 min) {before[0]:.1f} before, {after[0]:.1f} after, "
          f"on {os.cpu_count()} processors")

def service_pairs():
    # agent.json appears once studio's setup is done; the service listens from then on.
    agent = os.path.join(data, "agent.json")
    until = time.monotonic() + 60
    address = None
    while time.monotonic() < until and address is None:
        try:
            info = json.load(open(agent))
            with socket.create_connection(("127.0.0.1", info["port"]), timeout=1):
                address = info
        except (OSError, ValueError, KeyError):
            time.sleep(0.05)
    if address is None:
        sys.exit("studio never started its speech service:\n" + open(os.path.join(work, "studio.log")).read())
    port, key = address["port"], address["key"]

    # The same body the companion sends (its pids differ run to run; a typical chain of four).
    body = '{"text":"hello","style":"plain","source":"command line","pids":[1,2,3,4]}'
    curl = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST",
            f"http://127.0.0.1:{port}/v1/speak", "-H", f"Authorization: Bearer {key}",
            "-H", "Content-Type: application/json", "-H", "Connection: close", "--data-binary", body]

    # One of each first, untimed, and both must be answered alike.
    _, ours_run = run_ms([exe, "hello"])
    _, curl_run = run_ms(curl)
    print(f"quenlo-say hello: exit {ours_run.returncode}{' ' + ours_run.stderr.decode().strip() if ours_run.stderr else ''}; "
          f"curl: HTTP {curl_run.stdout.decode()}")

    def pairs(label):
        load_before = os.getloadavg()
        ours, theirs = [], []
        for i in range(runs):
            pair = [([exe, "hello"], ours), (curl, theirs)]
            for argv, times in (pair if i % 2 == 0 else pair[::-1]):
                times.append(run_ms(argv)[0])
        load_line(label, load_before, os.getloadavg())
        differences = [a - b for a, b in zip(ours, theirs)]
        ratios = [a / b for a, b in zip(ours, theirs)]
        print(f"  quenlo-say hello: median {quantile(ours, 0.5):.2f} ms, curl: median {quantile(theirs, 0.5):.2f} ms, "
              f"against studio's speech service, {runs} pairs")
        print(f"  difference per pair: median {spread(differences, ' ms')} (goal within 5 ms)")
        print(f"  ratio per pair (quenlo-say / curl): median {spread(ratios)} (goal at most 1.0)")

    pairs("quiet machine")

    # 10,000 more sockets on the machine (5,000 connected loopback pairs): the companion's owner
    # check asks the kernel about its one connection, so its cost must not grow with them.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 20000), max(hard, 20000)))
    except (ValueError, OSError):
        pass
    crowd_listener = socket.socket()
    crowd_listener.bind(("127.0.0.1", 0))
    crowd_listener.listen(4096)
    crowd = []
    try:
        while len(crowd) < 10000:
            c = socket.create_connection(crowd_listener.getsockname())
            a, _ = crowd_listener.accept()
            crowd += [c, a]
    except OSError as e:
        print(f"could only open {len(crowd)} sockets: {e}")
    with open("/proc/net/tcp") as f:
        listed = sum(1 for _ in f) - 1
    pairs(f"with {len(crowd)} more sockets open ({listed} lines in /proc/net/tcp)")
    for c in crowd:
        c.close()
    crowd_listener.close()

def hook_rounds():
    # A port nothing listens on, given as the command line's port and key would be: the hook
    # reads no agent.json, tries the port, is refused and logs the failure.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        closed = s.getsockname()[1]
    down = {"PATH": "/usr/bin:/bin", "QUENLO_PORT": str(closed), "QUENLO_KEY": "k"}
    hook = b'{"hook_event_name":"Notification","message":"Build done."}'
    sides = [("/bin/true", ["/bin/true"], hook),
             ("quenlo-say --help", [exe, "--help"], b""),
             ("hook", [exe, "--claude-hook"], hook)]
    # One of each first, untimed: the hook must end quietly and log that the service is down.
    log = os.path.join(work, "quenlo-say.log")
    logged = os.path.getsize(log) if os.path.exists(log) else 0
    _, first = run_ms([exe, "--claude-hook"], hook, down)
    with open(log, "rb") as f:
        f.seek(logged)
        line = f.read().decode().strip()
    if first.returncode != 0 or first.stdout or first.stderr or "isn't running" not in line:
        sys.exit(f"the hook did not end as it should: exit {first.returncode}, "
                 f"output {first.stdout + first.stderr!r}, log {line!r}")
    for _, argv, stdin in sides[:2]:
        run_ms(argv, stdin, down)
    times = {name: [] for name, _, _ in sides}
    load_before = os.getloadavg()
    for i in range(runs):
        for name, argv, stdin in (sides if i % 2 == 0 else sides[::-1]):
            times[name].append(run_ms(argv, stdin, down)[0])
    load_line(f"hook with the service down, whole process, {runs} rounds of the three in turn",
              load_before, os.getloadavg())
    true, start, ours = times["/bin/true"], times["quenlo-say --help"], times["hook"]
    print(f"  quenlo-say --claude-hook: median {spread(ours, ' ms')} (goal under 20 ms)")
    print(f"  /bin/true, the floor of a process start: median {spread(true, ' ms')}")
    print(f"  quenlo-say --help, the bare start: median {spread(start, ' ms')}")
    print(f"  per round, the hook less /bin/true: median {spread([h - t for h, t in zip(ours, true)], ' ms')}; "
          f"the hook less its bare start: median {spread([h - b for h, b in zip(ours, start)], ' ms')}")

def mcp_pings():
    pings = "".join(f'{{"jsonrpc":"2.0","id":{i},"method":"ping"}}\n' for i in range(10000)).encode()
    empty = median_ms([exe, "--mcp"], 20, b"")
    total = median_ms([exe, "--mcp"], 20, pings)
    print(f"10,000 MCP pings: {total:.1f} ms in all, {(total - empty) / 10000 * 1000:.1f} us each "
          f"after the start ({empty:.2f} ms) (median of 20; goal under 200 us)")

if cases == "all":
    service_pairs()
hook_rounds()
if cases == "all":
    mcp_pings()
PY

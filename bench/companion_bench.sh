#!/usr/bin/env bash
# The console companion's costs, each a median over repeated runs:
#   - `quenlo-say hello` from start to exit, beside curl sending the same request to the same
#     service (a local stand-in that answers at once; goal: within 5 ms of curl);
#   - a Claude Code hook run while the service is down (goal: under 20 ms);
#   - 10,000 MCP pings over a pipe (goal: under 0.2 ms each).
# Usage: bench/companion_bench.sh [build folder]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
say=$build/quenlo-say
[ -x "$say" ] || { echo "build quenlo-say first (ninja -C $build quenlo-say)" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 1; }
/usr/bin/python3 - "$say" "$here/apps/studio/src/bin/quenlo-say/tests/stub_service.py" <<'PY'
import os, shutil, socket, statistics, subprocess, sys, tempfile, time

say, stub = sys.argv[1], sys.argv[2]
tmp = tempfile.mkdtemp(prefix="companion-bench-")
try:
    # The companion copied, so its log lands in the temporary folder.
    exe = os.path.join(tmp, "quenlo-say")
    shutil.copy(say, exe)
    service = subprocess.Popen(["/usr/bin/python3", stub, tmp], stdin=subprocess.PIPE)
    while not os.path.exists(os.path.join(tmp, "port")):
        time.sleep(0.01)
    port = open(os.path.join(tmp, "port")).read()
    env = {"PATH": "/usr/bin:/bin", "QUENLO_PORT": port, "QUENLO_KEY": "k"}

    def median_ms(argv, runs, stdin=b"", environment=env):
        times = []
        for _ in range(runs):
            start = time.perf_counter()
            subprocess.run(argv, input=stdin, env=environment, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=False)
            times.append((time.perf_counter() - start) * 1000)
        return statistics.median(times)

    # The same body the companion sends (its pids differ run to run; a typical chain of four).
    body = '{"text":"hello","style":"plain","source":"command line","pids":[1,2,3,4]}'
    curl = ["curl", "-s", "-o", "/dev/null", "-X", "POST", f"http://127.0.0.1:{port}/v1/speak",
            "-H", "Authorization: Bearer k", "-H", "Content-Type: application/json",
            "-H", "Connection: close", "--data-binary", body]
    ours = median_ms([exe, "hello"], 200)
    theirs = median_ms(curl, 200)
    print(f"quenlo-say hello: {ours:.2f} ms, curl: {theirs:.2f} ms, "
          f"difference {ours - theirs:+.2f} ms (median of 200; goal within 5 ms)")

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        closed = str(s.getsockname()[1])
    down = dict(env, QUENLO_PORT=closed)
    hook = b'{"hook_event_name":"Notification","message":"Build done."}'
    print(f"hook with the service down: {median_ms([exe, '--claude-hook'], 200, hook, down):.2f} ms "
          f"(median of 200; goal under 20 ms)")

    pings = "".join(f'{{"jsonrpc":"2.0","id":{i},"method":"ping"}}\n' for i in range(10000)).encode()
    empty = median_ms([exe, "--mcp"], 20, b"")
    total = median_ms([exe, "--mcp"], 20, pings)
    print(f"10,000 MCP pings: {total:.1f} ms in all, {(total - empty) / 10000 * 1000:.1f} us each "
          f"after the start ({empty:.2f} ms) (median of 20; goal under 200 us)")
    service.stdin.close()
    service.wait()
finally:
    shutil.rmtree(tmp, ignore_errors=True)
PY

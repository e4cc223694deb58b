#!/usr/bin/env bash
# One client's /health, and 50 and 200 clients at once, against the speech service in process
# beside nginx serving the same small answer: nginx from Debian, one worker, no access log and no
# keep-alive (one request per connection, as ours), started here on a free port. Each iteration of
# service_bench's BM_HealthBesideNginx sends 2,000 requests from its epoll client to each side in
# turn, the first alternating; it prints p50 and p99 of both sides and ours / nginx. Also runs the
# service's figures beside refused clients that hold complete heads open.
# Usage: bench/service_compare.sh [BUILD_DIR] [extra service_bench options]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
shift || true
bench=$build/bench/service_bench
[ -x "$bench" ] || { echo "build service_bench first (ninja -C $build service_bench)" >&2; exit 1; }
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx" ] || { echo "nginx is not installed (scripts/setup installs nginx-light)" >&2; exit 1; }

work=$(mktemp -d)
nginx_pid=
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/logs"
cat >"$work/nginx.conf" <<CONF
worker_processes 1;
error_log $work/logs/error.log;
pid $work/nginx.pid;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 0;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  server {
    listen 127.0.0.1:$port;
    location = /health {
      default_type application/json;
      return 200 '{"ok":true,"app":"Quenlo"}';
    }
  }
}
CONF
"$nginx" -p "$work" -c "$work/nginx.conf" -g 'daemon off; master_process off;' &
nginx_pid=$!
for _ in $(seq 100); do
  curl -fsS "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break
  sleep 0.05
done
echo "nginx $("$nginx" -v 2>&1 | sed 's/.*\///') on port $port; load: $(cut -d' ' -f1-3 /proc/loadavg)"
QUENLO_NGINX_PORT=$port "$bench" \
  --benchmark_filter='BM_HealthBesideNginx|BM_HealthBesideHeldHeads|BM_SpeechBesideHeldHeads|BM_Health/' \
  "$@"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

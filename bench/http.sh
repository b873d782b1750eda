#!/usr/bin/env bash
# Load benchmark: the panel against nginx serving the same bytes on loopback.
# Builds Release, starts both, runs wrk on GET /api/setup/status and on a 2 KB static asset,
# and prints requests/s, p99 latency, the panel/nginx ratio, and the panel's idle and peak RSS.
# Not part of the test run. Usage: bench/http.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
duration=${1:-10}
scripts/install-deps --bench
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DDROVANEL_TESTS=OFF >/dev/null
cmake --build build-release --target drovanel-email >/dev/null

work=$(mktemp -d)
panel_pid=""; nginx_pid=""
cleanup() {
  [ -n "$panel_pid" ] && kill "$panel_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
panel_port=$(free_port); second_port=$(free_port); nginx_port=$(free_port)

# The same bytes for both servers.
mkdir -p "$work/www/assets" "$work/nginx/api/setup"
head -c 2048 /dev/urandom | base64 -w 0 | head -c 2048 > "$work/www/assets/app.js"
echo '<!doctype html><title>panel</title>' > "$work/www/index.html"
cp -r "$work/www/assets" "$work/nginx/"
printf '{"status":"needs_setup"}\n' > "$work/nginx/api/setup/status"

cat > "$work/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  types { text/javascript js; application/json status; }
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/nginx;
    location = /api/setup/status { default_type application/json; }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!

(cd "$work" && DROVANEL_TEST_ROOT="$work/root" DROVANEL_TEST_HTTP_PORT=$second_port PORT=$panel_port \
  ALLOW_INSECURE=true FRONTEND_PATH="$work/www" exec "$OLDPWD/build-release/drovanel-email" >/dev/null 2>"$work/panel.log") &
panel_pid=$!

for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$panel_port/api/setup/status" >/dev/null && curl -sf "http://127.0.0.1:$nginx_port/api/setup/status" >/dev/null && break
  sleep 0.1
done
rss() { awk -v k="$2" '$1==k":" {print $2}' "/proc/$1/status"; }
idle_rss=$(rss "$panel_pid" VmRSS)

run() {  # url -> "requests/s p99"
  wrk -t2 -c64 -d"${duration}s" --latency "$1" > "$work/wrk.out"
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out")
  p99=$(awk '$1=="99%" {print $2}' "$work/wrk.out")
  echo "$rps $p99"
}

printf '%-22s %12s %10s %12s %10s %8s\n' target panel_rps panel_p99 nginx_rps nginx_p99 ratio
for path in /api/setup/status /assets/app.js; do
  read -r prps pp99 < <(run "http://127.0.0.1:$panel_port$path")
  read -r nrps np99 < <(run "http://127.0.0.1:$nginx_port$path")
  ratio=$(awk -v a="$prps" -v b="$nrps" 'BEGIN { printf "%.2f", a / b }')
  printf '%-22s %12s %10s %12s %10s %8s\n' "$path" "$prps" "$pp99" "$nrps" "$np99" "$ratio"
done
peak_rss=$(rss "$panel_pid" VmHWM)
echo "panel RSS: idle ${idle_rss} kB, peak ${peak_rss} kB"

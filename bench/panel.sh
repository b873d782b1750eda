#!/usr/bin/env bash
# The panel at `ready` against its anchors, from one run on loopback:
#   - a private MariaDB seeded with 1,000 users and their sessions; the panel reaches it over TCP;
#   - GET /api/auth/me (session and user lookups) against sysbench running the same two point
#     SELECTs with 16 connections;
#   - a 200 KB front-end file, a 2 KB index.html, GET /api/setup/status, the same over TLS with
#     keep-alive and with a new connection per request, each against two nginx with the same
#     bytes and the same P-256 test certificate: nginx tuned to its best (the status a constant
#     `return 200`, open_file_cache, sendfile with tcp_nopush, reuseport, multi_accept), the
#     anchor the ratio is judged on, and nginx as configured out of the box (the status from a
#     file, one listening socket), shown beside it;
#   - the panel's RSS and threads at rest and under load, the database connections opened
#     during the authenticated load, and whether TLS sessions are resumed.
# wrk runs with 2 threads and 64 connections (256 on the rows that say so). Not part of the test run.
# Usage: bench/panel.sh [seconds per measurement, default 10] [soak seconds, default 0]
# ROWS picks measurements (default all): me, status, file (each at 64 and 256 connections; status64,
# status256, file64, file256 for one), index, tls, tls_new. ROWS="me tls_new" runs those two only.
# HOLD=<file> leaves everything running after the table while that file exists, for a profiler.
# PANEL_EXE=<binary> measures that build of the panel instead of building build-release (to
# compare two versions on the same machine, one run after the other).
# A soak runs GET /api/auth/me with 256 connections and prints RSS and threads every 30 s.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
duration=${1:-10}
soak=${2:-0}
panel_exe=${PANEL_EXE:-}
if [ -z "$panel_exe" ]; then
  scripts/install-deps --bench
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DDROVANEL_TESTS=OFF >/dev/null
  nice cmake --build build-release --target drovanel-email >/dev/null
  panel_exe=$repo/build-release/drovanel-email
fi

work=$(mktemp -d)
panel_pid=""; nginx_pid=""; tuned_pid=""; db_pid=""
cleanup() {
  [ -n "$panel_pid" ] && kill "$panel_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  [ -n "$tuned_pid" ] && kill "$tuned_pid" 2>/dev/null || true
  [ -n "$db_pid" ] && kill "$db_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
db_port=$(free_port); panel_tls=$(free_port); panel_plain=$(free_port); nginx_plain=$(free_port); nginx_tls=$(free_port)
tuned_plain=$(free_port); tuned_tls=$(free_port)
db_password=bench-root-password

# ---- MariaDB ------------------------------------------------------------------------------
mkdir -p "$work/db"
mariadb-install-db --no-defaults --datadir="$work/db/data" --tmpdir="$work/db" --user=root --skip-test-db \
  --auth-root-authentication-method=socket >"$work/db/install.log" 2>&1
mariadbd --no-defaults --datadir="$work/db/data" --socket="$work/db/sock" --port="$db_port" \
  --bind-address=127.0.0.1 --user=root --log-error="$work/db/error.log" --tmpdir="$work/db" \
  --pid-file="$work/db/pid" --innodb-buffer-pool-size=64M --innodb-flush-log-at-trx-commit=0 \
  --max-connections=300 --skip-name-resolve &
db_pid=$!
sql() { mariadb --no-defaults -S "$work/db/sock" -uroot "$@"; }
for _ in $(seq 300); do sql -e 'SELECT 1' >/dev/null 2>&1 && break; sleep 0.1; done
sql <<SQL
CREATE USER 'root'@'127.0.0.1' IDENTIFIED BY '$db_password';
GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;
CREATE DATABASE drovanel_email;
USE drovanel_email;
CREATE TABLE users (id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY, name VARCHAR(255) NOT NULL,
  email VARCHAR(255) NOT NULL UNIQUE, password VARCHAR(255) NOT NULL, email_verified_at TIMESTAMP NULL,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP);
CREATE TABLE sessions (id VARCHAR(128) PRIMARY KEY, user_id BIGINT UNSIGNED NOT NULL, ip_address VARCHAR(45),
  last_activity TIMESTAMP DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE);
-- Session i has the token of 64 digits LPAD(i, 64, '0'); the table keeps its SHA-256.
INSERT INTO users (id, name, email, password)
  SELECT seq, CONCAT('User ', seq), CONCAT('user', seq, '@example.com'),
         '\$2a\$10\$abcdefghijklmnopqrstuu0123456789012345678901234567890' FROM seq_1_to_1000;
INSERT INTO sessions (id, user_id, ip_address) SELECT SHA2(LPAD(seq, 64, '0'), 256), seq, '127.0.0.1:1' FROM seq_1_to_1000;
SQL
db_connections() { sql -N -e "SHOW GLOBAL STATUS LIKE 'Connections'" | awk '{print $2}'; }

# ---- files, certificate, nginx -------------------------------------------------------------
mkdir -p "$work/www/assets" "$work/nginx/api/setup" "$work/root/etc/drovanel-email"
# (base64 first into a file of its own: cut short in a pipe, it would fail the script under pipefail)
head -c 153600 /dev/urandom | base64 -w 76 > "$work/app.b64"
head -c 204800 "$work/app.b64" > "$work/www/assets/app-Bx3k9Qz1.js"
# A 2 KB index.html, as the front-end's own is.
{ echo '<!doctype html><title>panel</title>'; head -c 1536 "$work/app.b64"; } > "$work/www/index.html"
cp -r "$work/www/assets" "$work/www/index.html" "$work/nginx/"
printf '{"status":"ready"}\n' > "$work/nginx/api/setup/status"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
cat > "$work/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  types { text/javascript js; application/json status; text/html html; }
  ssl_session_cache shared:SSL:1m;
  # The panel's protocols: this nginx (1.22) offers only TLS 1.2 and older unless told.
  ssl_protocols TLSv1.2 TLSv1.3;
  server {
    listen 127.0.0.1:$nginx_plain;
    listen 127.0.0.1:$nginx_tls ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    root $work/nginx;
    location = /api/setup/status { default_type application/json; }
  }
}
CONF
# nginx at its best: the status a constant, file descriptors and sizes cached, files sent by
# sendfile with full packets, a listening socket per worker, each wake-up accepting all it can.
mkdir -p "$work/tuned"
cat > "$work/tuned.conf" <<CONF
worker_processes 2;
daemon off;
pid $work/tuned.pid;
error_log $work/tuned-error.log;
events { worker_connections 4096; multi_accept on; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  open_file_cache max=1000 inactive=60s;
  open_file_cache_valid 60s;
  keepalive_requests 1000000;
  types { text/javascript js; text/html html; }
  ssl_session_cache shared:SSL:1m;
  ssl_protocols TLSv1.2 TLSv1.3;
  server {
    listen 127.0.0.1:$tuned_plain reuseport;
    listen 127.0.0.1:$tuned_tls ssl reuseport;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    root $work/nginx;
    location = /api/setup/status { default_type application/json; return 200 '{"status":"ready"}'; }
  }
}
CONF
chmod 755 "$work"; chmod -R a+rX "$work/nginx"  # nginx workers run as nobody
nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
nginx -c "$work/tuned.conf" -p "$work" &
tuned_pid=$!

# ---- the panel -----------------------------------------------------------------------------
touch "$work/root/etc/drovanel-email/.setup_complete"
(cd "$work" && DROVANEL_TEST_ROOT="$work/root" DROVANEL_TEST_HTTP_PORT=$panel_plain DROVANEL_TEST_DB_PORT=$db_port \
  DROVANEL_TEST_DB_SOCKET="$work/db/sock" PORT=$panel_tls ALLOW_INSECURE=true FRONTEND_PATH="$work/www" \
  DB_USER=root DB_PASSWORD=$db_password DB_HOST=127.0.0.1 DB_PORT=$db_port DB_NAME=drovanel_email \
  SSL_CERT_FILE="$work/cert.pem" SSL_KEY_FILE="$work/key.pem" \
  exec "$panel_exe" >/dev/null 2>"$work/panel.log") &
panel_pid=$!
for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$panel_plain/api/setup/status" >/dev/null &&
    curl -sf "http://127.0.0.1:$nginx_plain/api/setup/status" >/dev/null &&
    curl -sf "http://127.0.0.1:$tuned_plain/api/setup/status" >/dev/null && break
  sleep 0.1
done
status=$(curl -s "http://127.0.0.1:$panel_plain/api/setup/status")
[ "$status" = '{"status":"ready"}' ] || { echo "panel not ready: $status"; cat "$work/panel.log"; exit 1; }
me=$(curl -s -b "session_token=$(printf '%064d' 7)" "http://127.0.0.1:$panel_plain/api/auth/me")
case "$me" in *user7@example.com*) ;; *) echo "GET /api/auth/me: $me"; exit 1 ;; esac
sleep 1
proc() { awk -v k="$2:" '$1==k {print $2}' "/proc/$panel_pid/status"; }
idle_rss=$(proc "$panel_pid" VmRSS); idle_threads=$(proc "$panel_pid" Threads)

# Thread and RSS peaks while a measurement runs.
peak_threads=$idle_threads; peak_rss=$idle_rss
sample() {
  while sleep 0.5; do
    local t r
    t=$(proc "$panel_pid" Threads) || return; r=$(proc "$panel_pid" VmRSS) || return
    echo "$t $r"
  done
}
start_sampler() { sample > "$work/samples" & sampler=$!; }
stop_sampler() {
  kill "$sampler" 2>/dev/null || true; wait "$sampler" 2>/dev/null || true
  read -r t r < <(awk 'BEGIN{t=0;r=0} {if($1>t)t=$1; if($2>r)r=$2} END{print t, r}' "$work/samples")
  [ "$t" -gt "$peak_threads" ] && peak_threads=$t
  [ "$r" -gt "$peak_rss" ] && peak_rss=$r
  return 0
}

# wrk: "requests/s p99" (p99 in ms).
cat > "$work/sessions.lua" <<'LUA'
local tokens = {}
for i = 1, 1000 do tokens[i] = string.format("%064d", i) end
request = function()
  return wrk.format("GET", "/api/auth/me", {["Cookie"] = "session_token=" .. tokens[math.random(1, 1000)]})
end
LUA
ms() { awk '{v=$1; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000} printf "%.2f", v}'; }
conns=64  # wrk's connections for the row being measured
run_wrk() {  # url [extra wrk args...]
  local url=$1; shift
  wrk -t2 -c"$conns" -d"${duration}s" --latency "$@" "$url" > "$work/wrk.out" 2>&1 || true
  local rps p99 errors
  rps=$(awk '/^Requests\/sec:/ {printf "%.0f", $2}' "$work/wrk.out")
  p99=$(awk '$1=="99%" {print $2}' "$work/wrk.out" | ms)
  errors=$(awk '/Non-2xx|Socket errors/ {print}' "$work/wrk.out" | tr '\n' ' ')
  [ -n "$errors" ] && echo "  ($url: $errors)" >&2
  echo "${rps:-0} ${p99:-0}"
}

# sysbench: the two point SELECTs of /api/auth/me as one event, prepared, 16 connections.
cat > "$work/pair.lua" <<'LUA'
function thread_init()
  drv = sysbench.sql.driver()
  con = drv:connect()
  s1 = con:prepare("SELECT id, user_id, ip_address, last_activity FROM sessions WHERE id = ?")
  p1 = s1:bind_create(sysbench.sql.type.VARCHAR, 128)
  s1:bind_param(p1)
  s2 = con:prepare("SELECT id, name, email, password, email_verified_at, created_at, updated_at FROM users WHERE id = ?")
  p2 = s2:bind_create(sysbench.sql.type.INT)
  s2:bind_param(p2)
  hashes = {}
  local rs = con:query("SELECT id FROM sessions ORDER BY user_id")
  for i = 1, rs.nrows do hashes[i] = unpack(rs:fetch_row(), 1, 1) end
end
function event()
  local i = math.random(1, 1000)
  p1:set(hashes[i])
  s1:execute()
  p2:set(i)
  s2:execute()
end
function thread_done()
  s1:close()
  s2:close()
  con:disconnect()
end
LUA
# The one statement the panel runs for the same lookups (the session joined with its user), shown
# beside the table: the pair is the anchor, this says how much of the ratio the join accounts for.
cat > "$work/join.lua" <<'LUA'
function thread_init()
  drv = sysbench.sql.driver()
  con = drv:connect()
  s = con:prepare("SELECT s.user_id, s.ip_address, s.last_activity, s.last_activity < NOW() - INTERVAL ? SECOND, " ..
    "u.id, u.name, u.email, u.password, u.email_verified_at, u.created_at, u.updated_at FROM sessions s " ..
    "JOIN users u ON u.id = s.user_id WHERE s.id = ? AND s.created_at > NOW() - INTERVAL ? SECOND " ..
    "AND s.last_activity > NOW() - INTERVAL ? SECOND")
  touch = s:bind_create(sysbench.sql.type.INT)
  id = s:bind_create(sysbench.sql.type.VARCHAR, 128)
  lifetime = s:bind_create(sysbench.sql.type.INT)
  idle = s:bind_create(sysbench.sql.type.INT)
  s:bind_param(touch, id, lifetime, idle)
  touch:set(60)
  lifetime:set(2592000)
  idle:set(86400)
  hashes = {}
  local rs = con:query("SELECT id FROM sessions ORDER BY user_id")
  for i = 1, rs.nrows do hashes[i] = unpack(rs:fetch_row(), 1, 1) end
end
function event()
  id:set(hashes[math.random(1, 1000)])
  s:execute()
end
function thread_done()
  s:close()
  con:disconnect()
end
LUA
run_sysbench() {  # [script, default the pair]
  sysbench "${1:-$work/pair.lua}" --db-driver=mysql --mysql-host=127.0.0.1 --mysql-port="$db_port" --mysql-user=root \
    --mysql-password="$db_password" --mysql-db=drovanel_email --threads=16 --time="$duration" \
    --percentile=99 run > "$work/sysbench.out" 2>&1 || { cat "$work/sysbench.out" >&2; echo "0 0"; return; }
  local eps p99
  eps=$(awk '/transactions:/ {gsub(/\(/, "", $3); printf "%.0f", $3}' "$work/sysbench.out")
  [ -n "$eps" ] || cat "$work/sysbench.out" >&2
  p99=$(awk '/99th percentile:/ {print $3}' "$work/sysbench.out")
  echo "${eps:-0} ${p99:-0}"
}

rows=()
opened=n/a loaded_rss=n/a join_eps=0 me_rps=0 p99_worse=""
want() { [ -z "${ROWS:-}" ] || [[ " $ROWS " == *" $1 "* ]]; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
# name panel_rps panel_p99 anchor anchor_rps anchor_p99 target [second_rps second_p99]
# The ratio is judged against the first anchor; the second (nginx out of the box) is shown beside.
add_row() {
  local verdict second="" p99_ok=yes
  # Judged on the exact ratio: 0.996 shows as 1.00 but is below a target of 1.0.
  verdict=$(awk -v a="$2" -v b="$5" -v t="$7" 'BEGIN { print (b > 0 && a / b >= t + 0) ? "ok" : "BELOW" }')
  if [ -n "${8:-}" ]; then
    second=$(printf '%9s %8s %6s' "$8" "$9" "$(ratio "$2" "$8")")
    p99_ok=$(awk -v a="$3" -v b="$6" 'BEGIN { print (a <= b) ? "yes" : "no" }')
    [ "$p99_ok" = yes ] || p99_worse+=" [$1]"
  fi
  rows+=("$(printf '%-34s %9s %8s   %-24s %9s %8s %6s %6s %-5s %-26s %s' "$1" "$2" "$3" "$4" "$5" "$6" \
    "$(ratio "$2" "$5")" "$7" "$verdict" "$second" "$(cut -d' ' -f1 /proc/loadavg)")")
}

# Each measurement runs the panel and its anchors alternately, ROUNDS times, and takes the mean
# of each side: a machine whose speed drifts during the run moves every side alike.
rounds=${ROUNDS:-2}
mean2() { awk '{a += $1; b += $2; n++} END { if (n) printf "%.0f %.2f\n", a / n, b / n; else print "0 0" }'; }
measure() {  # panel-command anchor-command [second-anchor-command]: sets p_rps p_p99 a_rps a_p99 s_rps s_p99
  local r
  : > "$work/panel.runs"; : > "$work/anchor.runs"; : > "$work/second.runs"
  for ((r = 0; r < rounds; r++)); do
    start_sampler; $1 >> "$work/panel.runs"; stop_sampler
    $2 >> "$work/anchor.runs"
    [ -z "${3:-}" ] || $3 >> "$work/second.runs"
  done
  read -r p_rps p_p99 < <(mean2 < "$work/panel.runs")
  read -r a_rps a_p99 < <(mean2 < "$work/anchor.runs")
  read -r s_rps s_p99 < <(mean2 < "$work/second.runs")
}
# One path on the panel, tuned nginx and nginx out of the box, plain or TLS: a row.
versus_nginx() {  # row-name scheme path [extra wrk args...]
  local name=$1 scheme=$2 path=$3; shift 3
  local pp=$panel_plain tp=$tuned_plain np=$nginx_plain
  [ "$scheme" = https ] && { pp=$panel_tls tp=$tuned_tls np=$nginx_tls; }
  # Quoted for the eval below: a header's value keeps its space (wrk silently drops a header
  # written without the space after its colon, and the request would keep its connection).
  local extra=""
  [ $# -eq 0 ] || extra=$(printf '%q ' "$@")
  eval "row_panel() { run_wrk $scheme://127.0.0.1:$pp$path $extra; }"
  eval "row_tuned() { run_wrk $scheme://127.0.0.1:$tp$path $extra; }"
  eval "row_plain() { run_wrk $scheme://127.0.0.1:$np$path $extra; }"
  measure row_panel row_tuned row_plain
  add_row "$name, $conns conns" "$p_rps" "$p_p99" "tuned nginx" "$a_rps" "$a_p99" 1.0 "$s_rps" "$s_p99"
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
if want me; then
  # Warm-up: the pool opens what the load needs; the count is what steady load opens after it.
  wrk -t2 -c64 -d3s -s "$work/sessions.lua" "http://127.0.0.1:$panel_plain/api/auth/me" >/dev/null 2>&1 || true
  : > "$work/opened"
  panel_me() {
    local c0 c1
    c0=$(db_connections)
    run_wrk "http://127.0.0.1:$panel_plain/api/auth/me" -s "$work/sessions.lua"
    c1=$(db_connections)
    echo $((c1 - c0 - 1)) >> "$work/opened"  # less the one of the probe itself
  }
  : > "$work/join.runs"
  sysbench_both() { run_sysbench; run_sysbench "$work/join.lua" >> "$work/join.runs"; }
  measure panel_me sysbench_both
  loaded_rss=$(proc "$panel_pid" VmRSS)
  opened=$(paste -sd+ "$work/opened" | bc)
  read -r join_eps join_p99 < <(mean2 < "$work/join.runs")
  me_rps=$p_rps
  add_row "GET /api/auth/me, 64 conns" "$p_rps" "$p_p99" "sysbench pair, 16 conns" "$a_rps" "$a_p99" 1.2
fi

for c in 64 256; do
  conns=$c
  if want status || want "status$c"; then versus_nginx "GET /api/setup/status" http /api/setup/status; fi
  if want file || want "file$c"; then versus_nginx "GET 200 KB file" http /assets/app-Bx3k9Qz1.js; fi
done
conns=64
if want index; then versus_nginx "GET 2 KB index.html" http /; fi
if want tls; then versus_nginx "TLS keep-alive status" https /api/setup/status; fi
if want tls_new; then versus_nginx "TLS new connection each" https /api/setup/status -H "Connection: close"; fi

# Session resumption: a second connection offers the first one's session (ticket or id).
resumed() {
  timeout 10 openssl s_client -connect "127.0.0.1:$1" -reconnect -tls1_2 </dev/null 2>/dev/null | grep -c '^Reused' || true
}
tls13_resumed() {
  rm -f "$work/sess"
  sleep 1 | timeout 5 openssl s_client -connect "127.0.0.1:$1" -sess_out "$work/sess" >/dev/null 2>&1 || true
  sleep 1 | timeout 5 openssl s_client -connect "127.0.0.1:$1" -sess_in "$work/sess" 2>/dev/null | grep -c '^Reused' || true
}

sleep 6  # handler threads beyond the minimum end after 5 s idle
rest_threads=$(proc "$panel_pid" Threads)
echo
echo "panel at ready, private MariaDB with 1,000 users and sessions; wrk -t2 -c64 (or as the row says) -d${duration}s;" \
  "p99 in ms (GET /api/auth/me target <= 5);" \
  "each figure the mean of ${rounds} rounds, panel and anchor alternately"
echo "machine: $(nproc) cores, load average before the run: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-34s %9s %8s   %-24s %9s %8s %6s %6s %-5s %-26s %s\n' request panel_rps p99 anchor anchor_rps p99 ratio target '' \
  'nginx out of the box: rps p99 ratio' load
for r in "${rows[@]}"; do echo "$r"; done
echo "rows where the panel's p99 is above tuned nginx's:${p99_worse:- none}"
echo "panel RSS: idle ${idle_rss} kB (target <= 12288), after the /api/auth/me load ${loaded_rss} kB, peak ${peak_rss} kB"
echo "panel threads: idle ${idle_threads}, peak under load ${peak_threads}, 6 s after the load ${rest_threads} (target <= 128)"
echo "database connections opened during the /api/auth/me load (after a 3 s warm-up): ${opened}"
echo "the panel's one statement (session joined with its user) through sysbench, 16 conns: ${join_eps} per s;" \
  "GET /api/auth/me / that: $(awk -v a="$me_rps" -v b="$join_eps" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')"
echo "TLS session resumption: TLS 1.2 session reused $(resumed "$panel_tls")/5 (nginx $(resumed "$nginx_tls")/5), TLS 1.3 ticket reused $(tls13_resumed "$panel_tls") (nginx $(tls13_resumed "$nginx_tls"))"

if [ "$soak" -gt 0 ]; then
  echo
  echo "soak: GET /api/auth/me, wrk -t2 -c256 for ${soak}s; RSS (kB) and threads every 30 s"
  wrk -t2 -c256 -d"${soak}s" -s "$work/sessions.lua" "http://127.0.0.1:$panel_plain/api/auth/me" > "$work/soak.out" 2>&1 &
  soak_pid=$!
  first_rss=""; last_rss=""
  for ((t = 30; t <= soak; t += 30)); do
    sleep 30
    last_rss=$(proc "$panel_pid" VmRSS)
    [ -n "$first_rss" ] || first_rss=$last_rss
    echo "  t=${t}s RSS $last_rss threads $(proc "$panel_pid" Threads)"
  done
  wait "$soak_pid" || true
  awk '/^Requests\/sec:|errors/ {print "  " $0}' "$work/soak.out"
  awk -v a="$first_rss" -v b="$last_rss" 'BEGIN { g = (b - a) * 100 / a;
    printf "  RSS from the first sample to the last: %+.1f%% (%s)\n", g, (g <= 10 && g >= -10) ? "flat within 10%" : "NOT flat within 10%" }'
  sleep 6
  echo "  6 s after: RSS $(proc "$panel_pid" VmRSS) threads $(proc "$panel_pid" Threads)"
fi

if [ -n "${HOLD:-}" ]; then
  echo "holding while $HOLD exists: panel pid $panel_pid, plain :$panel_plain, TLS :$panel_tls," \
    "nginx :$nginx_plain/:$nginx_tls, sessions script $work/sessions.lua"
  while [ -e "$HOLD" ]; do sleep 1; done
fi

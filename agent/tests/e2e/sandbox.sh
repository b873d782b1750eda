#!/usr/bin/env bash
# Run as PID 1 of fresh namespaces by ./run: builds the sandbox (private /run, /tmp, /dev/log,
# overlays over /etc and /var, loopback network, own host name), then runs the scenario file
# given as $3 in it, with the helpers below.
set -euo pipefail
agent=$1
here=$2
scenario=$3
py=/usr/bin/python3
tool="$py $here/mailtool.py"
t0=$EPOCHREALTIME
elapsed() { awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }'; }

# ---- the sandbox ----------------------------------------------------------------------------
mount -n --make-rprivate /
mount -n -t tmpfs run /run
sb=/run/sandbox
mkdir -p $sb
# /tmp too is an overlay, not an empty tmpfs: a checkout (and its build) under /tmp stays
# visible, and nothing written there reaches the host. /usr as well: package installs and the
# agent's service policy (/usr/sbin/policy-rc.d) write there.
for d in etc var tmp usr; do
  mkdir -p $sb/$d-up $sb/$d-work
  mount -n -t overlay overlay -o lowerdir=/$d,upperdir=$sb/$d-up,workdir=$sb/$d-work /$d
done
chmod 1777 /tmp  # the overlay's top takes its upper folder's mode
mkdir -p $sb/hostdev $sb/dev-up $sb/dev-work
mount -n --rbind /dev $sb/hostdev
mount -n -t overlay overlay -o lowerdir=$sb/hostdev,upperdir=$sb/dev-up,workdir=$sb/dev-work /dev
mount -n --rbind $sb/hostdev/pts /dev/pts 2>/dev/null || true
mount -n -t tmpfs shm /dev/shm
mkdir -p /run/lock
export HOME=$sb/home
mkdir -p "$HOME"

ip link set lo up
hostname mail.example.test
cat >/etc/hosts <<HOSTS
127.0.0.1 localhost mail.example.test example.test
::1 localhost ip6-localhost
HOSTS
echo mail.example.test >/etc/mailname

# opendkim, useradd and groupadd log only to syslog: a small receiver on our own /dev/log.
rm -f /dev/log
$py - <<'PY' &
import os, socket
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("/dev/log")
os.chmod("/dev/log", 0o666)
with open("/var/log/mail.log", "ab", buffering=0) as log:
    while True:
        log.write(s.recv(65536).rstrip(b"\n") + b"\n")
PY
for _ in $(seq 50); do [ -S /dev/log ] && break; sleep 0.1; done

# ---- helpers --------------------------------------------------------------------------------
step() { printf '\n=== %s (%s s)\n' "$1" "$(elapsed)"; }
die() {
  echo "FAIL: $*" >&2
  for f in /var/log/postfix.log /var/log/dovecot.log /var/log/mail.log /var/log/rspamd/rspamd.log; do
    [ -f "$f" ] && { echo "--- tail $f"; tail -n 30 "$f"; }
  done
  exit 1
}
# ag fn args...: runs the agent with that command; its output in $out, standard error in $err,
# exit status in $rc.
ag() {
  local json
  json=$($tool agent-json $check_flag "$@")
  rc=0
  out=$(printf '%s' "$json" | "$agent" 2>$sb/agent.err) || rc=$?
  err=$(cat $sb/agent.err)
}
ok() {
  ag "$@"
  [ "$rc" -eq 0 ] || die "agent $1 exited $rc: $err"
  printf '%s\n' "$out"
}
expect_rc() {
  local want=$1; shift
  ag "$@"
  [ "$rc" -eq "$want" ] || die "agent $1: exit $rc, expected $want (stderr: $err)"
  [ "$(printf '%s\n' "$err" | wc -l)" -eq 1 ] || die "agent $1: expected one line on stderr, got: $err"
  echo "agent $1 refused ($rc): $err"
}
# unchanged fn args...: check mode plans no change, and the configuration is as it was.
unchanged() {
  local before after
  before=$(conf_sums)
  check_flag=--check ag "$@"
  after=$(conf_sums)
  [ "$rc" -eq 0 ] || die "agent $1 in check mode exited $rc: $err"
  [ "$before" = "$after" ] || die "check mode of $1 changed files: $(diff <(echo "$before") <(echo "$after"))"
  $py -c 'import json,sys; d=json.loads(sys.argv[1]); assert d["changed"] is False and d["changes"]==[], d' "$out" \
    || die "check mode of $1 plans changes: $out"
}
conf_sums() {
  find /etc/postfix /etc/dovecot /etc/opendkim* /etc/rspamd /var/vmail -type f -exec sha256sum {} + 2>/dev/null | sort
  # The mail stack's rows, where the database exists.
  mariadb -N drovanel_mail -e 'SELECT * FROM domains ORDER BY 1; SELECT * FROM mailboxes ORDER BY 1;
    SELECT * FROM aliases ORDER BY 1; SELECT * FROM alias_domains ORDER BY 1' 2>/dev/null | sha256sum
}
# sql QUERY: one value (or lines) from the mail database, as root.
sql() { mariadb -N drovanel_mail -e "$1"; }
check_flag=
b64() { printf '%s' "$1" | base64 -w0; }
listening() { grep -Eq ":$(printf '%04X' "$1") 0+:0000 0A" /proc/net/tcp /proc/net/tcp6; }


source "$here/$scenario"
echo "scenario took $(elapsed) s"

# The panel itself drives the real agent: the wizard's server setup through the real sudo, then
# a mail domain and a mailbox through the API. Sourced by sandbox.sh inside the sandbox;
# PANEL_BINARY names the panel's executable.
panel=${PANEL_BINARY:?PANEL_BINARY names the panel executable}
[ -x /usr/bin/sudo ] || die "sudo is not installed"

# api METHOD PATH [BODY]: the answer's body in $body, its status in $code.
api() {
  local data=()
  [ $# -ge 3 ] && data=(--data "$3")
  code=$(curl -sS -o $sb/answer -w '%{http_code}' -b $sb/cookies -c $sb/cookies -X "$1" \
    -H 'Content-Type: application/json' "${data[@]}" "http://127.0.0.1:8080/api$2") || die "curl $1 $2 failed"
  body=$(cat $sb/answer)
}
expect_code() { [ "$code" = "$1" ] || die "$2: status $code, expected $1: $body"; }
field() { printf '%s' "$body" | $py -c 'import json,sys; v=json.load(sys.stdin); [v := v[int(k) if isinstance(v, list) else k] for k in sys.argv[1:]]; print(v)' "$@"; }

step "the panel starts and waits at the server setup"
mkdir -p $sb/panel
(cd $sb/panel && exec env ALLOW_INSECURE=true AGENT_PATH="$agent" "$panel" >$sb/panel/log 2>&1) &
for _ in $(seq 300); do listening 8080 && break; sleep 0.1; done
api GET /setup/status
expect_code 200 "setup status"
[ "$(field status)" = needs_setup ] || die "wizard status: $body"

step "the wizard's server setup runs the agent through sudo"
api POST /setup/run '{"name":"mail.example.test","public_ip":"192.0.2.10"}'
expect_code 200 "setup run"
for _ in $(seq 600); do
  api GET /setup/monitor
  [ "$(field status)" != setup_running ] && break
  sleep 0.5
done
[ "$(field status)" = needs_db_setup ] || { cat /tmp/setup_server.out; die "server setup ended at: $body"; }
grep -q "Mail server setup complete" /tmp/setup_server.out || die "agent output: $(cat /tmp/setup_server.out)"
grep -q "sudo.*COMMAND=$agent" /var/log/mail.log || die "the agent did not run through sudo"
for port in 25 587 465 143 993; do listening $port || die "nothing listens on port $port"; done

step "database and administrator"
api POST /setup/auto-database
[ "$(field status)" = needs_register ] || die "database step: $body"
api POST /setup/register '{"name":"Admin","email":"admin@example.test","password":"correct horse 1"}'
expect_code 201 "register"
api GET /setup/status
[ "$(field status)" = ready ] || die "wizard status: $body"

step "a mail domain through the API"
api POST /email-servers '{"domain":"example.test","subdomain":"mail"}'
expect_code 201 "create mail domain"
id=$(field id)
api POST /email-servers/$id/setup
expect_code 200 "mail domain setup"
for _ in $(seq 600); do [ -s /tmp/setup_$id.out.exit ] && break; sleep 0.2; done
[ "$(cat /tmp/setup_$id.out.exit 2>/dev/null)" = 0 ] || die "mail domain setup failed: $(cat /tmp/setup_$id.out)"
api GET /email-servers/$id/monitor
grep -q "Mail domain example.test is ready" <<<"$(field output)" || die "monitor output: $body"

step "a mailbox through the API, usable over IMAP"
pw='dav"e'"'"'s \pw'
api POST /email-servers/$id/add-user "$($py -c 'import json,sys; print(json.dumps({"username":"dave","password":sys.argv[1]}))' "$pw")"
expect_code 201 "add user"
api GET /email-servers/$id/get-users
[ "$(field users users 0 address)" = dave@example.test ] || die "get-users: $body"
$tool imap-login --host 127.0.0.1 --source 127.0.0.2 --user dave@example.test --password "$pw" || die "dave cannot log in"
api POST /email-servers/$id/healthcheck
expect_code 200 "healthcheck"
[ "$(field result ok)" = True ] || die "healthcheck: $body"

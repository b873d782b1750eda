# Virus scanning on the real stack: off after setupServer; turned on without signatures it waits
# for them instead of failing; with a signature database of our own a message carrying the test
# file is refused at SMTP; turned off, clamd stops and the same message is delivered. Sourced by
# sandbox.sh inside the sandbox.

dpkg-query -W -f='${Status}' clamav-daemon 2>/dev/null | grep -q "install ok installed" || { echo "SKIP: package clamav-daemon missing (scripts/install-deps --test installs it)"; exit 77; }

mkdir -p /etc/drovanel-email
cat >/etc/drovanel-email/config <<CONF
SERVER_NAME=mail.example.test
DNSBL_ZONES=
CONF
ip addr add 203.0.113.5/32 dev lo
# A local DNS server that knows no name: freshclam fails at once, as on a host without the
# internet, and rspamd's lookups end without waiting.
echo '{}' >$sb/records.json
$tool dns-fake --host 127.0.0.1 --records $sb/records.json --ready $sb/dns.ready &
for _ in $(seq 50); do [ -e $sb/dns.ready ] && break; sleep 0.1; done
echo "nameserver 127.0.0.1" >/etc/resolv.conf

# A message from outside with the test file attached (base64, so its bytes arrive exactly).
send_file() {
  $py - "$1" "$2" <<'PY'
import smtplib, sys
from email.message import EmailMessage
m = EmailMessage()
m["From"], m["To"], m["Subject"] = "x@outside.test", "alice@a.test", sys.argv[2]
m.set_content("see the attachment")
m.add_attachment(open(sys.argv[1], "rb").read(), maintype="application", subtype="octet-stream", filename="test.bin")
with smtplib.SMTP("127.0.0.1", 25, source_address=("203.0.113.5", 0), timeout=60) as s:
    try:
        s.send_message(m)
    except smtplib.SMTPDataError as e:
        print(e.smtp_code, e.smtp_error.decode(errors="replace"))
        sys.exit(5 if e.smtp_code >= 500 else 4)
print("accepted")
PY
}
antivirus() { ok getAntivirus | $py -c "import json,sys; d=json.load(sys.stdin); print(d['$1'])"; }
clamd_runs() { pgrep -x clamd >/dev/null; }

step "setupServer leaves virus scanning off"
ok setupServer >/dev/null
ok setupEmailServer a.test mail >/dev/null
ok addUser a.test alice "$(b64 'alice pw')"
[ "$(antivirus enabled)" = False ] || die "scanning is on after setupServer"
clamd_runs && die "clamd runs although scanning is off"

printf 'drovanel antivirus test file\n' >$sb/test.bin
send_file $sb/test.bin "before" >/dev/null || die "the test file was refused with scanning off"

step "turned on without signatures: no failure, the health check says why"
rm -rf /var/lib/clamav/*.cvd /var/lib/clamav/*.cld /var/lib/clamav/*.inc
t0a=$EPOCHREALTIME
ok setAntivirus on
echo "setAntivirus on took $(awk -v a="$t0a" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }') s"
clamd_runs && die "clamd runs without signatures"
ok healthcheck >$sb/health.json
$py -c 'import json,sys; d=json.load(open(sys.argv[1])); a=d["antivirus"]; assert a["enabled"] and not a["signatures"] and "signatures" in a["detail"], d; assert {"name":"clamav-daemon","state":"failed"} in d["services"], d' $sb/health.json \
  || die "healthcheck: $(cat $sb/health.json)"

step "with a signature database of our own the message is refused at SMTP"
# The start scripts look for the main and daily databases freshclam would have downloaded;
# empty stand-ins, and the test file's signature beside them.
mkdir -p /var/lib/clamav/main.inc /var/lib/clamav/daily.inc
echo "$(md5sum <$sb/test.bin | cut -d' ' -f1):$(stat -c %s $sb/test.bin):Drovanel.Test.File" >/var/lib/clamav/drovanel-test.hdb
chown -R clamav:clamav /var/lib/clamav
ok setAntivirus on
clamd_runs || die "clamd does not run"
for _ in $(seq 100); do [ -S /var/run/clamav/clamd.ctl ] && break; sleep 0.1; done
sleep 2  # rspamd reloads its configuration in the background
rc=0; res=$(send_file $sb/test.bin "infected") || rc=$?
[ $rc -eq 5 ] || die "the message with the test signature was not refused ($rc): $res"
grep -q "carries a virus (Drovanel.Test.File" <<<"$res" || die "the refusal does not say why: $res"
printf 'a harmless file\n' >$sb/clean.bin
send_file $sb/clean.bin "clean" >/dev/null || die "a clean attachment was refused"
ok healthcheck >$sb/health.json
$py -c 'import json,sys; d=json.load(open(sys.argv[1])); a=d["antivirus"]; assert a["running"] and a["detail"]=="", d; assert {"name":"clamav-daemon","state":"running"} in d["services"], d' $sb/health.json \
  || die "healthcheck: $(cat $sb/health.json)"

step "on twice, and setupServer after it, change nothing"
unchanged setAntivirus on
before=$(conf_sums)
ok setAntivirus on >/dev/null
[ "$before" = "$(conf_sums)" ] || die "the second setAntivirus on changed files"
unchanged setupServer
ok setupServer >/dev/null
clamd_runs || die "setupServer stopped clamd"

step "turned off: clamd stops and the message is delivered"
ok setAntivirus off
clamd_runs && die "clamd still runs"
[ "$(antivirus enabled)" = False ] || die "getAntivirus still says on"
unchanged setAntivirus off
sleep 2
delivered() { grep -c "to=<alice@a.test>.*status=sent" /var/log/postfix.log; }
before=$(delivered)
send_file $sb/test.bin "after" >/dev/null || die "the test file was refused with scanning off"
for _ in $(seq 150); do [ "$(delivered)" -gt "$before" ] && break; sleep 0.2; done
[ "$(delivered)" -gt "$before" ] || die "the message was not delivered"

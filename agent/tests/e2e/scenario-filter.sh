# The mail filter on the real stack: signing bound to the logged-in sender, inbound scoring
# (GTUBE, DMARC) and filing into Junk per domain, postscreen's blocklist, the send limit, and
# learning from a move into Junk. Sourced by sandbox.sh inside the sandbox.

mkdir -p /etc/drovanel-email
cat >/etc/drovanel-email/config <<CONF
SERVER_NAME=mail.example.test
DNSBL_ZONES=dnsbl.test*2
CONF

# Outside clients on addresses that are neither loopback nor private, as on the internet:
# 203.0.113.5 is clean, 203.0.113.9 is on the blocklist.
ip addr add 203.0.113.5/32 dev lo
ip addr add 203.0.113.9/32 dev lo
# A local DNS server for the blocklist and a domain publishing SPF and DMARC p=reject;
# every other name does not exist.
cat >$sb/records.json <<'JSON'
{"9.113.0.203.dnsbl.test": {"A": ["127.0.0.2"]},
 "strict.test": {"TXT": ["v=spf1 ip4:198.51.100.1 -all"]},
 "_dmarc.strict.test": {"TXT": ["v=DMARC1; p=reject"]}}
JSON
$tool dns-fake --host 127.0.0.1 --records $sb/records.json --ready $sb/dns.ready &
for _ in $(seq 50); do [ -e $sb/dns.ready ] && break; sleep 0.1; done
echo "nameserver 127.0.0.1" >/etc/resolv.conf

step "setupServer: rspamd and Redis in, OpenDKIM out"
/etc/init.d/opendkim start >/dev/null 2>&1 || true
t0s=$EPOCHREALTIME
ok setupServer
echo "setupServer took $(awk -v a="$t0s" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }') s"
for port in 25 587 465 143 993 11332 11334 6379; do listening $port || die "nothing listens on port $port"; done
/etc/init.d/opendkim status >/dev/null 2>&1 && die "OpenDKIM still runs"
[ "$(postconf -h smtpd_milters)" = "inet:127.0.0.1:11332" ] || die "milter: $(postconf -h smtpd_milters)"
[ "$(stat -c '%U %G %a' /etc/rspamd/drovanel/controller-auth)" = "root vmail 640" ] || die "controller password file: $(stat -c '%U %G %a' /etc/rspamd/drovanel/controller-auth)"
code=$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:11334/stat)
case $code in 401|403) ;; *) die "the controller answers without its password ($code)" ;; esac
curl -sf -H @/etc/rspamd/drovanel/controller-auth http://127.0.0.1:11334/stat >/dev/null || die "the controller refuses its password"
# Memory at rest: RSS summed over each service's processes (shared pages counted in each) and
# the proportional share (PSS), which counts them once.
for name in rspamd redis-server; do
  rss=0; pss=0
  for pid in $(pgrep -x "$name"); do
    rss=$(( rss + $(awk '/^Rss:/ { print $2 }' /proc/$pid/smaps_rollup) ))
    pss=$(( pss + $(awk '/^Pss:/ { print $2 }' /proc/$pid/smaps_rollup) ))
  done
  echo "memory at rest: $name RSS $rss KiB, PSS $pss KiB"
done
unchanged setupServer

step "two tenants"
ok setupEmailServer a.test mail >/dev/null
ok setupEmailServer b.test mail >/dev/null
ok addUser a.test alice "$(b64 'alice pw')"
ok addUser b.test bob "$(b64 'bob pw')"
ok getDkimRecord a.test >$sb/dkim-a.json
ok getDkimRecord b.test >$sb/dkim-b.json

step "a header From: of another tenant's domain is refused; bob's own mail is signed as b.test"
rc=0; res=$($tool submit --host 127.0.0.1 --source 127.0.0.2 --user bob@b.test --password 'bob pw' --sender bob@b.test \
  --header-from boss@a.test --to alice@a.test --subject "as boss" --body x) || rc=$?
[ $rc -eq 5 ] || die "bob could send as boss@a.test ($rc): $res"
grep -q "boss@a.test is not one bob@b.test may send as" <<<"$res" || die "the refusal does not say why: $res"
$tool submit --host 127.0.0.1 --source 127.0.0.2 --user bob@b.test --password 'bob pw' --sender bob@b.test \
  --to alice@a.test --subject "from bob" --body "bob writes" || die "bob's own mail was refused"
$tool imap-wait --host 127.0.0.1 --source 127.0.0.2 --user alice@a.test --password 'alice pw' --subject "from bob" \
  --save $sb/bob.eml >/dev/null || die "bob's mail did not arrive"
$tool dkim-verify --record $sb/dkim-b.json --message $sb/bob.eml || die "bob's mail is not signed with b.test's key"
grep -q "d=a.test" $sb/bob.eml && die "bob's mail carries a signature of a.test"

step "GTUBE from outside is refused"
gtube='XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X'
rc=0; $tool send --host 127.0.0.1 --source 203.0.113.5 --sender x@outside.test --to alice@a.test --subject gtube --body "$gtube" || rc=$?
[ $rc -eq 5 ] || die "GTUBE was not refused ($rc)"

step "a forged sender of a DMARC p=reject domain is refused"
rc=0; $tool send --host 127.0.0.1 --source 203.0.113.5 --sender ceo@strict.test --to alice@a.test --subject forged --body x || rc=$?
[ $rc -eq 5 ] || die "mail failing strict.test's DMARC was not refused ($rc)"

step "a client on the blocklist is turned away by postscreen"
rc=0; res=$($tool send --host 127.0.0.1 --source 203.0.113.9 --sender x@outside.test --to alice@a.test --subject listed --body x) || rc=$?
[ $rc -ne 0 ] || die "a listed client got its mail in"
grep -q "dnsbl.test" <<<"$res" || die "the refusal does not name the blocklist: $res"
grep -q "postscreen.*DNSBL rank 2 for \[203.0.113.9\]" /var/log/postfix.log || die "postscreen did not rank the client"

step "per domain: the same message goes to a.test's Junk (its default scores) and to b.test's inbox"
ok setFilterSettings b.test '{"add_header":30,"junk":30,"reject":50}'
ok getFilterSettings b.test >$sb/filter-b.json
$py -c 'import json,sys; d=json.load(open(sys.argv[1])); assert d["junk"]==30 and d["reject"]==50 and d["send_limit"]==300 and d["greylist"] is False, d' $sb/filter-b.json || die "getFilterSettings: $(cat $sb/filter-b.json)"
expect_rc 1 setFilterSettings b.test '{"junk":60}'
expect_rc 2 setFilterSettings b.test '{"bogus":1}'
sleep 2  # rspamd reloads its settings in the background
for who in alice@a.test bob@b.test; do
  $tool send --host 127.0.0.1 --source 203.0.113.5 --sender x@outside.test --to $who --subject "sloppy for $who" --minimal \
    --body "a message without date or message id, sent in a hurry by someone who does not care about anything" || die "mail for $who refused"
done
$tool imap-wait --host 127.0.0.1 --source 127.0.0.2 --user alice@a.test --password 'alice pw' --mailbox Junk --subject "sloppy for alice@a.test" >/dev/null \
  || die "the message is not in alice's Junk"
$tool imap-wait --host 127.0.0.1 --source 127.0.0.2 --user bob@b.test --password 'bob pw' --subject "sloppy for bob@b.test" >/dev/null \
  || die "the message is not in bob's inbox"

step "moving a message into Junk teaches the filter"
stat_learned() { curl -sf -H @/etc/rspamd/drovanel/controller-auth http://127.0.0.1:11334/stat | $py -c 'import json,sys; print(json.load(sys.stdin)["learned"])'; }
before=$(stat_learned)
$tool imap-move --host 127.0.0.1 --source 127.0.0.2 --user bob@b.test --password 'bob pw' --subject "sloppy for bob@b.test" --into Junk \
  || die "the move failed"
learned=$before
for _ in $(seq 50); do
  learned=$(stat_learned)
  [ "$learned" -gt "$before" ] && break; sleep 0.2
done
[ "$learned" -gt "$before" ] || die "the filter learned nothing ($before before, $learned after)"

step "the send limit defers message N+1"
ok setFilterSettings a.test '{"send_limit":2}'
sleep 2
# The count is per clock hour: stay clear of the hour's end.
[ $(( 3600 - $(date +%s) % 3600 )) -gt 30 ] || sleep 31
for n in 1 2; do
  $tool submit --host 127.0.0.1 --source 127.0.0.2 --user alice@a.test --password 'alice pw' --sender alice@a.test \
    --to bob@b.test --subject "limit $n" --body x >/dev/null || die "message $n under the limit was refused"
done
rc=0; res=$($tool submit --host 127.0.0.1 --source 127.0.0.2 --user alice@a.test --password 'alice pw' --sender alice@a.test \
  --to bob@b.test --subject "limit 3" --body x) || rc=$?
[ $rc -eq 6 ] || die "message 3 over the limit was not deferred ($rc): $res"
grep -q "limit of 2 messages an hour" <<<"$res" || die "the deferral does not say why: $res"
# The hit is reported once for the hour, to a.test only, however many more wait.
$tool submit --host 127.0.0.1 --source 127.0.0.2 --user alice@a.test --password 'alice pw' --sender alice@a.test \
  --to bob@b.test --subject "limit 4" --body x >/dev/null && die "message 4 over the limit was not deferred"
ok sendLimitHits a.test >$sb/hits-a.json
$py -c 'import json,sys; d=json.load(open(sys.argv[1])); h=d["hits"]; assert len(h)==1 and h[0]["mailbox"]=="alice@a.test" and h[0]["limit"]==2 and h[0]["time"], d' $sb/hits-a.json \
  || die "sendLimitHits a.test: $(cat $sb/hits-a.json)"
ok sendLimitHits b.test >$sb/hits-b.json
$py -c 'import json,sys; d=json.load(open(sys.argv[1])); assert d["hits"]==[], d' $sb/hits-b.json || die "sendLimitHits b.test: $(cat $sb/hits-b.json)"

step "the last verdicts of a domain, and of that domain only"
ok filterHistory b.test >$sb/history-b.json
$py - $sb/history-b.json <<'PY' || die "filterHistory b.test: $(cat $sb/history-b.json)"
import json, sys
d = json.load(open(sys.argv[1]))
v = d["verdicts"]
assert d["domain"] == "b.test" and v, d
# b.test's own recipients, or mail its own mailboxes sent; never alice's mail from outside.
assert all(x["sender"].endswith("@b.test") or x["recipient"].endswith("@b.test") for x in v), v
assert all(x["time"] and x["action"] for x in v), v
PY

step "healthcheck names the filter's services"
ok healthcheck >$sb/health.json
$py -c 'import json,sys; d=json.load(open(sys.argv[1])); s={x["name"]:x["state"] for x in d["services"]}; assert s["rspamd"]=="running" and s["redis-server"]=="running" and "opendkim" not in s and "clamav-daemon" not in s, d; assert [h["mailbox"] for h in d["send_limit_hits"]]==["alice@a.test"], d' $sb/health.json \
  || die "healthcheck: $(cat $sb/health.json)"

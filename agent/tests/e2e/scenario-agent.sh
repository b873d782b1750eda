# The agent through a mail server's life, each step checked with real mail clients.
# Sourced by sandbox.sh inside the sandbox.

mkdir -p /etc/drovanel-email
cat >/etc/drovanel-email/config <<CONF
SERVER_NAME=mail.example.test
ACME_SERVER_URL=https://localhost:14000/dir
ACME_CA_BUNDLE=$sb/pebble/ca.pem
CONF

# ---- the command contract -------------------------------------------------------------------
step "bad commands change nothing and exit 2"
expect_rc 2 frobnicate
expect_rc 2 addUser example.test alice
expect_rc 2 setupEmailServer ../etc mail
expect_rc 2 addUser example.test 'a/b' "$(b64 x)"
expect_rc 2 setupOutboundRelay example.test 'relay.example.com;rm -rf /' u p
expect_rc 2 setupOutboundRelay relay.example.com u p
expect_rc 2 downloadLogs example.test other.test
[ ! -e /etc/postfix/drovanel ] || die "a refused command changed the configuration"

# ---- setupServer -----------------------------------------------------------------------------
step "setupServer"
ok setupServer
for port in 25 587 465 143 993 11332; do listening $port || die "nothing listens on port $port"; done
[ "$(postconf -h mynetworks)" = '127.0.0.1/32 [::1]/128' ] || die "mynetworks is $(postconf -h mynetworks)"
[ "$(stat -c '%U %a' /var/vmail)" = "vmail 750" ] || die "/var/vmail: $(stat -c '%U %a' /var/vmail)"
grep -q nologin <<<"$(getent passwd vmail)" || die "vmail account"
step "setupServer again changes nothing"
sum1=$(find /etc/postfix /etc/dovecot /etc/opendkim* /etc/rspamd -type f -exec sha256sum {} + | sort)
ok setupServer
sum2=$(find /etc/postfix /etc/dovecot /etc/opendkim* /etc/rspamd -type f -exec sha256sum {} + | sort)
[ "$sum1" = "$sum2" ] || die "a second setupServer changed files: $(diff <(echo "$sum1") <(echo "$sum2"))"
unchanged setupServer

# ---- a mail domain and a mailbox --------------------------------------------------------------
step "setupEmailServer example.test: check mode first, then the run, then again"
sum1=$(conf_sums)
check_flag=--check ok setupEmailServer example.test mail >$sb/plan.json
[ "$sum1" = "$(conf_sums)" ] || die "check mode changed files"
$py -c 'import json,sys; d=json.load(open(sys.argv[1])); c={(x["kind"],x["target"],x["action"]) for x in d["changes"]}; assert d["changed"] and ("row","domain example.test","insert") in c and ("key","/etc/opendkim/keys/example.test/mail.private","create") in c and ("service","rspamd","reload") in c, d' $sb/plan.json || die "check mode plan: $(cat $sb/plan.json)"
ok setupEmailServer example.test mail
sum1=$(conf_sums)
ok setupEmailServer example.test mail >/dev/null
[ "$sum1" = "$(conf_sums)" ] || die "a second setupEmailServer changed files"
unchanged setupEmailServer example.test mail
[ "$(stat -c '%U %a' /etc/opendkim/keys/example.test/mail.private)" = "_rspamd 600" ] || die "DKIM key owner/mode"
ok getDkimRecord example.test >$sb/dkim.json
$py -c 'import json,sys; d=json.load(open(sys.argv[1])); assert d["name"]=="mail._domainkey.example.test" and d["selector"]=="mail" and d["value"].startswith("v=DKIM1; h=sha256; k=rsa; p="), d' $sb/dkim.json || die "getDkimRecord"
expect_rc 1 getDkimRecord other.test

step "addUser with quotes and backslashes in the password"
pw='pa"ss'"'"'w\ord\\"$x'
ok addUser example.test alice "$(b64 "$pw")"
! grep -rqF "$pw" /var/log /etc || die "the password is written somewhere in clear"
expect_rc 1 addUser example.test alice "$(b64 other)"
expect_rc 1 changePassword example.test nobody "$(b64 other)"
doveadm pw -t "$(sql "SELECT password FROM mailboxes WHERE address='alice@example.test'")" -p "$pw" >/dev/null || die "doveadm does not accept the hash"

step "a message to port 25 lands and is read over IMAP"
$tool send --host 127.0.0.1 --source 127.0.0.2 --sender someone@outside.test --to alice@example.test --subject "inbound 1" --body "hello alice" || die "port 25 refused mail for alice"
$tool imap-wait --host 127.0.0.1 --source 127.0.0.2 --user alice@example.test --password "$pw" --subject "inbound 1" || die "message not in alice's inbox"
$tool send --host 127.0.0.1 --source 127.0.0.2 --sender someone@outside.test --to bob@elsewhere.test --subject relay --body x && die "port 25 relays for outsiders"
$tool send --host 127.0.0.1 --source 127.0.0.2 --sender someone@outside.test --to nobody@example.test --subject x --body x && die "port 25 accepts unknown mailboxes"

step "wrong passwords are refused on IMAP and on submission"
rc=0; $tool imap-login --host 127.0.0.1 --source 127.0.0.3 --user alice@example.test --password wrong || rc=$?
[ $rc -eq 3 ] || die "IMAP accepted a wrong password ($rc)"
rc=0; $tool submit --host 127.0.0.1 --source 127.0.0.4 --user alice@example.test --password wrong --sender alice@example.test --to x@outside.test --subject x --body x || rc=$?
[ $rc -eq 3 ] || die "submission accepted a wrong password ($rc)"

step "relay: submission on 587 goes out through the domain's relay, DKIM-signed"
mkdir -p $sb/sink/mail
openssl req -x509 -newkey rsa:2048 -nodes -keyout $sb/sink/key.pem -out $sb/sink/cert.pem -days 2 -subj /CN=relay.test 2>/dev/null
$tool sink --host 127.0.0.5 --port 2525 --dir $sb/sink/mail --cert $sb/sink/cert.pem --key $sb/sink/key.pem --user relayuser --password 'relay pass:word' &
for _ in $(seq 100); do [ -e $sb/sink/mail/ready ] && break; sleep 0.1; done
ok setupOutboundRelay example.test 127.0.0.5:2525 relayuser 'relay pass:word'
unchanged setupOutboundRelay example.test 127.0.0.5:2525 relayuser 'relay pass:word'
[ -z "$(postconf -h relayhost)" ] || die "a domain's relay became the host's relayhost"
[ "$(stat -c '%a' /etc/postfix/drovanel/relay_passwd)" = 600 ] && [ "$(stat -c '%a' /etc/postfix/drovanel/relay_passwd.db)" = 600 ] || die "relay password map is not root-only"
! grep -rqF 'relay pass:word' /var/log || die "relay password in a log"
$tool submit --host 127.0.0.1 --source 127.0.0.2 --port 587 --user alice@example.test --password "$pw" --sender alice@example.test --to carol@outside.test --subject "outbound 1" --body "to the world" || die "submission on 587 failed"
for _ in $(seq 150); do ls $sb/sink/mail/*.eml >/dev/null 2>&1 && break; sleep 0.2; done
msg=$(ls $sb/sink/mail/*.eml 2>/dev/null | head -1)
[ -n "$msg" ] || die "nothing reached the relay sink"
grep -q "outbound 1" "$msg" || die "the relay got another message"
$tool dkim-verify --record $sb/dkim.json --message "$msg" || die "DKIM"
rc=0; $tool submit --host 127.0.0.1 --source 127.0.0.2 --port 587 --user alice@example.test --password "$pw" --sender ceo@example.test --to carol@outside.test --subject forged --body x || rc=$?
[ $rc -eq 4 ] || die "submission let alice send as another address ($rc)"
$tool submit --host 127.0.0.1 --source 127.0.0.2 --port 465 --user alice@example.test --password "$pw" --sender alice@example.test --to alice@example.test --subject "over 465" --body "implicit TLS" || die "submission on 465 failed"
$tool imap-wait --host 127.0.0.1 --port 993 --source 127.0.0.2 --user alice@example.test --password "$pw" --subject "over 465" || die "message over 465 not delivered"

step "two tenants: each domain's relay carries only its own senders' mail"
ok setupEmailServer b.test mail
pwb='bob pass'
ok addUser b.test bob "$(b64 "$pwb")"
mkdir -p $sb/sinkb/mail
$tool sink --host 127.0.0.6 --port 2526 --dir $sb/sinkb/mail --cert $sb/sink/cert.pem --key $sb/sink/key.pem --user hostrelay --password 'host pw' &
for _ in $(seq 100); do [ -e $sb/sinkb/mail/ready ] && break; sleep 0.1; done
ok setupDefaultRelay 127.0.0.6:2526 hostrelay 'host pw'
[ "$(postconf -h relayhost)" = "[127.0.0.6]:2526" ] || die "the host relay is not the relayhost: $(postconf -h relayhost)"
# A domain relay without a login would log in with the host relay's account.
expect_rc 1 setupOutboundRelay b.test 127.0.0.6:2526 '' ''
for f in sender_relay relay_tls; do
  for g in $f $f.db; do
    [ "$(stat -c '%U %G %a' /etc/postfix/drovanel/$g)" = "root postfix 640" ] || die "$g: $(stat -c '%U %G %a' /etc/postfix/drovanel/$g)"
  done
done
$tool submit --host 127.0.0.1 --source 127.0.0.9 --port 587 --user bob@b.test --password "$pwb" --sender bob@b.test --to dave@outside.test --subject "from b" --body "b's mail" || die "bob's submission failed"
$tool submit --host 127.0.0.1 --source 127.0.0.2 --port 587 --user alice@example.test --password "$pw" --sender alice@example.test --to carol@outside.test --subject "outbound 2" --body "a's mail" || die "alice's submission failed"
for _ in $(seq 150); do grep -lq "from b" $sb/sinkb/mail/*.eml 2>/dev/null && grep -lq "outbound 2" $sb/sink/mail/*.eml 2>/dev/null && break; sleep 0.2; done
grep -lq "from b" $sb/sinkb/mail/*.eml 2>/dev/null || die "bob's mail did not leave through the host relay"
grep -lq "outbound 2" $sb/sink/mail/*.eml 2>/dev/null || die "alice's mail did not leave through her domain's relay"
! grep -lq "from b" $sb/sink/mail/*.eml 2>/dev/null || die "bob's mail left through example.test's relay"
! grep -lq "outbound 2" $sb/sinkb/mail/*.eml 2>/dev/null || die "alice's mail left through the host relay"
ok healthcheck b.test >$sb/health-b.json
$py -c 'import json,sys; d=json.load(open(sys.argv[1])); assert [x["domain"] for x in d["dkim"]]==["b.test"] and d["services"], d' $sb/health-b.json || die "healthcheck b.test: $(cat $sb/health-b.json)"
! grep -q "example.test" $sb/health-b.json || die "healthcheck b.test names the other tenant"

step "changePassword: the old password is refused, the new one accepted"
pw2='new\"pass'
ok changePassword example.test alice "$(b64 "$pw2")"
rc=0; $tool imap-login --host 127.0.0.1 --source 127.0.0.6 --user alice@example.test --password "$pw" || rc=$?
[ $rc -eq 3 ] || die "the old password still works ($rc)"
$tool imap-login --host 127.0.0.1 --source 127.0.0.7 --user alice@example.test --password "$pw2" || die "the new password is refused"

step "listUsers"
ok listUsers example.test >$sb/users.json
$py -c 'import json,sys; d=json.load(open(sys.argv[1])); u=d["users"]; assert d["domain"]=="example.test" and len(u)==1 and u[0]["address"]=="alice@example.test" and u[0]["size_bytes"]>0 and u[0]["messages"]>=2, d' $sb/users.json || die "listUsers"

step "healthcheck, and again with Dovecot stopped"
ok healthcheck >$sb/health.json
$py -c 'import json,sys; d=json.load(open(sys.argv[1])); assert d["ok"] is True, d; assert all(p["listening"] for p in d["ports"]); assert {"domain":"example.test","selector":"mail","key_present":True} in d["dkim"] and len(d["dkim"])==2; assert d["certificates"][0]["days_left"]>3000' $sb/health.json || die "healthcheck"
/etc/init.d/dovecot stop >/dev/null
ok healthcheck >$sb/health.json
$py -c 'import json,sys; d=json.load(open(sys.argv[1])); s={x["name"]:x["state"] for x in d["services"]}; p={x["port"]:x["listening"] for x in d["ports"]}; assert d["ok"] is False and s["dovecot"]=="failed" and s["postfix"]=="running" and not p[143] and not p[993] and p[25], d' $sb/health.json || die "healthcheck with Dovecot stopped"
/etc/init.d/dovecot start >/dev/null

step "sendTest"
ok sendTest postmaster@example.test alice@example.test "Grüße ✓ $(printf 'x%.0s' $(seq 60))" "Test body
.line with a dot" owner@outside.test
grep -Eq "queued as [0-9A-Za-z]+" <<<"$out" || die "sendTest printed no queue id"
$tool imap-wait --host 127.0.0.1 --source 127.0.0.7 --user alice@example.test --password "$pw2" --subject "Grüße ✓ $(printf 'x%.0s' $(seq 60))" >$sb/test.json || die "the test message did not arrive"
$py -c 'import json,sys; d=json.load(open(sys.argv[1])); assert d["reply_to"]=="owner@outside.test" and d["date"] and d["message_id"].endswith("@example.test>") and ".line with a dot" in d["body"], d' $sb/test.json || die "test message headers"
expect_rc 2 sendTest postmaster@example.test alice@example.test $'two\r\nBcc: x@y.test' body owner@outside.test

step "createCertificate against a local ACME server"
mkdir -p $sb/pebble && cd $sb/pebble
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=sandbox-ca \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout key.pem -out req.csr -subj /CN=localhost 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >ext.cnf
openssl x509 -req -in req.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out cert.pem -days 2 -extfile ext.cnf 2>/dev/null
cat >config.json <<JSON
{"pebble": {"listenAddress": "127.0.0.1:14000", "managementListenAddress": "127.0.0.1:15000",
 "certificate": "$sb/pebble/cert.pem", "privateKey": "$sb/pebble/key.pem",
 "httpPort": 80, "tlsPort": 443, "ocspResponderURL": "", "externalAccountBindingRequired": false}}
JSON
PEBBLE_VA_NOSLEEP=1 PEBBLE_WFE_NONCEREJECT=0 pebble -config config.json >$sb/pebble/log 2>&1 &
cd /
for _ in $(seq 100); do listening 14000 && break; sleep 0.1; done
ok createCertificate example.test mail admin@example.test
ok getCertificates example.test mail >$sb/certs.json
$py -c 'import json,sys; d=json.load(open(sys.argv[1])); c=[x for x in d["certificates"] if x["name"]=="mail.example.test"]; assert c and c[0]["self_signed"] is False and "Pebble" in c[0]["issuer"] and c[0]["days_left"]>=1 and "postfix" in c[0]["used_by"], d' $sb/certs.json || die "getCertificates: $(cat $sb/certs.json)"
issuer=$(echo | openssl s_client -connect 127.0.0.1:993 -servername mail.example.test 2>/dev/null | openssl x509 -noout -issuer)
grep -q Pebble <<<"$issuer" || die "Dovecot does not serve the new certificate: $issuer"
issuer=$(echo | openssl s_client -starttls smtp -connect 127.0.0.1:587 -servername mail.example.test 2>/dev/null | openssl x509 -noout -issuer)
grep -q Pebble <<<"$issuer" || die "Postfix does not serve the new certificate: $issuer"

step "downloadLogs: the host's, then each tenant's own"
ok downloadLogs >$sb/logs.txt
grep -q "postfix/submission" $sb/logs.txt && grep -q "dovecot" $sb/logs.txt || die "the logs miss Postfix or Dovecot lines"
grep -q "bob@b.test" $sb/logs.txt && grep -q "alice@example.test" $sb/logs.txt || die "the host's logs miss a tenant"
ok downloadLogs b.test >$sb/logs-b.txt
grep -q "sasl_username=bob@b.test" $sb/logs-b.txt && grep -q "from=<bob@b.test>" $sb/logs-b.txt || die "b.test's logs miss its own lines"
grep -E "@example\.test|127\.0\.0\.[2-57]\b" $sb/logs-b.txt && die "b.test's logs hold the other tenant's addresses or clients"
ok downloadLogs example.test >$sb/logs-a.txt
grep -q "sasl_username=alice@example.test" $sb/logs-a.txt && grep -q "user=<alice@example.test>" $sb/logs-a.txt || die "example.test's logs miss its own lines"
grep -E "b\.test|127\.0\.0\.9\b" $sb/logs-a.txt && die "example.test's logs hold the other tenant's addresses or clients"

step "removeEmailServer keeps the mail aside"
ok removeEmailServer example.test mail
ls -d /var/vmail/.removed/example.test-*/alice/Maildir >/dev/null || die "alice's mail was not kept aside"
[ -z "$(sql "SELECT name FROM domains WHERE name='example.test'; SELECT address FROM mailboxes WHERE domain='example.test'")" ] || die "the domain is still configured"
! grep -q example.test /etc/rspamd/local.d/settings.conf || die "the filter still has the domain's settings"
$tool send --host 127.0.0.1 --source 127.0.0.2 --sender someone@outside.test --to alice@example.test --subject x --body x && die "mail for a removed domain is accepted"
ok removeEmailServer example.test mail
[ "$(stat -c '%U %a' /var/vmail/.removed)" = "root 700" ] || die "/var/vmail/.removed: $(stat -c '%U %a' /var/vmail/.removed)"
setpriv --reuid vmail --regid vmail --clear-groups ls /var/vmail/.removed >/dev/null 2>&1 && die "vmail (Dovecot) can reach removed mail"
[ ! -e /etc/opendkim/keys/example.test ] || die "the removed domain's DKIM key stayed"
! grep -q example.test /etc/postfix/drovanel/sender_relay /etc/postfix/drovanel/relay_passwd || die "the removed domain's relay stayed"

step "the domain set up again by a new owner: a new DKIM key, the old mail out of reach"
ok setupEmailServer example.test mail
ok getDkimRecord example.test >$sb/dkim2.json
$py -c 'import json,sys; a=json.load(open(sys.argv[1])); b=json.load(open(sys.argv[2])); assert a["value"]!=b["value"], "same key"' $sb/dkim.json $sb/dkim2.json || die "the re-added domain got the old DKIM key"
ok addUser example.test alice "$(b64 'new owner')"
$tool imap-login --host 127.0.0.1 --source 127.0.0.2 --user alice@example.test --password 'new owner' || die "the new owner cannot log in"
$tool imap-wait --host 127.0.0.1 --source 127.0.0.2 --user alice@example.test --password 'new owner' --subject "inbound 1" --timeout 1 && die "the new owner reads the old owner's mail"
ls -d /var/vmail/.removed/example.test-*/alice/Maildir >/dev/null || die "the old mail is gone"

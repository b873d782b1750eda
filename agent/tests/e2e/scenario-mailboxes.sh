# Daily mail administration on the real stack: aliases and the catch-all, a forward with an SRS
# sender, an alias domain, quotas refused at RCPT with their warnings, a mailbox removed with its
# mail, an import. Sourced by sandbox.sh inside the sandbox.

mkdir -p /etc/drovanel-email
printf 'SERVER_NAME=mail.example.test\n' >/etc/drovanel-email/config
echo "127.0.0.1 alias.test" >>/etc/hosts

send() { $tool send --host 127.0.0.1 --source 127.0.0.2 --sender someone@outside.test "$@"; }
inbox() { $tool imap-wait --host 127.0.0.1 --source 127.0.0.2 "$@"; }

step "bad arguments are refused before anything runs"
expect_rc 2 addUser example.test dave "$(b64 pw)" -1
expect_rc 2 addUser example.test dave "$(b64 pw)" 1.5
expect_rc 2 setQuota example.test dave ''
expect_rc 2 setAliases example.test '{"source":"a"}'
expect_rc 2 setAliases example.test '[{"source":"a b","destinations":["x@y.test"]}]'
expect_rc 2 setAliases example.test '[{"source":"a","destinations":["x@y.test, z@w.test"]}]'
expect_rc 2 setDomainAliases example.test '["example.test"]'
expect_rc 2 importUsers example.test 'not base64!'

step "a host set up with files before the database: setupServer moves them in"
# The agent's files as an earlier version left them: a domain, a mailbox with a quota, an alias.
mkdir -p /etc/postfix/drovanel/aliases /etc/dovecot/drovanel
echo 'old.test OK' >/etc/postfix/drovanel/domains
echo 'carol@old.test old.test/carol/' >/etc/postfix/drovanel/mailboxes
echo 'oldteam carol@old.test' >/etc/postfix/drovanel/aliases/old.test
postmap /etc/postfix/drovanel/domains /etc/postfix/drovanel/mailboxes
echo "carol@old.test:$(doveadm pw -s SHA512-CRYPT -p 'carol pw')::::::userdb_quota_rule=*:storage=7M" >/etc/dovecot/drovanel/old.test.passwd
ok setupServer >/dev/null
[ "$(sql "SELECT quota_mb FROM mailboxes WHERE address='carol@old.test'")" = 7 ] || die "the old mailbox or its quota did not move in"
[ "$(sql "SELECT destinations FROM aliases WHERE address='oldteam@old.test'")" = carol@old.test ] || die "the old alias did not move in"
for f in /etc/postfix/drovanel/domains /etc/postfix/drovanel/domains.db /etc/postfix/drovanel/aliases /etc/dovecot/drovanel/old.test.passwd; do
  [ ! -e $f ] || die "$f was not moved aside"
done
ls /etc/postfix/drovanel/migrated-*/old.test.passwd >/dev/null || die "the old passwd-file was not kept aside"
unchanged setupServer
$tool imap-login --host 127.0.0.1 --source 127.0.0.2 --user carol@old.test --password 'carol pw' || die "the migrated mailbox cannot log in"
$tool send --host 127.0.0.1 --source 127.0.0.2 --sender someone@outside.test --to oldteam@old.test --subject "to the old team" --body x \
  || die "mail to the migrated alias refused"
$tool imap-wait --host 127.0.0.1 --source 127.0.0.2 --user carol@old.test --password 'carol pw' --subject "to the old team" >/dev/null \
  || die "the migrated alias did not reach carol"

step "the lookups' account only reads, and only root, Postfix and Dovecot have its password"
[ "$(stat -c '%U %G %a' /etc/dovecot/drovanel-sql.conf.ext)" = "root dovecot 640" ] || die "Dovecot's SQL file: $(stat -c '%U %G %a' /etc/dovecot/drovanel-sql.conf.ext)"
for f in /etc/postfix/drovanel/sql/*.cf; do
  [ "$(stat -c '%U %G %a' $f)" = "root postfix 640" ] || die "$f: $(stat -c '%U %G %a' $f)"
done
rpw=$(sed -n 's/^connect = .* password=\([0-9a-f]*\).*/\1/p' /etc/dovecot/drovanel-sql.conf.ext)
[ ${#rpw} -ge 32 ] || die "no password for the read-only account"
grep -rq "$rpw" /var/log/ /tmp/*.out 2>/dev/null && die "the read-only account's password is in a log"
reader() { MYSQL_PWD=$rpw mariadb -N -u drovanel_mail_read drovanel_mail -e "$1"; }
[ "$(reader "SELECT COUNT(*) FROM mailboxes")" -ge 1 ] || die "the read-only account cannot read"
reader "INSERT INTO domains VALUES ('evil.test')" 2>/dev/null && die "the read-only account could write"
reader "UPDATE mailboxes SET password='x'" 2>/dev/null && die "the read-only account could change a password"
reader "SELECT 1 FROM mysql.user" 2>/dev/null && die "the read-only account reads beyond the mail tables"

step "a domain with three mailboxes, one of them with a quota; each usable at once"
ok setupEmailServer example.test mail >/dev/null
pw='alice pw'
ok addUser example.test alice "$(b64 "$pw")"
# Within the same second: no file for Dovecot to notice, the row is there.
$tool imap-login --host 127.0.0.1 --source 127.0.0.2 --user alice@example.test --password "$pw" || die "a new mailbox cannot log in at once"
ok changePassword example.test alice "$(b64 "new pw")" >/dev/null
$tool imap-login --host 127.0.0.1 --source 127.0.0.2 --user alice@example.test --password "new pw" || die "a changed password does not work at once"
ok changePassword example.test alice "$(b64 "$pw")" >/dev/null
ok addUser example.test bob "$(b64 "$pw")"
ok addUser example.test dave "$(b64 "$pw")" 1
[ ! -e /etc/dovecot/drovanel/example.test.passwd ] || die "a passwd-file was written"

step "aliases and a catch-all"
aliases='[{"source":"team","destinations":["alice@example.test","bob@example.test"]},
 {"source":"sales","destinations":["alice@example.test"]},
 {"source":"@","destinations":["bob@example.test"]},
 {"source":"fwd","destinations":["someone@far.test"]}]'
ok setAliases example.test "$aliases"
sum1=$(conf_sums)
ok setAliases example.test "$aliases" >/dev/null
[ "$sum1" = "$(conf_sums)" ] || die "a second setAliases changed files"
unchanged setAliases example.test "$aliases"
expect_rc 1 setAliases example.test '[{"source":"alice","destinations":["bob@example.test"]}]'
expect_rc 1 setAliases example.test '[{"source":"a","destinations":["b@example.test"]},{"source":"b","destinations":["a@example.test"]}]'
[ "$sum1" = "$(conf_sums)" ] || die "a refused setAliases changed files"
send --to team@example.test --subject "to the team" --body x || die "mail to an alias refused"
inbox --user alice@example.test --password "$pw" --subject "to the team" >/dev/null || die "alice did not get the team's mail"
inbox --user bob@example.test --password "$pw" --subject "to the team" >/dev/null || die "bob did not get the team's mail"
send --to whoever@example.test --subject "to nobody" --body x || die "the catch-all refused mail"
inbox --user bob@example.test --password "$pw" --subject "to nobody" >/dev/null || die "the catch-all did not get mail for an unknown address"
send --to sales@example.test --subject "to sales" --body x || die "mail to sales refused"
send --to alice@example.test --subject "to alice" --body x || die "mail to alice refused"
inbox --user alice@example.test --password "$pw" --subject "to sales" >/dev/null || die "sales did not reach alice"
inbox --user alice@example.test --password "$pw" --subject "to alice" >/dev/null || die "alice's own mail did not reach her"
inbox --user bob@example.test --password "$pw" --subject "to sales" --timeout 1 >/dev/null && die "the catch-all won over an exact alias"
inbox --user bob@example.test --password "$pw" --subject "to alice" --timeout 1 >/dev/null && die "the catch-all won over a mailbox"

step "a forward to an outside address leaves with an SRS sender"
mkdir -p $sb/sink/mail
openssl req -x509 -newkey rsa:2048 -nodes -keyout $sb/sink/key.pem -out $sb/sink/cert.pem -days 2 -subj /CN=relay.test 2>/dev/null
$tool sink --host 127.0.0.5 --port 2525 --dir $sb/sink/mail --cert $sb/sink/cert.pem --key $sb/sink/key.pem --user relayuser --password 'relay pw' &
for _ in $(seq 100); do [ -e $sb/sink/mail/ready ] && break; sleep 0.1; done
ok setupDefaultRelay 127.0.0.5:2525 relayuser 'relay pw' >/dev/null
send --to fwd@example.test --subject "forward me" --body x || die "mail to the forward refused"
for _ in $(seq 150); do ls $sb/sink/mail/*.eml >/dev/null 2>&1 && break; sleep 0.2; done
msg=$(grep -l "forward me" $sb/sink/mail/*.eml 2>/dev/null | head -1)
[ -n "$msg" ] || die "the forward did not leave"
grep -Eq '^SRS0=[^@]+=outside\.test=someone@mail\.example\.test$' "$msg.from" || die "the forward's envelope sender is $(cat "$msg.from")"
# A reply (or a bounce) to that sender is taken in and goes back to the original one.
$tool send --host 127.0.0.1 --source 127.0.0.2 --sender someone@far.test --to "$(cat "$msg.from")" --subject "reply to the forward" --body x \
  || die "the SRS address refused a reply"
for _ in $(seq 150); do grep -lq "reply to the forward" $sb/sink/mail/*.eml 2>/dev/null && break; sleep 0.2; done
reply=$(grep -l "reply to the forward" $sb/sink/mail/*.eml 2>/dev/null | head -1)
[ -n "$reply" ] || die "the reply to the SRS address did not go back out"
[ "$(cat "$reply.to")" = someone@outside.test ] || die "the reply went to $(cat "$reply.to"), not to the original sender"

step "an alias domain delivers to the mailbox of the same name"
ok setDomainAliases example.test '["alias.test"]'
expect_rc 1 setupEmailServer alias.test mail
send --to alice@alias.test --subject "via the alias domain" --body x || die "mail to the alias domain refused"
inbox --user alice@example.test --password "$pw" --subject "via the alias domain" >/dev/null || die "mail to alice@alias.test did not reach alice"
send --to team@alias.test --subject "team via the alias domain" --body x || die "mail to an alias at the alias domain refused"
inbox --user bob@example.test --password "$pw" --subject "team via the alias domain" >/dev/null || die "an alias at the alias domain did not reach bob"

step "quotas: a warning at 80%, a full mailbox refuses mail at RCPT"
send --to dave@example.test --subject "big one" --body x --body-bytes 900000 || die "dave's first message refused"
inbox --user dave@example.test --password "$pw" --subject "Your mailbox is 80% full" >/dev/null || die "no quota warning for dave"
send --to bob@example.test --subject "filler" --body x --body-bytes 1100000 || die "bob's large message refused"
inbox --user bob@example.test --password "$pw" --subject "filler" >/dev/null || die "bob's large message not delivered"
ok setQuota example.test bob 1
out=$(send --to bob@example.test --subject "one too many" --body x) && die "a full mailbox accepted mail: $out"
grep -q "552" <<<"$out" || die "not refused with 552 at RCPT: $out"
expect_rc 1 setQuota example.test nobody 5
ok listUsers example.test >$sb/users.json
$py -c 'import json,sys; u={x["user"]:x for x in json.load(open(sys.argv[1]))["users"]}; assert u["bob"]["quota_mb"]==1 and u["bob"]["used_bytes"]>1048576 and u["dave"]["quota_mb"]==1 and u["alice"]["quota_mb"]==0 and 0<u["alice"]["used_bytes"]<u["alice"]["size_bytes"], u' $sb/users.json || die "listUsers: $(cat $sb/users.json)"
ok setQuota example.test bob 0 >/dev/null
send --to bob@example.test --subject "room again" --body x || die "mail refused after the quota was lifted"

step "removeUser: the mailbox, its login and its mail go, and the aliases forget it"
ok removeUser example.test bob
[ ! -e /var/vmail/example.test/bob ] || die "bob's mail is still there"
rc=0; $tool imap-login --host 127.0.0.1 --source 127.0.0.3 --user bob@example.test --password "$pw" || rc=$?
[ $rc -eq 3 ] || die "bob can still log in ($rc)"
send --to bob@example.test --subject x --body x && die "mail for a removed mailbox accepted"
send --to whoever@example.test --subject x --body x && die "the catch-all of the removed mailbox still accepts mail"
[ "$(sql "SELECT destinations FROM aliases WHERE address='team@example.test'")" = alice@example.test ] || die "team still points to bob"
expect_rc 1 removeUser example.test bob
grep -q "not found" <<<"$err" || die "removing an unknown mailbox: $err"

step "importUsers: every good line added, each bad one reported by number"
csv=$'erin,erin pw\n"frank","pa,""ss",2\nbad name,x\nalice,again\n\nerin,twice\n'
ag importUsers example.test "$(b64 "$csv")"
[ "$rc" -eq 1 ] || die "an import with bad lines exited $rc"
grep -qx "line 1: added erin@example.test" <<<"$out" && grep -qx "line 2: added frank@example.test" <<<"$out" \
  && grep -q "^line 3: invalid mailbox name" <<<"$out" && grep -qx "line 4: mailbox alice@example.test already exists" <<<"$out" \
  && grep -qx "line 6: erin@example.test is on an earlier line" <<<"$out" && grep -qx "imported 2 of 5" <<<"$out" || die "import report: $out"
grep -q "again\|twice\|erin pw" <<<"$out$err" && die "the import printed a password"
$tool imap-login --host 127.0.0.1 --source 127.0.0.2 --user frank@example.test --password 'pa,"ss' || die "an imported mailbox cannot log in"
[ "$(sql "SELECT quota_mb FROM mailboxes WHERE address='frank@example.test'")" = 2 ] || die "the imported quota is missing"

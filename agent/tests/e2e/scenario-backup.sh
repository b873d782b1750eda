# Backups with restic: a host with two domains and mail is backed up; a mailbox emptied by
# mistake comes back (once, however often it is restored); then the whole host is restored on a
# fresh system from the same repository. Sourced by sandbox.sh inside the sandbox.

trap 'echo "FAIL: line $LINENO: $BASH_COMMAND"' ERR

panel_config() {
  mkdir -p /etc/drovanel-email
  printf 'SERVER_NAME=mail.example.test\nDB_NAME=drovanel_email\nDB_USER=drovanel\nDB_PASSWORD=%s\n' "$dbpw" >/etc/drovanel-email/config
}
secs() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }'; }
count() { $tool imap-count --host 127.0.0.1 --source 127.0.0.2 --user "$1" --password "$2" --subject "$3"; }
# ok_to FILE fn args...: as ok, the output into FILE (a failure still shows).
ok_to() {
  local file=$1; shift
  ag "$@"
  [ "$rc" -eq 0 ] || die "agent $1 exited $rc: $err"
  printf '%s\n' "$out" >"$file"
}
# MariaDB with the panel's database login (as the wizard leaves it): a password, not root.
mariadb_up() {
  /etc/init.d/mariadb start >/dev/null 2>&1 || die "MariaDB does not start in the sandbox"
  for _ in $(seq 100); do [ -S /run/mysqld/mysqld.sock ] && break; sleep 0.1; done
  mariadb -e "CREATE USER drovanel@localhost IDENTIFIED BY '$dbpw'; GRANT ALL ON drovanel_email.* TO drovanel@localhost" \
    || die "cannot create the panel's database login"
}

dbpw=db-Pass-4711
panel_config
repo=$sb/backup-repo
secret='b4ckup "pass" w0rd $HOME'
pwa='alice pw 1'
pwb='bob pw 2'

step "a host with two mail domains, mailboxes, mail and the panel's database"
ok setupServer >/dev/null
ok setupEmailServer example.test mail >/dev/null
ok setupEmailServer b.test mail >/dev/null
ok addUser example.test alice "$(b64 "$pwa")"
ok addUser b.test bob "$(b64 "$pwb")"
step "mail for both"
for i in 1 2 3; do
  $tool send --host 127.0.0.1 --source 127.0.0.2 --sender someone@outside.test --to alice@example.test --subject "kept $i" --body "message $i" >/dev/null || die "mail for alice refused"
done
$tool send --host 127.0.0.1 --source 127.0.0.2 --sender someone@outside.test --to bob@b.test --subject "for bob" --body hi >/dev/null || die "mail for bob refused"
for i in 1 2 3; do $tool imap-wait --host 127.0.0.1 --source 127.0.0.2 --user alice@example.test --password "$pwa" --subject "kept $i" >/dev/null || die "kept $i not delivered"; done
$tool imap-wait --host 127.0.0.1 --source 127.0.0.2 --user bob@b.test --password "$pwb" --subject "for bob" >/dev/null || die "bob's mail not delivered"
ok_to $sb/dkim-b.json getDkimRecord b.test
step "the panel's database"
mariadb_up
mariadb -e "CREATE DATABASE drovanel_email; CREATE TABLE drovanel_email.marker (v VARCHAR(40)); INSERT INTO drovanel_email.marker VALUES ('before the backup')" \
  || die "cannot create the panel's database"

step "arguments are checked before anything runs"
expect_rc 2 backupConfigure 'relative/repo' "$(b64 x)"
expect_rc 2 backupConfigure '/srv/../etc' "$(b64 x)"
expect_rc 2 backupConfigure "$repo" ''
expect_rc 2 backupRestore 'latest;rm' all
expect_rc 2 backupRestore latest mailbox ../alice@example.test
expect_rc 2 backupRestore latest everything
expect_rc 1 backupRun

step "backup; the passwords are never on a command line, in an environment, a log line or the output"
ok backupConfigure "$repo" "$(b64 "$secret")"
[ "$(stat -c '%U %a' /etc/drovanel-agent/backup.password)" = "root 600" ] || die "password file: $(stat -c '%U %a' /etc/drovanel-agent/backup.password)"
: >$sb/hits; : >$sb/seen
(
  set +eu
  while [ ! -e $sb/watch.stop ]; do
    for f in /proc/[0-9]*/cmdline; do
      { c=$(<"$f"); e=$(<"${f%cmdline}environ"); } 2>/dev/null || continue
      case "$c" in *restic*) echo "$c" >>$sb/seen ;; esac
      case "$c$e" in *"$secret"* | *"$dbpw"*) echo "$f: $c" >>$sb/hits ;; esac
    done
  done
) &
watcher=$!
t=$EPOCHREALTIME
ok_to $sb/run1.out backupRun
backup_time=$(secs "$t")
ok_to $sb/snaps.json backupList
touch $sb/watch.stop; wait $watcher || true
cat $sb/run1.out
grep -q "Dumping the panel's database" $sb/run1.out || die "the run took no database dump"
[ -s $sb/seen ] || die "the watch never saw restic run"
[ ! -s $sb/hits ] || die "the password is on a command line or in an environment: $(cat $sb/hits)"
grep -rlF "$secret" /var/log /etc $sb/run1.out $sb/snaps.json $sb/agent.err 2>/dev/null | grep -v '^/etc/drovanel-agent/backup.password$' \
  && die "the password is written somewhere it does not belong"
$py -c 'import json,sys; d=json.load(open(sys.argv[1]))["snapshots"]; assert len(d)==1 and len(d[0]["id"])==64 and d[0]["added_bytes"]>0 and d[0]["time"], d' $sb/snaps.json \
  || die "backupList: $(cat $sb/snaps.json)"
snapshot=$($py -c 'import json,sys; print(json.load(open(sys.argv[1]))["snapshots"][0]["short_id"])' $sb/snaps.json)

step "a mailbox emptied by mistake comes back beside its new mail, and only once"
find /var/vmail/example.test/alice/Maildir -path '*/cur/*' -o -path '*/new/*' | xargs -r rm -f
[ "$(count alice@example.test "$pwa" "")" = 0 ] || die "alice's inbox is not empty"
$tool send --host 127.0.0.1 --source 127.0.0.2 --sender someone@outside.test --to alice@example.test --subject "after the backup" --body new >/dev/null || die "mail refused"
$tool imap-wait --host 127.0.0.1 --source 127.0.0.2 --user alice@example.test --password "$pwa" --subject "after the backup" >/dev/null || die "new mail not delivered"
t=$EPOCHREALTIME
ok backupRestore "$snapshot" mailbox alice@example.test
mailbox_restore_time=$(secs "$t")
check_alice() {
  for s in "kept 1" "kept 2" "kept 3" "after the backup"; do
    [ "$(count alice@example.test "$pwa" "$s")" = 1 ] || die "$1: alice has $(count alice@example.test "$pwa" "$s") of \"$s\""
  done
}
check_alice "after the restore"
ok_to $sb/restore2.out backupRestore "$snapshot" mailbox alice@example.test
grep -q "3 there already" $sb/restore2.out || die "a second restore copied messages again: $(cat $sb/restore2.out)"
check_alice "after a second restore"
[ "$(count bob@b.test "$pwb" "")" = 1 ] || die "restoring alice touched bob's mailbox"
ok_to $sb/restore-domain.out backupRestore "$snapshot" domain b.test
grep -q "bob@b.test: 0 messages restored, 1 there already" $sb/restore-domain.out || die "domain restore: $(cat $sb/restore-domain.out)"
[ "$(count bob@b.test "$pwb" "")" = 1 ] || die "restoring b.test duplicated bob's mail"
ok backupCheck
# (mail of removed domains, kept aside in .removed, is root's)
stray=$(find /var/vmail -path /var/vmail/.removed -prune -o ! -user vmail -print)
[ -z "$stray" ] || die "restored files not owned by vmail: $stray"
dkim_key=$(sha256sum /etc/opendkim/keys/b.test/mail.private)

step "a fresh system: nothing of the old host left, the mail stack set up anew"
for s in postfix dovecot opendkim mariadb; do /etc/init.d/$s stop >/dev/null 2>&1 || true; done
old_daemons() { for d in master dovecot opendkim mariadbd; do pgrep -x $d; done; }
for _ in $(seq 100); do [ -z "$(old_daemons)" ] && break; sleep 0.1; done
[ -z "$(old_daemons)" ] || die "the old host's daemons still run"
for d in etc var; do
  umount -l /$d
  mkdir -p $sb/$d-up2 $sb/$d-work2
  mount -n -t overlay overlay -o lowerdir=/$d,upperdir=$sb/$d-up2,workdir=$sb/$d-work2 /$d
done
printf '127.0.0.1 localhost mail.example.test example.test b.test\n::1 localhost\n' >/etc/hosts
echo mail.example.test >/etc/mailname
[ ! -e /var/vmail ] && [ ! -e /etc/opendkim/keys ] && [ ! -e /etc/drovanel-agent ] || die "the fresh system still holds the old host's files"
panel_config
ok setupServer >/dev/null
mariadb_up
mariadb -e "SELECT 1 FROM drovanel_email.marker" 2>/dev/null && die "the fresh system has the panel's database already"

step "restore all from the same repository"
ok backupConfigure "$repo" "$(b64 "$secret")"
t=$EPOCHREALTIME
ok backupRestore latest all
all_restore_time=$(secs "$t")
[ "$(mariadb -N -e 'SELECT v FROM drovanel_email.marker')" = "before the backup" ] || die "the panel's database is not back"
[ "$(sha256sum /etc/opendkim/keys/b.test/mail.private)" = "$dkim_key" ] || die "b.test's DKIM key is not the old one"

step "the restored host serves the same domains, mailboxes, passwords and DKIM keys"
$tool imap-wait --host 127.0.0.1 --source 127.0.0.3 --user alice@example.test --password "$pwa" --subject "kept 2" >/dev/null || die "alice's old mail or password is not back"
$tool imap-wait --host 127.0.0.1 --source 127.0.0.3 --user bob@b.test --password "$pwb" --subject "for bob" >/dev/null || die "bob's old mail or password is not back"
$tool send --host 127.0.0.1 --source 127.0.0.2 --sender someone@outside.test --to bob@b.test --subject "after the restore" --body again >/dev/null || die "mail for bob refused after the restore"
$tool imap-wait --host 127.0.0.1 --source 127.0.0.3 --user bob@b.test --password "$pwb" --subject "after the restore" >/dev/null || die "new mail not delivered after the restore"
$tool submit --host 127.0.0.1 --source 127.0.0.3 --port 587 --user bob@b.test --password "$pwb" --sender bob@b.test --to alice@example.test --subject "signed after the restore" --body "dkim" >/dev/null || die "submission failed after the restore"
$tool imap-wait --host 127.0.0.1 --source 127.0.0.3 --user alice@example.test --password "$pwa" --subject "signed after the restore" >/dev/null || die "outgoing mail not delivered"
signed=$(find /var/vmail/example.test/alice/Maildir/cur /var/vmail/example.test/alice/Maildir/new -type f \
  -exec grep -l "^Subject: signed after the restore" {} + 2>/dev/null | head -1) || true
[ -n "$signed" ] || die "the signed message is not in alice's maildir"
$tool dkim-verify --record $sb/dkim-b.json --message "$signed" || die "mail from b.test is not signed with its old key"

step "figures"
echo "backup: ${backup_time} s; mailbox restore: ${mailbox_restore_time} s; restore of all: ${all_restore_time} s; repository: $(du -sk $repo | cut -f1) KiB"

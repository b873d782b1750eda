# setupServer on a host where installing the mail packages is a trap: no snakeoil certificate
# (so Dovecot's stock configuration cannot start) and no policy that keeps package scripts from
# starting daemons. An earlier install already failed there and left dovecot-core
# half-configured. setupServer finishes it, configures, starts, and a second run converges; an
# install that fails names apt-get and shows why, and its retry converges too.
# Sourced by sandbox.sh inside the sandbox (Debian's .debs at hand in /var/cache/apt/archives).

mkdir -p /etc/drovanel-email
echo SERVER_NAME=mail.example.test >/etc/drovanel-email/config
export DEBIAN_FRONTEND=noninteractive
archives=/var/cache/apt/archives
deb() { ls $archives/"$1"_*.deb 2>/dev/null | head -1; }
for p in dovecot-core dovecot-imapd dovecot-lmtpd dovecot-sieve; do [ -n "$(deb $p)" ] || die "no .deb of $p in $archives"; done
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
stopped() { ! pgrep -x dovecot >/dev/null; }

step "a host without the snakeoil certificate where package scripts may start daemons"
rm -f /etc/ssl/certs/ssl-cert-snakeoil.pem /etc/ssl/private/ssl-cert-snakeoil.key /usr/sbin/policy-rc.d
# invoke-rc.d starts a service only in a known runlevel; without an init system here, the
# host answers as a SysV-init machine in its normal runlevel would.
rm -f /usr/sbin/runlevel && printf '#!/bin/sh\necho N 2\n' >/usr/sbin/runlevel && chmod 755 /usr/sbin/runlevel
rm -f /var/lib/man-db/auto-update  # no manual page index rebuilt after each package
dpkg --purge dovecot-imapd dovecot-lmtpd dovecot-sieve dovecot-managesieved dovecot-mysql dovecot-core >$sb/purge.log 2>&1 || die "purge: $(tail $sb/purge.log)"
[ ! -e /etc/dovecot/private/dovecot.pem ] || die "a Dovecot certificate is left"

step "dovecot-core's own script fails to start Dovecot on its stock configuration"
rc=0; dpkg -i "$(deb dovecot-core)" >$sb/dpkg.log 2>&1 || rc=$?
[ $rc -ne 0 ] || die "dovecot-core installed cleanly: the trap is not set ($(tail -5 $sb/dpkg.log))"
# The whole report is read before it is searched: under pipefail, grep -q leaving early would
# make dpkg die of a closed pipe and the test fail at random.
[[ "$(dpkg --audit)" == *dovecot-core* ]] || die "dovecot-core is not left half-configured: $(tail -15 $sb/dpkg.log; dpkg --audit)"
tail -3 $sb/dpkg.log
stopped || die "Dovecot runs on its stock configuration"

step "check mode plans the half-done install and the missing packages, and changes nothing"
check_flag=--check ok setupServer >$sb/plan.json
$py -c 'import json,sys; d=json.load(open(sys.argv[1])); c={(x["kind"],x["target"],x["action"]) for x in d["changes"]}; assert d["changed"] and ("package","half-configured packages","configure") in c and ("package","dovecot-imapd","install") in c, d' $sb/plan.json || die "check mode plan: $(cat $sb/plan.json)"
[[ "$(dpkg --audit)" == *dovecot-core* ]] || die "check mode configured dovecot-core"
[ ! -e /usr/sbin/policy-rc.d ] || die "check mode wrote a service policy"

step "setupServer finishes the half-done install, writes the configuration, then starts"
ok setupServer
grep -q "Finishing the configuration" <<<"$out" || die "the half-configured package was not seen: $out"
for p in dovecot-core dovecot-imapd dovecot-lmtpd; do installed $p || die "$p is not installed"; done
[ -z "$(dpkg --audit)" ] || die "dpkg still has work: $(dpkg --audit)"
[ ! -e /usr/sbin/policy-rc.d ] || die "the service policy was left in place"
for port in 25 587 465 143 993 11332; do listening $port || die "nothing listens on port $port"; done
ok setupEmailServer example.test mail >/dev/null
ok addUser example.test alice "$(b64 'alice pw')" >/dev/null
$tool imap-login --host 127.0.0.1 --source 127.0.0.2 --user alice@example.test --password 'alice pw' || die "IMAP login"

step "setupServer again changes nothing"
sum1=$(conf_sums)
ok setupServer
grep -q "Packages: all installed" <<<"$out" || die "second run: $out"
[ "$sum1" = "$(conf_sums)" ] || die "a second setupServer changed files"
unchanged setupServer

step "a failed install names apt-get and shows why; its retry converges"
dpkg --purge dovecot-sieve >$sb/purge.log 2>&1 || die "purge: $(tail $sb/purge.log)"
mkdir -p $sb/aside && mv "$(deb dovecot-sieve)" $sb/aside/
ag setupServer
[ "$rc" -eq 1 ] || die "setupServer without the package at hand: exit $rc"
echo "$err"
grep -q "^drovanel-agent: setupServer: apt-get failed (exit status 100):$" <<<"$err" || die "the error does not name apt-get: $err"
[ "$(wc -l <<<"$err")" -gt 2 ] || die "the error carries no output of apt-get: $err"
[ ! -e /usr/sbin/policy-rc.d ] || die "the service policy was left in place after a failure"
mv $sb/aside/*.deb $archives/
ok setupServer
installed dovecot-sieve || die "dovecot-sieve is not installed"
[ "$sum1" = "$(conf_sums)" ] || die "the retry changed the configuration"
listening 143 || die "Dovecot stopped"

step "the host's own policy is left alone"
printf '#!/bin/sh\n# the image of this host\nexit 101\n' >/usr/sbin/policy-rc.d && chmod 755 /usr/sbin/policy-rc.d
policy=$(sha256sum /usr/sbin/policy-rc.d)
dpkg --purge dovecot-sieve >$sb/purge.log 2>&1 || die "purge: $(tail $sb/purge.log)"
ok setupServer
installed dovecot-sieve || die "dovecot-sieve is not installed"
[ "$policy" = "$(sha256sum /usr/sbin/policy-rc.d 2>/dev/null)" ] || die "the host's policy changed"

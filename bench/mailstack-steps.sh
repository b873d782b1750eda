# The measurements of bench/mailstack.sh (read its header first). Sourced by
# agent/tests/e2e/sandbox.sh inside the sandbox, with its helpers ($agent, $tool, $py, $sb, step,
# die, ok, b64). Scale from the environment: DOMAINS, MAILBOXES, CALLS. The table goes to standard
# output between the lines @@table and @@end.

mkdir -p /etc/drovanel-email
printf 'SERVER_NAME=mail.example.test\n' >/etc/drovanel-email/config
bench=$sb/bench
mkdir -p $bench
table=$bench/table
: >$table
ndomains=0

# call <command file>: one agent process on that command, as the panel runs it; wall time in $ms.
# The command is written beforehand so that nothing but the agent is inside the timed span.
call() {
  local t0 t1 rc=0
  t0=$EPOCHREALTIME
  "$agent" <"$1" >$bench/out 2>$bench/err || rc=$?
  t1=$EPOCHREALTIME
  [ $rc -eq 0 ] || die "agent $(head -c 100 "$1") exited $rc: $(cat $bench/err)"
  ms=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", (b - a) * 1000 }')
}
# stats <file of ms>: "median p95" (p95 by nearest rank).
stats() {
  sort -n "$1" | awk '{ v[NR] = $1 }
    END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
          i = int(NR * 0.95); if (i < NR * 0.95) i++
          print m, v[i] }'
}
count() { [ "$1" -eq 1 ] && echo "1 $2" || echo "$1 ${2}s"; }
human() { awk -v t="$1" 'BEGIN { if (t >= 10000) printf "%.1f s", t / 1000; else printf "%.0f ms", t }'; }
# row <what> <calls> <median ms> <p95 ms> <target ms> <note>: one line of the table, judged on the p95.
row() {
  local verdict
  verdict=$(awk -v p="$4" -v t="$5" 'BEGIN { print p <= t ? "PASS" : "FAIL" }')
  [ -z "$6" ] || verdict=FAIL
  printf '%-56s %5s %9s %9s  <= %-7s %s%s\n' "$1" "$2" "$(human "$3")" "$(human "$4")" "$(human "$5")" "$verdict" "${6:+  ($6)}" >>$table
}
info() { printf '%s\n' "$*" >>$table; }
# Main PIDs of the long-running services: a changed one means a restart.
main_pids() {
  ps -eo pid=,ppid=,comm= | awk '{ comm[$1] = $3; parent[$1] = $2 }
    END { for (p in comm) if (comm[p] ~ /^(master|dovecot|rspamd|postsrsd|redis-server|opendkim|mariadbd|mysqld)$/ && comm[parent[p]] != comm[p]) print comm[p], p }' | sort
}
# restarted <before> <after>: services whose main PID changed or went away.
restarted() { join -a1 -e- -o 0,1.2,2.2 <(printf '%s\n' "$1") <(printf '%s\n' "$2") | awk '$2 != $3 { print $1 }'; }
# Dovecot takes this password now (not after a cache or a file's time stamp catches up).
takes() { doveadm auth test "$1" "$2" >/dev/null 2>&1; }
# import_command <domain> <count> <name prefix>: an importUsers command of that many new mailboxes.
# Built here, not through the command line: its argument is larger than one argv entry may be.
import_command() {
  $py - "$@" <<'PY'
import base64, json, sys
domain, count, prefix = sys.argv[1], int(sys.argv[2]), sys.argv[3]
csv = "".join(f"{prefix}{i:05d},{prefix} pw {i}\n" for i in range(1, count + 1))
print(json.dumps({"fn": "importUsers", "args": [domain, base64.b64encode(csv.encode()).decode()]}))
PY
}
new_domain() { ok setupEmailServer "$1" mail >/dev/null; ndomains=$((ndomains + 1)); }

# addUser, then changePassword of the same mailboxes, CALLS times each, in domain $1 (tag $2 keeps
# the names new). Rows say how many mailboxes the domain and the host hold.
mailbox_rows() {
  local domain=$1 tag=$2 in_domain=$3 on_host=$4 i note m p
  for i in $(seq -w 1 "$CALLS"); do
    $tool agent-json addUser "$domain" "$tag$i" "$(b64 "$tag pw $i")" >$bench/add-$i
    $tool agent-json changePassword "$domain" "$tag$i" "$(b64 "$tag new $i")" >$bench/chg-$i
  done
  # addUser: a new mailbox written and visible to Dovecot at once.
  : >$bench/t-add
  for i in $(seq -w 1 "$CALLS"); do call $bench/add-$i; echo "$ms" >>$bench/t-add; done
  note=; takes "$tag$i@$domain" "$tag pw $i" || note="Dovecot refused the new mailbox right after addUser"
  read -r m p < <(stats $bench/t-add)
  row "addUser, $in_domain in the domain, $on_host on the host" "$CALLS" "$m" "$p" 100 "$note"
  # changePassword: the new password in force at once.
  : >$bench/t-chg
  for i in $(seq -w 1 "$CALLS"); do call $bench/chg-$i; echo "$ms" >>$bench/t-chg; done
  note=; takes "$tag$i@$domain" "$tag new $i" || note="Dovecot refused the new password right after changePassword"
  read -r m p < <(stats $bench/t-chg)
  row "changePassword, $on_host mailboxes on the host" "$CALLS" "$m" "$p" 100 "$note"
}

# setupEmailServer of CALLS new domains named <prefix>NN.test, with the services' main PIDs
# compared around every call: adding a domain must restart nothing that runs.
domain_rows() {
  local prefix=$1 had=$ndomains i before after r restarts= m p
  for i in $(seq -w 1 "$CALLS"); do $tool agent-json setupEmailServer "$prefix$i.test" mail >$bench/dom-$i; done
  : >$bench/t-dom
  for i in $(seq -w 1 "$CALLS"); do
    before=$(main_pids)
    call $bench/dom-$i
    after=$(main_pids)
    echo "$ms" >>$bench/t-dom
    ndomains=$((ndomains + 1))
    r=$(restarted "$before" "$after")
    [ -z "$r" ] || restarts="$restarts $(echo $r)"
  done
  ok listUsers "$prefix$i.test" >/dev/null
  read -r m p < <(stats $bench/t-dom)
  row "setupEmailServer, $(count "$had" domain) on the host" "$CALLS" "$m" "$p" 1000 \
    "$([ -z "$restarts" ] || echo "restarted:$(tr ' ' '\n' <<<"$restarts" | grep . | sort | uniq -c | awk '{ printf " %s x%s", $2, $1 }')")"
}

step "setupServer and one domain of 10 mailboxes"
setup_t0=$EPOCHREALTIME
ok setupServer >/dev/null
new_domain small.test
import_command small.test 10 s >$bench/import-small
call $bench/import-small
info "setup: setupServer, one domain and 10 mailboxes in $(awk -v a="$setup_t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }') s"
echo "the running services: $(main_pids | tr '\n' ' ')"

step "the small host: $CALLS calls a row"
mailbox_rows small.test a 10 10
domain_rows small

step "seeding up to $DOMAINS domains"
seed_from=$ndomains
seed_t0=$EPOCHREALTIME
n=0
while [ $((ndomains + 1)) -lt "$DOMAINS" ]; do
  n=$((n + 1))
  new_domain "$(printf 'seed%05d.test' $n)"
  [ $((n % 50)) -ne 0 ] || echo "  $ndomains domains ($(awk -v a="$seed_t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.0f", b - a }') s)"
done
new_domain bulk.test
seed_s=$(awk -v a="$seed_t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
info "seeding: $(count $((ndomains - seed_from)) domain) added one by one with setupEmailServer in $seed_s s ($(awk -v s="$seed_s" -v n=$((ndomains - seed_from)) 'BEGIN { printf "%.2f", s / n }') s each)"

step "importUsers of $MAILBOXES mailboxes into bulk.test"
import_command bulk.test "$MAILBOXES" u >$bench/import-bulk
call $bench/import-bulk
grep -qx "imported $MAILBOXES of $MAILBOXES" $bench/out || die "the import reported: $(tail -n 3 $bench/out)"
note=; takes "u$(printf %05d "$MAILBOXES")@bulk.test" "u pw $MAILBOXES" || note="Dovecot refused the last imported mailbox"
# The target is for 10,000 mailboxes; a run of another size is judged in proportion.
row "importUsers of $MAILBOXES mailboxes (one call)$([ "$MAILBOXES" -eq 10000 ] || echo ', target scaled')" 1 "$ms" "$ms" "$((MAILBOXES * 12))" "$note"
on_host=$((MAILBOXES + 10 + CALLS))

step "the large host: $CALLS calls a row"
mailbox_rows bulk.test b "$MAILBOXES" "$on_host"
domain_rows big

echo "@@table"
cat $table
echo "@@end"

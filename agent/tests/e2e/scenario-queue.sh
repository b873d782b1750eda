# The operator's hold on the mail host: a message that cannot be delivered waits in the queue,
# is listed with its reason, retried, flushed and deleted; a service is restarted; a service
# that should run and does not is reported as failed.
# Sourced by sandbox.sh inside the sandbox.

mkdir -p /etc/drovanel-email
echo SERVER_NAME=mail.example.test >/etc/drovanel-email/config
queue_json() { ok listQueue >$sb/queue.json; }
# qpy EXPR: evaluates EXPR with d = the last listQueue document.
qpy() { $py -c "import json,sys; d=json.load(open('$sb/queue.json')); print($1)"; }

step "a mail host with a domain"
ok setupServer >/dev/null
ok setupEmailServer example.test mail >/dev/null

step "a message to a destination that cannot be reached waits in the queue with its reason"
# No resolver inside the sandbox: the remote domain's MX lookup fails, and Postfix defers.
ok sendTest postmaster@example.test someone@unreachable.test "queued 1" "body" ""
for _ in $(seq 100); do
  queue_json
  [ "$(qpy 'd["total"] == 1 and bool(d["messages"][0]["reason"])')" = True ] && break
  sleep 0.2
done
[ "$(qpy 'd["total"]')" = 1 ] || die "the message is not listed: $(cat $sb/queue.json)"
[ -n "$(qpy 'd["messages"][0]["reason"]')" ] || die "no reason for the delay: $(cat $sb/queue.json)"
$py -c 'import json,sys; m=json.load(open(sys.argv[1]))["messages"][0]; assert m["sender"]=="postmaster@example.test" and m["recipients"]==["someone@unreachable.test"] and m["size"]>0 and m["queue"] in ("deferred","active"), m' $sb/queue.json \
  || die "listQueue: $(cat $sb/queue.json)"
id=$(qpy 'd["messages"][0]["id"]')
echo "queued as $id: $(qpy 'd["messages"][0]["reason"]')"

step "queue ids are checked before anything runs"
expect_rc 2 queueAction delete '["ALL"]'
expect_rc 2 queueAction delete "[\"$id x\"]"
expect_rc 2 queueAction flush "[\"$id\"]"
expect_rc 2 queueAction hold "[\"$id\"]"

step "retry now and flush keep the message (it still cannot go); check mode plans the delete"
ok queueAction retry "[\"$id\"]"
ok queueAction flush '[]'
queue_json
[ "$(qpy 'd["total"]')" = 1 ] || die "the message left the queue: $(cat $sb/queue.json)"
check_flag=--check ok queueAction delete "[\"$id\"]" >$sb/plan.json
$py -c 'import json,sys; d=json.load(open(sys.argv[1])); assert d["changed"] and d["changes"]==[{"kind":"message","target":sys.argv[2],"action":"delete"}], d' $sb/plan.json "$id" \
  || die "check mode of the delete: $(cat $sb/plan.json)"
queue_json
[ "$(qpy 'd["total"]')" = 1 ] || die "check mode deleted the message"

step "delete removes it; a second delete changes nothing"
ok queueAction delete "[\"$id\"]"
queue_json
[ "$(qpy 'd["total"]')" = 0 ] || die "the message is still queued: $(cat $sb/queue.json)"
ok queueAction delete "[\"$id\"]" | grep -q "no longer in the queue" || die "a second delete did not say the message was gone"
unchanged queueAction delete "[\"$id\"]"

step "a service is restarted; only a service of the mail stack"
expect_rc 2 restartService sshd
old=$(cat /run/dovecot/master.pid)
ok restartService dovecot | grep -q "dovecot restarted: running" || die "restartService dovecot: $out"
[ "$(cat /run/dovecot/master.pid)" != "$old" ] || die "dovecot was not restarted"
for _ in $(seq 50); do listening 993 && break; sleep 0.1; done
listening 993 || die "dovecot does not listen on 993 after its restart"

step "a service that should run and does not is failed in the health check"
/etc/init.d/postsrsd stop >/dev/null 2>&1
ok healthcheck >$sb/health.json
$py -c 'import json,sys; d=json.load(open(sys.argv[1])); s={x["name"]:x["state"] for x in d["services"]}; assert s["postsrsd"]=="failed" and s["postfix"]=="running" and d["ok"] is False, d' $sb/health.json \
  || die "healthcheck with postsrsd stopped: $(cat $sb/health.json)"
ok restartService postsrsd >/dev/null
ok healthcheck >$sb/health.json
$py -c 'import json,sys; d=json.load(open(sys.argv[1])); s={x["name"]:x["state"] for x in d["services"]}; assert s["postsrsd"]=="running", d' $sb/health.json \
  || die "healthcheck after the restart: $(cat $sb/health.json)"

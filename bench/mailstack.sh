#!/usr/bin/env bash
# What the mail stack's everyday changes cost as the host grows: the real agent (built from this
# tree, optimised) on the real mail stack, inside the agent's namespace sandbox
# (agent/tests/e2e/run and sandbox.sh, the way the end-to-end scenarios run; the host is checked
# unchanged afterwards). The steps themselves are in bench/mailstack-steps.sh. Not part of the
# test run.
#
# Two host sizes are measured, each with CALLS calls per row (wall time of one agent process,
# from start to exit, the way the panel runs it):
#   small: 1 domain holding 10 mailboxes;
#   large: DOMAINS domains, and MAILBOXES mailboxes imported into one further domain in a single
#          importUsers call (that call is the import row); addUser and changePassword run in
#          that big domain, where both the domain's and the host's lookups are at their largest.
# Rows (target in brackets, judged on the p95; the import on its one wall time):
#   addUser / changePassword               [<= 100 ms with 10,000 mailboxes]
#   setupEmailServer (adding a domain)     [<= 1 s with 1,000 domains, no running service restarted:
#                                           the main PIDs of postfix's master, dovecot, rspamd
#                                           (and postsrsd, redis, opendkim, MariaDB when they run)
#                                           are compared before and after every call]
#   importUsers of MAILBOXES mailboxes     [<= 2 min for 10,000]
# The time the seeding took is printed too, and the machine's load (uptime) at start and end.
# A guard after each batch checks that the calls took effect at once (Dovecot accepts the last
# new password), so a fast figure is never one of a change that did not happen.
#
# Usage: bench/mailstack.sh                     (1,000 domains, 10,000 mailboxes, 20 calls a row)
#        DOMAINS=50 MAILBOXES=1000 bench/mailstack.sh    (a quick run)
# Seeding is one setupEmailServer per domain: with an agent that takes seconds per domain, 1,000
# domains take more than an hour (the seeding time is printed with the table).
# AGENT_EXE=<binary> measures that agent instead of building build-release.
# Exit status: 0 done (whatever PASS/FAIL says), 1 a step failed, 77 the sandbox cannot exist here.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
export DOMAINS=${DOMAINS:-1000} MAILBOXES=${MAILBOXES:-10000} CALLS=${CALLS:-20}
for v in DOMAINS MAILBOXES CALLS; do
  [[ ${!v} =~ ^[1-9][0-9]*$ ]] || { echo "$v must be a positive whole number" >&2; exit 2; }
done
[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root"; exit 77; }

agent=${AGENT_EXE:-}
if [ -z "$agent" ]; then
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DDROVANEL_TESTS=OFF >/dev/null
  nice cmake --build build-release --target drovanel-agent >/dev/null
  agent=$repo/build-release/agent/drovanel-agent
  built_from="the tree at $(git rev-parse --short HEAD 2>/dev/null || echo '?')$(git diff --quiet HEAD -- agent src 2>/dev/null || echo ' (changed)')"
fi

log=$(mktemp /tmp/drovanel-bench-mailstack.XXXXXX)
trap 'rm -f "$log"' EXIT
load_start=$(uptime)
started=$(date +%s)
# The run's own checks need the scenario as a path under its folder.
set +e
agent/tests/e2e/run "$agent" ../../../bench/mailstack-steps.sh 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
set -e
load_end=$(uptime)
[ "$status" -ne 77 ] || exit 77

echo
echo "== drovanel-agent (${built_from:-$agent}) on the mail stack: $DOMAINS domains, $MAILBOXES mailboxes, $CALLS calls a row, $(( $(date +%s) - started )) s in all"
sed -n '/^@@table$/,/^@@end$/p' "$log" | sed '1d;$d'
echo "load at start: $load_start"
echo "load at end:   $load_end"
[ "$status" -eq 0 ] || echo "the run ended with status $status"
exit "$status"

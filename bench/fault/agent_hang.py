#!/usr/bin/env python3
"""An agent that hangs: --requests concurrent health checks against an agent that never ends.

The panel runs at `ready` on a private MariaDB with AGENT_PATH pointing at an agent that reads
its command and then sleeps for ever, and AGENT_RUN_TIMEOUT shortened to --limit. Prints how the
requests were answered and how fast, the panel's threads and the number of agent processes
over the run, and a normal client's latency on GET /api/auth/me meanwhile.
Usage: agent_hang.py [--requests N] [--limit 10s]"""

import argparse
import collections
import os
import threading
import time

import common


def agent_processes(path):
    n = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if path.encode() in f.read():
                    n += 1
        except OSError:
            pass
    return n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--requests", type=int, default=300)
    ap.add_argument("--limit", default="10s")
    args = ap.parse_args()
    common.raise_fd_limit(args.requests * 2 + 1000)

    work = common.Work()
    agent = os.path.join(work.dir, "hung-agent")
    with open(agent, "w") as f:
        f.write("#!/bin/bash\ncat > /dev/null\necho 'waiting for the mail queue' >&2\nexec sleep 100000\n")
    os.chmod(agent, 0o755)
    db = common.MariaDB(work)
    panel = common.Panel(work, {"AGENT_PATH": agent, "AGENT_RUN_TIMEOUT": args.limit})
    cookie = panel.make_ready(db)
    db.sql("INSERT INTO drovanel_email.email_servers (domain, user_id) VALUES ('example.com', 1)")
    probe = common.Prober(panel.port, "/api/auth/me", {"Cookie": cookie}).start()
    time.sleep(3)
    idle = panel.sample()

    answers = []
    lock = threading.Lock()

    def one():
        t0 = time.time()
        try:
            status, body = common.request(panel.port, "POST", "/api/email-servers/1/healthcheck", "{}",
                                          {"Cookie": cookie}, timeout=600)
            kind = "%d %s" % (status, body.strip()[:90])
            for marker in ("timed out", "busy: no turn", "busy:"):
                if marker in body:
                    kind = "%d %s" % (status, marker)
                    break
        except Exception as e:  # noqa: BLE001
            kind = type(e).__name__
        with lock:
            answers.append((kind, time.time() - t0))

    start = time.time()
    workers = [threading.Thread(target=one, daemon=True) for _ in range(args.requests)]
    for w in workers:
        w.start()
    samples = []
    while any(w.is_alive() for w in workers) and time.time() - start < 400:
        samples.append((time.time() - start,) + panel.sample()[:2] + (agent_processes(agent), len(answers)))
        time.sleep(2)
    end = time.time()
    time.sleep(3)
    probe.stop()
    after = panel.sample()

    print("%d concurrent POST /api/email-servers/1/healthcheck, agent hangs, AGENT_RUN_TIMEOUT=%s"
          % (args.requests, args.limit))
    by = collections.defaultdict(list)
    for kind, t in answers:
        by[kind].append(t)
    for kind, ts in sorted(by.items()):
        print("  %4d answered '%s' after s: min %.1f p50 %.1f max %.1f"
              % (len(ts), kind, min(ts), common.percentile(ts, 50), max(ts)))
    print("all answered within %.1f s" % (end - start))
    print("samples (t s, RSS MB, threads, agent processes, answered):")
    for t, rss, th, ag, n in samples:
        print("  %5.1f  %6.1f  %4d  %4d  %4d" % (t, rss, th, ag, n))
    print("panel idle before: RSS %.1f MB, threads %d; 3 s after: RSS %.1f MB, threads %d, agent processes %d"
          % (idle[0], idle[1], after[0], after[1], agent_processes(agent)))
    print("normal client before: " + probe.summary(until=start))
    print("normal client during: " + probe.summary(since=start, until=end))


if __name__ == "__main__":
    main()

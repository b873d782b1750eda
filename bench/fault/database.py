#!/usr/bin/env python3
"""MariaDB restarted and frozen under load.

The panel runs at `ready` on a private MariaDB. --clients threads ask GET /api/auth/me (a
session and a user lookup) in a loop while a normal client measures latency. Then MariaDB is
stopped and started again, and later frozen with SIGSTOP for --freeze seconds and thawed.
Prints, per phase, the answers (status counts, latency), the time from the database's return
to the first good answer, and the panel's threads.
Usage: database.py [--clients N] [--freeze S]"""

import argparse
import collections
import threading
import time

import common


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--clients", type=int, default=32)
    ap.add_argument("--freeze", type=int, default=20)
    ap.add_argument("--down", type=int, default=5)
    args = ap.parse_args()
    common.raise_fd_limit(10000)

    work = common.Work()
    db = common.MariaDB(work)
    panel = common.Panel(work)
    cookie = panel.make_ready(db)

    answers = []  # (time, seconds, status)
    stop = False

    def load():
        while not stop:
            t0 = time.time()
            try:
                status, _ = common.request(panel.port, "GET", "/api/auth/me", headers={"Cookie": cookie}, timeout=120)
            except Exception as e:  # noqa: BLE001
                status = type(e).__name__
            answers.append((t0, time.time() - t0, status))

    threads = [threading.Thread(target=load, daemon=True) for _ in range(args.clients)]
    for t in threads:
        t.start()
    samples = []
    sampler_stop = False

    def sampler():
        while not sampler_stop:
            samples.append((time.time(),) + panel.sample()[:2])
            time.sleep(1)

    st = threading.Thread(target=sampler, daemon=True)
    st.start()

    marks = {}
    time.sleep(5)
    marks["restart"] = time.time()
    db.stop()
    time.sleep(args.down)
    db.start()
    marks["restarted"] = time.time()
    time.sleep(10)
    marks["freeze"] = time.time()
    db.freeze()
    time.sleep(args.freeze)
    db.thaw()
    marks["thawed"] = time.time()
    time.sleep(10)
    marks["end"] = time.time()
    stop = True
    for t in threads:
        t.join(130)
    sampler_stop = True
    st.join(5)

    def phase(name, a, b):
        got = [x for x in answers if a <= x[0] < b]
        counts = collections.Counter(str(s) for (_, _, s) in got)
        lat = [d for (_, d, _) in got]
        th = [s[2] for s in samples if a <= s[0] < b]
        print("%-26s answers %5d %s; latency ms p50 %.0f p99 %.0f max %.0f; threads max %s" % (
            name, len(got), dict(counts), common.percentile(lat, 50) * 1000, common.percentile(lat, 99) * 1000,
            max(lat, default=float("nan")) * 1000, max(th, default="?")))

    def recovery(since):
        good = [t0 + d for (t0, d, s) in answers if s == 200 and t0 >= since]
        return (min(good) - since) if good else float("nan")

    print("%d clients on GET /api/auth/me" % args.clients)
    phase("steady", marks["restart"] - 5, marks["restart"])
    phase("database down (%d s)" % args.down, marks["restart"], marks["restarted"])
    phase("after restart", marks["restarted"], marks["freeze"])
    phase("database frozen (%d s)" % args.freeze, marks["freeze"], marks["thawed"])
    phase("after thaw", marks["thawed"], marks["end"])
    print("first good answer after the restart: %.2f s; after the thaw: %.2f s"
          % (recovery(marks["restarted"]), recovery(marks["thawed"])))
    frozen = [(t0, d, s) for (t0, d, s) in answers if marks["freeze"] <= t0 < marks["thawed"] - 1]
    if frozen:
        errs = [d for (_, d, s) in frozen if s != 200]
        print("while frozen: %d error answers, each after s: p50 %.1f max %.1f"
              % (len(errs), common.percentile(errs, 50), max(errs, default=float("nan"))))
    print("panel now: RSS %.1f MB, threads %d, descriptors %d" % panel.sample())


if __name__ == "__main__":
    main()

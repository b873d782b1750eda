#!/usr/bin/env python3
"""The soak: wrk with --connections connections on GET /api/auth/me for --seconds, sampling the
panel's RSS and threads every 10 s; then the same samples for 30 s after the load stops.
Prints wrk's summary, the samples, RSS at the end against RSS after the first minute, and how
long the threads took to return to their idle count.
Usage: soak.py [--seconds 300] [--connections 256]"""

import argparse
import subprocess
import time

import common


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=300)
    ap.add_argument("--connections", type=int, default=256)
    args = ap.parse_args()
    common.raise_fd_limit(10000)
    work = common.Work()
    db = common.MariaDB(work)
    panel = common.Panel(work)
    cookie = panel.make_ready(db)
    time.sleep(2)
    idle = panel.sample()

    wrk = subprocess.Popen(["wrk", "-t2", "-c%d" % args.connections, "-d%ds" % args.seconds, "--latency",
                            "-H", "Cookie: " + cookie, "http://127.0.0.1:%d/api/auth/me" % panel.port],
                           stdout=subprocess.PIPE, text=True)
    start = time.time()
    samples = []
    while wrk.poll() is None:
        samples.append((time.time() - start,) + panel.sample())
        time.sleep(10)
    out = wrk.communicate()[0]
    stopped = time.time()
    back = None
    after = []
    while time.time() - stopped < 30:
        s = panel.sample()
        after.append((time.time() - stopped,) + s)
        if back is None and s[1] <= idle[1]:
            back = time.time() - stopped
        time.sleep(0.5)

    print(out)
    print("idle: RSS %.1f MB, threads %d, descriptors %d" % idle)
    print("under load (t s, RSS MB, threads, descriptors):")
    for t, rss, th, fds in samples:
        print("  %5.0f  %6.1f  %4d  %6d" % (t, rss, th, fds))
    first_minute = [s for s in samples if s[0] >= 60]
    if first_minute:
        base = first_minute[0][1]
        last = samples[-1][1]
        print("RSS after the first minute %.1f MB, at the end %.1f MB (%+.1f%%); peak threads %d"
              % (base, last, (last - base) / base * 100, max(s[2] for s in samples)))
    print("after the load: threads back to the idle count (%d) after %s s; at +30 s: RSS %.1f MB, threads %d"
          % (idle[1], "%.1f" % back if back is not None else "more than 30", after[-1][1], after[-1][2]))


if __name__ == "__main__":
    main()

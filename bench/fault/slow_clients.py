#!/usr/bin/env python3
"""Slow-client and idle-connection flood while a normal client measures its latency.

Opens --slow connections that send a request's headers one byte every 10 s (never finishing),
and --idle keep-alive connections that send one request and then stay silent, against the panel
with its default limits. A normal client asks GET /api/setup/status every 100 ms before, during
and after the flood. Prints the normal client's latency in each phase, when the server closed
the flood's connections, and the panel's RSS, threads and descriptors over the run.
Usage: slow_clients.py [--slow N] [--idle N] [--seconds S]"""

import argparse
import selectors
import socket
import time

import common


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--slow", type=int, default=500)
    ap.add_argument("--idle", type=int, default=5000)
    ap.add_argument("--seconds", type=int, default=80)
    ap.add_argument("--baseline", type=int, default=5)
    args = ap.parse_args()
    common.raise_fd_limit(args.slow + args.idle + 1000)

    work = common.Work()
    panel = common.Panel(work)
    panel.start()
    probe = common.Prober(panel.port, "/api/setup/status").start()
    time.sleep(args.baseline)
    base_sample = panel.sample()
    flood_start = time.time()

    sel = selectors.DefaultSelector()
    opened = {}  # socket -> (kind, opened at)
    closed = {"slow": [], "idle": []}
    refused_at_connect = 0
    for i in range(args.slow + args.idle):
        kind = "slow" if i < args.slow else "idle"
        s = socket.socket()
        try:
            s.connect(("127.0.0.1", panel.port))
        except OSError:
            refused_at_connect += 1
            s.close()
            continue
        s.setblocking(False)
        try:
            if kind == "slow":
                s.send(b"GET /api/setup/status HTTP/1.1\r\nHost: t\r\nX-Slow: ")
            else:
                s.send(b"GET /api/setup/status HTTP/1.1\r\nHost: t\r\n\r\n")
        except OSError:
            pass
        opened[s] = (kind, time.time())
        sel.register(s, selectors.EVENT_READ)

    def close(s):
        kind, at = opened.pop(s)
        closed[kind].append(time.time() - at)
        sel.unregister(s)
        s.close()

    samples = []
    next_byte = time.time() + 10
    next_sample = time.time()
    end = flood_start + args.seconds
    while time.time() < end:
        for key, _ in sel.select(timeout=0.5):
            s = key.fileobj
            try:
                data = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                close(s)
        now = time.time()
        if now >= next_byte:
            for s, (kind, _) in list(opened.items()):
                if kind == "slow":
                    try:
                        s.send(b"x")
                    except BlockingIOError:
                        pass
                    except OSError:
                        close(s)
            next_byte = now + 10
        if now >= next_sample:
            samples.append((now - flood_start,) + panel.sample() + (len(opened),))
            next_sample = now + 5
    flood_end = time.time()
    still_open = {"slow": 0, "idle": 0}
    for s, (kind, _) in list(opened.items()):
        still_open[kind] += 1
        s.close()
    time.sleep(3)
    probe.stop()
    after = panel.sample()

    print("flood: %d slow-header and %d idle keep-alive connections, %d s, panel limits at their defaults"
          % (args.slow, args.idle, args.seconds))
    print("normal client before: " + probe.summary(until=flood_start))
    print("normal client during: " + probe.summary(since=flood_start, until=flood_end))
    print("normal client after:  " + probe.summary(since=flood_end))
    for kind in ("slow", "idle"):
        c = sorted(closed[kind])
        if c:
            print("%s connections closed by the panel: %d, after s: min %.1f p50 %.1f max %.1f; still open at the end: %d"
                  % (kind, len(c), c[0], common.percentile(c, 50), c[-1], still_open[kind]))
        else:
            print("%s connections closed by the panel: 0; still open at the end: %d" % (kind, still_open[kind]))
    if refused_at_connect:
        print("connections that failed to connect: %d" % refused_at_connect)
    print("panel before the flood: RSS %.1f MB, threads %d, descriptors %d" % base_sample)
    print("panel during (t s, RSS MB, threads, descriptors, flood connections open):")
    for t, rss, th, fds, n in samples:
        print("  %5.1f  %6.1f  %4d  %6d  %6d" % (t, rss, th, fds, n))
    print("panel 3 s after the flood: RSS %.1f MB, threads %d, descriptors %d" % after)


if __name__ == "__main__":
    main()

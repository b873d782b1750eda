"""Shared pieces of the fault and load scripts: a private MariaDB, the panel (Release build) on
free loopback ports taken through the wizard to `ready`, an HTTP client that measures each
request, and process samples (RSS, threads). Loopback only; everything is removed at exit."""

import atexit
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BINARY = os.environ.get("PANEL_BINARY", os.path.join(ROOT, "build-release", "drovanel-email"))
ROOT_PASSWORD = "fault-root-pw"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def raise_fd_limit(wanted):
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(max(soft, wanted), hard), hard))


class Work:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="drovanel-fault-")
        self.procs = []
        atexit.register(self.cleanup)
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))

    def spawn(self, args, **kw):
        p = subprocess.Popen(args, **kw)
        self.procs.append(p)
        return p

    def cleanup(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                try:
                    os.kill(p.pid, signal.SIGCONT)
                    p.kill()
                    p.wait(10)
                except Exception:
                    pass
        shutil.rmtree(self.dir, ignore_errors=True)


class MariaDB:
    """mariadb-install-db into the work directory; root with a password over TCP."""

    def __init__(self, work):
        self.work = work
        self.base = os.path.join(work.dir, "mariadb")
        os.makedirs(self.base)
        self.datadir = os.path.join(self.base, "data")
        self.socket = os.path.join(self.base, "mysqld.sock")
        self.port = free_port()
        self.proc = None
        common = ["--innodb-log-file-size=4M", "--innodb-buffer-pool-size=32M",
                  "--innodb-flush-log-at-trx-commit=0", "--innodb-doublewrite=0"]
        subprocess.run(["mariadb-install-db", "--no-defaults", "--datadir=" + self.datadir,
                        "--tmpdir=" + self.base, "--user=root", "--skip-test-db",
                        "--auth-root-authentication-method=socket"] + common,
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.args = ["mariadbd", "--no-defaults", "--datadir=" + self.datadir, "--socket=" + self.socket,
                     "--port=%d" % self.port, "--bind-address=127.0.0.1", "--user=root",
                     "--pid-file=" + os.path.join(self.base, "pid"), "--tmpdir=" + self.base,
                     "--log-error=" + os.path.join(self.base, "error.log"), "--max-connections=500",
                     "--character-set-server=utf8mb4"] + common
        self.start()
        self.sql("ALTER USER 'root'@'localhost' IDENTIFIED VIA mysql_native_password USING PASSWORD('%s') "
                 "OR unix_socket" % ROOT_PASSWORD)
        self.sql("CREATE USER 'root'@'127.0.0.1' IDENTIFIED BY '%s'" % ROOT_PASSWORD)
        self.sql("GRANT ALL ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION")

    def start(self):
        self.proc = self.work.spawn(self.args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 60
        while time.time() < deadline:
            if subprocess.run(["mariadb-admin", "--no-defaults", "-S", self.socket, "-uroot",
                               "-p" + ROOT_PASSWORD, "ping"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0:
                return
            time.sleep(0.1)
        raise RuntimeError("mariadbd did not start")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(60)

    def freeze(self):
        os.kill(self.proc.pid, signal.SIGSTOP)

    def thaw(self):
        os.kill(self.proc.pid, signal.SIGCONT)

    def sql(self, statement):
        subprocess.run(["mariadb", "--no-defaults", "-S", self.socket, "-uroot", "-e", statement], check=True)


class Panel:
    """The panel binary with its fixed paths below the work directory."""

    def __init__(self, work, env=None, frontend=True):
        self.work = work
        self.root = os.path.join(work.dir, "root")
        os.makedirs(os.path.join(self.root, "etc", "drovanel-email"), exist_ok=True)
        self.port = free_port()
        self.env = dict(os.environ)
        self.env.update({"DROVANEL_TEST_ROOT": self.root, "DROVANEL_TEST_HTTP_PORT": str(free_port()),
                         "PORT": str(self.port), "ALLOW_INSECURE": "true"})
        if frontend:
            www = os.path.join(work.dir, "www")
            os.makedirs(os.path.join(www, "assets"), exist_ok=True)
            with open(os.path.join(www, "index.html"), "w") as f:
                f.write("<!doctype html><title>panel</title>\n")
            with open(os.path.join(www, "assets", "app.js"), "w") as f:
                f.write("x" * 2048)
            self.env["FRONTEND_PATH"] = www
        self.env.update(env or {})
        self.proc = None

    def start(self):
        log = open(os.path.join(self.work.dir, "panel.log"), "ab")
        self.proc = self.work.spawn([BINARY], cwd=self.work.dir, env=self.env, stdout=subprocess.DEVNULL, stderr=log)
        deadline = time.time() + 30
        while time.time() < deadline:
            try:
                if request(self.port, "GET", "/api/setup/status", timeout=2)[0] == 200:
                    return
            except OSError:
                pass
            time.sleep(0.05)
        raise RuntimeError("panel did not start; see panel.log")

    def make_ready(self, db):
        """Walks the wizard from a finished host set-up to a registered administrator; returns
        the session cookie of that administrator."""
        self.env.update({"DROVANEL_TEST_DB_SOCKET": db.socket, "DROVANEL_TEST_DB_PORT": str(db.port),
                         "DB_PORT": str(db.port), "DB_PASSWORD": ROOT_PASSWORD})
        open(os.path.join(self.root, "etc", "drovanel-email", ".setup_complete"), "w").close()
        self.start()
        status, body = request(self.port, "POST", "/api/setup/database", json.dumps({"db_password": ROOT_PASSWORD}))
        status, body = request(self.port, "POST", "/api/setup/register",
                               json.dumps({"name": "Admin", "email": "admin@example.com", "password": "password123"}))
        if status >= 300:
            raise RuntimeError("register: %d %s" % (status, body))
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        conn.request("POST", "/api/auth/login", json.dumps({"email": "admin@example.com", "password": "password123"}),
                     {"Content-Type": "application/json"})
        res = conn.getresponse()
        res.read()
        cookie = res.getheader("Set-Cookie", "").split(";")[0]
        if res.status != 200 or not cookie:
            raise RuntimeError("login: %d" % res.status)
        return cookie

    def sample(self):
        """(RSS in MB, threads, open descriptors) of the panel now."""
        rss = threads = 0
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1]) / 1024
                elif line.startswith("Threads:"):
                    threads = int(line.split()[1])
        fds = len(os.listdir("/proc/%d/fd" % self.proc.pid))
        return rss, threads, fds


def request(port, method, path, body=None, headers=None, timeout=30):
    """One request on a new connection: (status, body text)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        h = {"Content-Type": "application/json"} if body is not None else {}
        h.update(headers or {})
        conn.request(method, path, body, h)
        res = conn.getresponse()
        return res.status, res.read().decode("utf-8", "replace")
    finally:
        conn.close()


def percentile(values, p):
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100.0 * (len(v) - 1))))]


class Prober:
    """A normal client: one request every interval, latency and outcome of each recorded."""

    def __init__(self, port, path, headers=None, interval=0.1, timeout=30):
        import threading
        self.port, self.path, self.headers, self.interval, self.timeout = port, path, headers or {}, interval, timeout
        self.samples = []  # (start time, seconds, status or error text)
        self.stop_flag = False
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop_flag:
            t0 = time.time()
            try:
                status, _ = request(self.port, "GET", self.path, headers=self.headers, timeout=self.timeout)
            except Exception as e:  # noqa: BLE001 - every failure is a figure here
                status = type(e).__name__
            self.samples.append((t0, time.time() - t0, status))
            time.sleep(max(0.0, self.interval - (time.time() - t0)))

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.stop_flag = True
        self.thread.join(self.timeout + 5)

    def summary(self, since=0.0, until=float("inf")):
        s = [x for x in self.samples if since <= x[0] < until]
        ok = [d for (_, d, st) in s if st == 200]
        bad = [st for (_, _, st) in s if st != 200]
        return "requests %d, ok %d, failed %d%s, latency ms p50 %.1f p99 %.1f max %.1f" % (
            len(s), len(ok), len(bad), (" (%s)" % ", ".join(sorted(set(map(str, bad))))) if bad else "",
            percentile(ok, 50) * 1000, percentile(ok, 99) * 1000, max(ok, default=float("nan")) * 1000)

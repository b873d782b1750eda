#!/usr/bin/python3
"""The operator's whole journey, from the Debian package to mail read over IMAP, on the real
pieces in a throwaway copy of this machine.

    journey.py VARIANT PACKAGE_DIR NEWER_PACKAGE_DIR

VARIANT is `snakeoil` (the host has Debian's snakeoil certificate) or `no-snakeoil` (it has
not, so Dovecot's stock configuration cannot start). PACKAGE_DIR holds the package
scripts/package built, NEWER_PACKAGE_DIR a newer build, offered by a local package repository.

The test re-runs itself inside private mount, network, PID, UTS and IPC namespaces with
copy-on-write overlays over /etc, /var, /usr and /tmp. No systemd runs there: this program
plays its part (the unit's command line, environment, working directory, notification,
restart and hardening; transient units; the mail services through their init scripts),
reached through stand-ins of systemctl and systemd-run. Outside clients (a mail sender, an
IMAP reader, the relay the domain sends through) live in a second network namespace joined by
a veth pair. Cloudflare, the public DNS and the IP echo service are small local stand-ins.
Each step is printed with its time; the host is checked to be unchanged afterwards.
"""

import base64
import glob
import http.cookiejar
import json
import os
import shutil
import signal
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.dont_write_bytecode = True  # nothing written into the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests", "package"))
import install_test  # noqa: E402  (the unit read the way systemd reads it)
import importlib.machinery  # noqa: E402
import importlib.util  # noqa: E402

# The stand-ins' own reading of a systemctl command line.
_loader = importlib.machinery.SourceFileLoader("standin", os.path.join(HERE, "systemd-standin"))
STANDIN = importlib.util.module_from_spec(importlib.util.spec_from_loader("standin", _loader))
_loader.exec_module(STANDIN)

SB = "/run/journey"
MAILTOOL = os.path.join(SOURCE, "agent", "tests", "e2e", "mailtool.py")
PY = "/usr/bin/python3"

SERVER_IP, OUTSIDE_IP = "192.0.2.1", "192.0.2.2"
HOSTNAME, PANEL_NAME = "mail.example.test", "panel.example.test"
DOMAIN, CLOUDFLARE_NAME = "example.test", "api.cloudflare.test"
CF_TOKEN = "journey-cloudflare-token-0123456789"
PORT = 8080
ADMIN = {"name": "Olga Operator", "email": "olga@example.test", "password": "first horse battery"}

T0 = time.monotonic()


def elapsed():
    return f"{time.monotonic() - T0:.1f}"


def step(name):
    print(f"\n=== {name} ({elapsed()} s)", flush=True)


class Failed(Exception):
    pass


def need(ok, what):
    if not ok:
        raise Failed(what)


def run(*argv, check=True, env=None, timeout=600, input=None):
    r = subprocess.run(list(argv), capture_output=True, text=True, env=env, timeout=timeout, input=input)
    if check and r.returncode != 0:
        raise Failed(f"{' '.join(argv)}: exit {r.returncode}\n{r.stdout[-3000:]}{r.stderr[-3000:]}")
    return r


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


# ---- the unit's hardening, applied as far as this sandbox allows ---------------------------

def seccomp_exec(argv):
    """`journey.py --seccomp FILTER -- ARGV`: loads the unit's system-call filter and address
    family restriction, then runs ARGV (no_new_privs is already set by setpriv)."""
    import errno
    import seccomp
    rules = json.loads(argv[0])
    f = seccomp.SyscallFilter(seccomp.ALLOW)
    for name in rules["deny"]:
        try:
            f.add_rule(seccomp.KILL_PROCESS, name)
        except (RuntimeError, ValueError, OSError):
            pass  # not a system call of this architecture
    allowed = set(rules["families"])
    for family in range(0, 46):
        if family not in allowed:
            f.add_rule(seccomp.ERRNO(errno.EAFNOSUPPORT), "socket", seccomp.Arg(0, seccomp.EQ, family))
    f.add_rule(seccomp.ERRNO(errno.EAFNOSUPPORT), "socket", seccomp.Arg(0, seccomp.GT, 45))
    f.load()
    os.execvp(argv[2], argv[2:])


def syscall_group(name, seen=None):
    seen = seen if seen is not None else set()
    if name in seen:
        return set()
    seen.add(name)
    out = run("systemd-analyze", "syscall-filter", name).stdout.splitlines()
    calls = set()
    for line in out[1:]:
        word = line.strip()
        if not word or word.startswith("#"):
            continue
        calls |= syscall_group(word, seen) if word.startswith("@") else {word}
    return calls


def hardened(argv, settings):
    """ARGV wrapped so that it runs with the unit's NoNewPrivileges, CapabilityBoundingSet,
    SystemCallFilter (a deny list) and RestrictAddressFamilies."""
    caps = " ".join(settings.get("CapabilityBoundingSet", [])).split()
    bounding = "-all," + ",".join("+" + c.lower().removeprefix("cap_") for c in caps)
    deny = set()
    for line in settings.get("SystemCallFilter", []):
        need(line.startswith("~"), f"only a deny list is played here: {line}")
        for word in line[1:].split():
            deny |= syscall_group(word) if word.startswith("@") else {word}
    families = {"AF_UNIX": 1, "AF_INET": 2, "AF_INET6": 10, "AF_NETLINK": 16}
    allowed = [families[w] for line in settings.get("RestrictAddressFamilies", []) for w in line.split()]
    wrapper = ["setpriv", "--no-new-privs", "--bounding-set", bounding, "--"]
    if settings.get("NoNewPrivileges", ["no"])[-1] != "yes":
        wrapper = ["setpriv", "--bounding-set", bounding, "--"]
    rules = json.dumps({"deny": sorted(deny), "families": allowed})
    return wrapper + [PY, os.path.abspath(__file__), "--seccomp", rules, "--", *argv]


# ---- systemd's part -------------------------------------------------------------------------

class PanelUnit:
    """drovanel-email.service: started from the installed unit file, with READY=1 awaited,
    Restart=on-failure, KillMode=process."""

    def __init__(self):
        self.lock = threading.RLock()
        self.process = None
        self.starts = 0
        self.unexpected_exits = []
        self.notify_path = os.path.join(SB, "notify")
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.notify.bind(self.notify_path)
        os.chmod(self.notify_path, 0o666)
        self.log = open(os.path.join(SB, "panel.log"), "ab", buffering=0)

    def active(self):
        return self.process is not None and self.process.poll() is None

    def start(self):
        with self.lock:
            if self.active():
                return 0, ""
            settings = install_test.read_service_section(install_test.unit_path())
            argv, environment, workdir = install_test.service_launch(settings, self.notify_path)
            self.notify.settimeout(0)
            try:
                while True:
                    self.notify.recv(4096)
            except (BlockingIOError, socket.timeout):
                pass
            self.starts += 1
            self.log.write(f"--- start {self.starts} at {elapsed()} s\n".encode())
            self.process = subprocess.Popen(hardened(argv, settings), env=environment, cwd=workdir,
                                            stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            self.notify.settimeout(90)
            try:
                while True:
                    message = self.notify.recv(4096).decode()
                    if "READY=1" in message.split("\n"):
                        break
            except socket.timeout:
                return 1, "Job for drovanel-email.service failed: no READY=1 within 90 s\n"
            threading.Thread(target=self.watch, args=(self.process,), daemon=True).start()
            return 0, ""

    def watch(self, process):
        code = process.wait()
        with self.lock:
            if process is not self.process or getattr(process, "stopping", False):
                return
            self.unexpected_exits.append(code)
            self.log.write(f"--- exited with {code} at {elapsed()} s\n".encode())
        if code != 0:  # Restart=on-failure, RestartSec=5s
            time.sleep(5)
            self.start()

    def stop(self):
        with self.lock:
            if not self.active():
                return 0, ""
            self.process.stopping = True
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=90)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            return 0, ""


class Supervisor:
    """Answers the systemctl and systemd-run stand-ins over a Unix socket."""

    def __init__(self):
        self.panel = PanelUnit()
        self.transient = {}
        self.calls = open(os.path.join(SB, "systemctl.log"), "a", buffering=1)
        path = os.path.join(SB, "systemd.sock")
        self.server = socketserver.ThreadingUnixStreamServer(path, self.handler())
        os.chmod(path, 0o666)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def handler(self):
        supervisor = self

        class Handler(socketserver.StreamRequestHandler):
            def handle(self):
                request = json.loads(self.rfile.readline())
                code, out, err = supervisor.answer(request["tool"], request["argv"])
                try:
                    self.wfile.write(json.dumps({"code": code, "out": out, "err": err}).encode() + b"\n")
                except BrokenPipeError:
                    pass  # the caller gave up waiting (a time limit of its own)

        return Handler

    def answer(self, tool, argv):
        self.calls.write(f"{elapsed()} {tool} {' '.join(argv)}\n")
        if tool == "systemd-run":
            return self.run_transient(argv)
        words = STANDIN.words_of(argv)
        quiet = "--quiet" in argv or "-q" in argv
        verb, units = words[0], [u.removesuffix(".service") for u in words[1:]]
        if verb in ("daemon-reload", "daemon-reexec"):
            return 0, "", ""
        if verb == "is-system-running":
            return 0, "" if quiet else "running\n", ""
        if verb == "show":
            return self.show(argv, units)
        code, out, err = 0, "", ""
        for unit in units:
            c, o, e = self.act(verb, unit)
            code = code or c
            out += o
            err += e
        return code, "" if quiet else out, err

    def show(self, argv, units):
        props, value = [], "--value" in argv
        for i, a in enumerate(argv):
            if a in ("-p", "--property") and i + 1 < len(argv):
                props += argv[i + 1].split(",")
            elif a.startswith("--property="):
                props += a.split("=", 1)[1].split(",")
        unit = units[-1] if units else ""
        script = f"/etc/init.d/{unit}"
        known = unit == "drovanel-email" or os.path.exists(script)
        facts = {"LoadState": "loaded" if known else "not-found", "SourcePath": script if known else "",
                 "CanReload": "yes"}
        out = "".join((facts.get(p, "") if value else f"{p}={facts.get(p, '')}") + "\n" for p in props)
        return 0, out, ""

    def act(self, verb, unit):
        if unit.endswith((".target", ".socket", ".timer", ".path")):
            # Targets are reached; socket, timer and path units are not played here.
            active = unit.endswith(".target")
            if verb == "is-active":
                return (0, "active\n", "") if active else (3, "inactive\n", "")
            return 0, "", ""
        if unit == "drovanel-email":
            p = self.panel
            if verb in ("is-active", "status"):
                return (0, "active\n", "") if p.active() else (3, "inactive\n", "")
            if verb == "is-failed":
                return 1, "active\n" if p.active() else "inactive\n", ""
            if verb == "stop":
                p.stop()
                return 0, "", ""
            if verb == "start":
                code, err = p.start()
                return code, "", err
            if verb in ("restart", "reload-or-restart") or (verb in ("try-restart", "try-reload-or-restart") and p.active()):
                p.stop()
                code, err = p.start()
                return code, "", err
            return 0, "", ""
        script = f"/etc/init.d/{'mariadb' if unit == 'mysql' else unit}"
        if not os.path.exists(script):
            if verb == "is-active":
                return 4, "inactive\n", ""
            return 5, "", f"Failed to {verb} {unit}.service: Unit {unit}.service not found.\n"
        action = {"is-active": "status", "is-failed": "status", "reload-or-restart": "restart",
                  "try-reload-or-restart": "try-restart", "kill": "stop"}.get(verb, verb)
        # The daemon runs as systemd would start it: outside the caller's hardening.
        # SYSTEMCTL_SKIP_REDIRECT: the script does its work itself instead of handing it back to
        # systemctl, as under systemd's own SysV units. Its output goes to a file: a daemon it
        # starts keeps the script's standard output open, so a pipe would never close.
        with tempfile.TemporaryFile() as out:
            code = subprocess.run([script, action], stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                  timeout=120, env={"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                                    "LANG": "C.UTF-8", "SYSTEMCTL_SKIP_REDIRECT": "1"}).returncode
            out.seek(0)
            text = out.read().decode("utf-8", "replace")
        r = subprocess.CompletedProcess([script, action], code, text, text)
        if verb == "is-active":
            return (0, "active\n", "") if r.returncode == 0 else (3, "inactive\n", "")
        if verb == "is-failed":
            return (1, "active\n", "") if r.returncode == 0 else (0, "failed\n", "")
        return r.returncode, r.stdout if verb == "status" else "", r.stderr if r.returncode else ""

    def run_transient(self, argv):
        unit = "run-journey"
        while argv and argv[0].startswith("-"):
            if argv[0].startswith("--unit="):
                unit = argv[0][len("--unit="):]
            argv = argv[1:]
        if not argv:
            return 1, "", "systemd-run: no command given\n"
        running = self.transient.get(unit)
        if running is not None and running.poll() is None:
            return 1, "", f"Failed to start transient service unit: Unit {unit}.service was already loaded or has a fragment file.\n"
        journal = open(os.path.join(SB, f"unit-{unit}.log"), "ab")
        # A transient unit starts from the service manager: a clean environment, its own
        # session, none of the caller's hardening.
        self.transient[unit] = subprocess.Popen(
            argv, stdin=subprocess.DEVNULL, stdout=journal, stderr=subprocess.STDOUT, start_new_session=True, cwd="/",
            env={"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"})
        threading.Thread(target=self.transient[unit].wait, daemon=True).start()
        return 0, "", f"Running as unit: {unit}.service\n"


# ---- Cloudflare, the public DNS and the IP echo service -----------------------------------

class Zone:
    def __init__(self, name):
        self.name = name
        self.records = []
        self.lock = threading.Lock()

    def add(self, record):
        with self.lock:
            record = {**record, "id": f"rec{len(self.records) + 1}", "zone_id": "zone1", "zone_name": self.name}
            record.setdefault("ttl", 1)
            record.setdefault("proxied", False)
            self.records.append(record)
            return record

    def find(self, name, rtype):
        with self.lock:
            return [r for r in self.records if r["name"].lower().rstrip(".") == name.lower().rstrip(".") and r["type"] == rtype]


def cloudflare_server(zone, cert, key):
    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def reply(self, code, body):
            data = json.dumps(body).encode()
            self.send_response(code)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def envelope(self, result, ok=True, code=200, errors=()):
            self.reply(code, {"success": ok, "errors": [{"code": 1000, "message": m} for m in errors],
                              "messages": [], "result": result})

        def authorised(self):
            if self.headers.get("Authorization") == "Bearer " + CF_TOKEN:
                return True
            self.envelope(None, False, 403, ["Invalid API Token"])
            return False

        def do_GET(self):
            path, _, query = self.path.partition("?")
            if path == "/ip":
                return self.reply(200, {"ip": SERVER_IP})
            if not self.authorised():
                return
            if path == "/client/v4/user/tokens/verify":
                return self.envelope({"id": "tok1", "status": "active"})
            if path == "/client/v4/zones":
                return self.envelope([{"id": "zone1", "name": zone.name}] if f"name={zone.name}" in query else [])
            if path == "/client/v4/zones/zone1/dns_records":
                with zone.lock:
                    return self.envelope(list(zone.records))
            self.envelope(None, False, 404, ["not found"])

        def do_POST(self):
            body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))) or b"{}")
            if not self.authorised():
                return
            if self.path.partition("?")[0] == "/client/v4/zones/zone1/dns_records":
                return self.envelope(zone.add(body))
            self.envelope(None, False, 404, ["not found"])

    server = ThreadingHTTPServer(("127.0.0.1", 443), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()


def dns_server(zone):
    """Answers A, MX and TXT questions from the Cloudflare zone, as the public DNS would once
    the records are live; every other name does not exist."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 53))

    def name_wire(name):
        return b"".join(bytes([len(p)]) + p.encode() for p in name.rstrip(".").split(".") if p) + b"\0"

    def serve():
        while True:
            query, peer = sock.recvfrom(4096)
            try:
                qid, flags = struct.unpack("!HH", query[:4])
                pos, labels = 12, []
                while query[pos]:
                    labels.append(query[pos + 1:pos + 1 + query[pos]].decode())
                    pos += 1 + query[pos]
                qtype = struct.unpack("!H", query[pos + 1:pos + 3])[0]
                question = query[12:pos + 5]
                name = ".".join(labels)
                answers = []
                rtype = {1: "A", 15: "MX", 16: "TXT"}.get(qtype)
                for r in zone.find(name, rtype) if rtype else []:
                    if rtype == "A":
                        rdata = socket.inet_aton(r["content"])
                    elif rtype == "MX":
                        rdata = struct.pack("!H", int(r.get("priority") or 10)) + name_wire(r["content"])
                    else:
                        text = r["content"].strip('"').encode()
                        rdata = b"".join(bytes([len(text[i:i + 255])]) + text[i:i + 255] for i in range(0, len(text), 255))
                    answers.append(b"\xc0\x0c" + struct.pack("!HHIH", qtype, 1, 60, len(rdata)) + rdata)
                known = answers or any(zone.find(name, t) for t in ("A", "MX", "TXT"))
                rcode = 0 if known else 3
                header = struct.pack("!HHHHHH", qid, 0x8400 | (flags & 0x0100) | rcode, 1, len(answers), 0, 0)
                sock.sendto(header + question + b"".join(answers), peer)
            except (IndexError, struct.error, UnicodeDecodeError, OSError):
                continue

    threading.Thread(target=serve, daemon=True).start()


# ---- the panel's API, as the front-end calls it -------------------------------------------

def job_ended(answer):
    """A job's monitor answer once the job has ended (-1: still running)."""
    return isinstance(answer.get("exit_code"), int) and answer["exit_code"] != -1


class Api:
    def __init__(self, base):
        self.base = base
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        self.opener = urllib.request.build_opener(urllib.request.HTTPSHandler(context=ctx),
                                                  urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))

    def call(self, method, path, body=None, expect=(200, 201)):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + "/api" + path, data=data, method=method,
                                     headers={"Content-Type": "application/json", "Origin": self.base})
        try:
            with self.opener.open(req, timeout=120) as res:
                code, raw = res.status, res.read()
        except urllib.error.HTTPError as e:
            code, raw = e.code, e.read()
        text = raw.decode("utf-8", "replace")
        try:
            answer = json.loads(text) if text else None
        except ValueError:
            answer = text
        if expect and code not in ((expect,) if isinstance(expect, int) else expect):
            raise Failed(f"{method} {path}: {code} {text[:2000]}")
        return answer

    def until(self, path, done, what, timeout=300):
        deadline = time.monotonic() + timeout
        while True:
            answer = self.call("GET", path)
            if done(answer):
                return answer
            if time.monotonic() > deadline:
                raise Failed(f"{what}: not done within {timeout} s: {answer}")
            time.sleep(0.5)


# ---- the two network namespaces ------------------------------------------------------------

class Outside:
    """A second network namespace: the rest of the internet, joined to the mail host by veth."""

    def __init__(self):
        self.holder = subprocess.Popen(["unshare", "--net", "sleep", "infinity"])
        ns = f"/proc/{self.holder.pid}/ns/net"
        for _ in range(100):
            if os.path.exists(ns) and os.readlink(ns) != os.readlink("/proc/self/ns/net"):
                break
            time.sleep(0.05)
        self.ns = ns
        run("ip", "link", "add", "host0", "type", "veth", "peer", "name", "out0")
        run("ip", "link", "set", "out0", "netns", str(self.holder.pid))
        run("ip", "addr", "add", f"{SERVER_IP}/24", "dev", "host0")
        run("ip", "link", "set", "host0", "up")
        self.run("ip", "link", "set", "lo", "up")
        self.run("ip", "addr", "add", f"{OUTSIDE_IP}/24", "dev", "out0")
        self.run("ip", "link", "set", "out0", "up")

    def argv(self, *argv):
        return ["nsenter", f"--net={self.ns}", *argv]

    def run(self, *argv, check=True, timeout=120):
        return run(*self.argv(*argv), check=check, timeout=timeout)

    def tool(self, *args, check=True, timeout=120):
        r = self.run(PY, MAILTOOL, *args, check=False, timeout=timeout)
        if check and r.returncode != 0:
            raise Failed(f"mailtool {args[0]}: exit {r.returncode}: {r.stdout}{r.stderr}")
        return r


# ---- the journey -----------------------------------------------------------------------------

def enter_sandbox():
    run("mount", "-n", "--make-rprivate", "/")
    # /run first and with -n, or libmount records the mounts in the host's /run/mount.
    run("mount", "-n", "-t", "tmpfs", "run", "/run")
    os.makedirs(SB)
    os.makedirs("/run/lock", mode=0o1777)
    for top in ("etc", "var", "usr", "tmp"):
        os.makedirs(f"{SB}/{top}-up")
        os.makedirs(f"{SB}/{top}-work")
        run("mount", "-n", "-t", "overlay", "overlay", "-o",
            f"lowerdir=/{top},upperdir={SB}/{top}-up,workdir={SB}/{top}-work", f"/{top}")
    os.chmod("/tmp", 0o1777)
    os.makedirs(f"{SB}/hostdev")
    os.makedirs(f"{SB}/dev-up")
    os.makedirs(f"{SB}/dev-work")
    run("mount", "-n", "--rbind", "/dev", f"{SB}/hostdev")
    run("mount", "-n", "-t", "overlay", "overlay", "-o",
        f"lowerdir={SB}/hostdev,upperdir={SB}/dev-up,workdir={SB}/dev-work", "/dev")
    run("mount", "-n", "--rbind", f"{SB}/hostdev/pts", "/dev/pts", check=False)
    run("mount", "-n", "-t", "tmpfs", "shm", "/dev/shm")
    # The packages' scripts and the agent see a service manager: the stand-ins answer for it.
    os.makedirs("/run/systemd/system")
    os.environ["HOME"] = f"{SB}/home"
    os.makedirs(os.environ["HOME"])
    os.environ["PATH"] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
    os.environ["DEBIAN_FRONTEND"] = "noninteractive"
    install_test.loopback_up()
    socket.sethostname(HOSTNAME)
    write("/etc/hosts", f"127.0.0.1 localhost\n{SERVER_IP} {HOSTNAME} {PANEL_NAME}\n127.0.0.1 {CLOUDFLARE_NAME}\n"
                        "::1 localhost ip6-localhost\n")
    os.remove("/etc/resolv.conf") if os.path.lexists("/etc/resolv.conf") else None
    write("/etc/resolv.conf", "nameserver 127.0.0.1\n")
    write("/etc/mailname", HOSTNAME + "\n")
    syslog()


def syslog():
    """A receiver on the copy's own /dev/log (sudo, useradd and OpenDKIM log only there)."""
    if os.path.lexists("/dev/log"):
        os.remove("/dev/log")
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind("/dev/log")
    os.chmod("/dev/log", 0o666)
    log = open("/var/log/mail.log", "ab", buffering=0)

    def serve():
        while True:
            log.write(s.recv(65536).rstrip(b"\n") + b"\n")

    threading.Thread(target=serve, daemon=True).start()


def make_ca():
    ca = f"{SB}/ca"
    os.makedirs(ca)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{ca}/ca.key", "-out", f"{ca}/ca.pem",
        "-days", "2", "-subj", "/CN=journey-ca", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign")
    for name, sans in (("pebble", "DNS:localhost,IP:127.0.0.1"), ("cloudflare", f"DNS:{CLOUDFLARE_NAME}")):
        run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{ca}/{name}.key", "-out", f"{ca}/{name}.csr",
            "-subj", f"/CN={name}")
        write(f"{ca}/{name}.ext", f"subjectAltName={sans}\n")
        run("openssl", "x509", "-req", "-in", f"{ca}/{name}.csr", "-CA", f"{ca}/ca.pem", "-CAkey", f"{ca}/ca.key",
            "-CAcreateserial", "-out", f"{ca}/{name}.pem", "-days", "2", "-extfile", f"{ca}/{name}.ext")
    return ca


def start_pebble(ca):
    write(f"{SB}/pebble.json", json.dumps({"pebble": {
        "listenAddress": "127.0.0.1:14000", "managementListenAddress": "127.0.0.1:15000",
        "certificate": f"{ca}/pebble.pem", "privateKey": f"{ca}/pebble.key", "httpPort": 80, "tlsPort": 443,
        "ocspResponderURL": "", "externalAccountBindingRequired": False}}))
    log = open(f"{SB}/pebble.log", "wb")
    subprocess.Popen(["pebble", "-config", f"{SB}/pebble.json"], stdout=log, stderr=subprocess.STDOUT,
                     env={**os.environ, "PEBBLE_VA_NOSLEEP": "1", "PEBBLE_WFE_NONCEREJECT": "0"})
    wait_port("127.0.0.1", 14000, "pebble")


def wait_port(host, port, what, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection((host, port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)
    raise Failed(f"{what} does not listen on {host}:{port}")


def local_repository(newer_deb, packages):
    """A file: package source offering the newer build and Debian's packages the agent installs;
    the only source of the copy (the copy has no way out)."""
    repo = f"{SB}/repo"
    os.makedirs(repo)
    shutil.copy(newer_deb, repo)
    for p in packages:
        debs = glob.glob(f"/var/cache/apt/archives/{p}_*.deb")
        need(debs, f"no .deb of {p} in /var/cache/apt/archives (scripts/install-deps --test fetches them)")
        shutil.copy(sorted(debs)[-1], repo)
    packages = subprocess.run(["dpkg-scanpackages", "-m", "."], cwd=repo, capture_output=True, check=True).stdout
    with open(f"{repo}/Packages", "wb") as f:
        f.write(packages)
    for f in glob.glob("/etc/apt/sources.list.d/*"):
        os.remove(f)
    if os.path.exists("/etc/apt/sources.list"):
        os.remove("/etc/apt/sources.list")
    write("/etc/apt/sources.list.d/journey.list", f"deb [trusted=yes] file:{repo} ./\n")


def mail_packages_installed():
    """Dovecot and OpenDKIM as this machine has them: the copy starts without them."""
    out = run("dpkg-query", "-W", "-f=${Package} ${db:Status-Abbrev}\n", check=False).stdout
    return [f[0] for f in map(str.split, out.splitlines())
            if f[1:2] == ["ii"] and f[0].startswith(("dovecot-", "opendkim"))]


def prepare_host(variant, packages):
    """The copy as a fresh host: no panel, no Dovecot or OpenDKIM yet, no policy holding service
    starts; Debian's snakeoil certificate only in its variant."""
    for path in ("/etc/drovanel-email", "/var/lib/drovanel-email"):
        if os.path.isdir(path):
            shutil.rmtree(path)
    # No manual page index is rebuilt after each package of the journey.
    if os.path.exists("/var/lib/man-db/auto-update"):
        os.remove("/var/lib/man-db/auto-update")
    # The purge itself must not start what it leaves behind (a trigger restarts Dovecot).
    write("/usr/sbin/policy-rc.d", "#!/bin/sh\nexit 101\n", 0o755)
    run("dpkg", "--purge", *packages)
    os.remove("/usr/sbin/policy-rc.d")
    snakeoil = ("/etc/ssl/certs/ssl-cert-snakeoil.pem", "/etc/ssl/private/ssl-cert-snakeoil.key")
    if variant == "snakeoil":
        run("make-ssl-cert", "generate-default-snakeoil", "--force-overwrite")
        need(all(os.path.exists(p) for p in snakeoil), "no snakeoil certificate was made")
    else:
        for p in snakeoil:
            if os.path.lexists(p):
                os.remove(p)


def install_standins():
    for name in ("systemctl", "systemd-run"):
        shutil.copy(os.path.join(HERE, "systemd-standin"), f"/usr/sbin/{name}")
        os.chmod(f"/usr/sbin/{name}", 0o755)


def installed_version():
    r = run("dpkg-query", "-W", "-f=${Version} ${db:Status-Abbrev}", "drovanel-email", check=False)
    return r.stdout.strip()


def tls_issuer(host, port):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with socket.create_connection((SERVER_IP, port), timeout=10) as raw, ctx.wrap_socket(raw, server_hostname=host) as s:
        der = s.getpeercert(binary_form=True)
    pem = ssl.DER_cert_to_PEM_cert(der)
    return run("openssl", "x509", "-noout", "-issuer", "-subject", input=pem).stdout


def debian_maintenance_login():
    """Debian's own MariaDB maintenance (logrotate, debian-start) logs in as root through the socket."""
    return run("mariadb-admin", "--defaults-file=/etc/mysql/debian.cnf", "ping", check=False)


def journey(variant, old_deb, new_deb, supervisor):
    outside = Outside()
    api = Api(f"https://{PANEL_NAME}:{PORT}")
    zone = Zone(DOMAIN)
    ca = f"{SB}/ca"
    cloudflare_server(zone, f"{ca}/cloudflare.pem", f"{ca}/cloudflare.key")
    dns_server(zone)

    step("install: apt-get install of the package; its script starts the unit")
    # The operator points the panel at the local ACME server, Cloudflare stand-in and IP echo
    # before installing, as a host behind such services would.
    os.makedirs("/etc/drovanel-email", mode=0o700)
    write("/etc/drovanel-email/config",
          f"ACME_SERVER_URL=https://localhost:14000/dir\nACME_CA_BUNDLE={ca}/ca.pem\nCA_BUNDLE_FILE={ca}/ca.pem\n"
          f"CLOUDFLARE_API_URL=https://{CLOUDFLARE_NAME}/client/v4\nIP_ECHO_URL=https://{CLOUDFLARE_NAME}/ip\n", 0o600)
    r = run("apt-get", "install", "-y", "-q", old_deb)
    need(installed_version().endswith(" ii"), f"not installed: {installed_version()}\n{r.stdout[-2000:]}")
    need(supervisor.panel.active() and supervisor.panel.starts == 1,
         f"the package did not start the unit:\n{r.stdout[-3000:]}{r.stderr[-3000:]}")
    need(json.loads(urllib.request.urlopen(f"http://127.0.0.1:{PORT}/api/setup/status", timeout=10).read())["status"]
         == "needs_update", "the fresh panel is not at the package update")
    status = dict(line.split(":\t", 1) for line in open(f"/proc/{supervisor.panel.process.pid}/status").read().splitlines()
                  if ":\t" in line)
    bounding = int(status["CapBnd"], 16)
    cap_sys_admin, cap_net_bind_service = 1 << 21, 1 << 10
    need(status["NoNewPrivs"] == "1" and status["Seccomp"] == "2" and not bounding & cap_sys_admin
         and bounding & cap_net_bind_service, f"the unit's hardening is not in force: {status}")

    step("wizard in Chromium")
    wizard = subprocess.Popen(["node", os.path.join(HERE, "wizard.mjs"), json.dumps({
        "web": os.path.join(SOURCE, "web"), "url": f"http://{PANEL_NAME}:{PORT}/", "httpsURL": f"https://{PANEL_NAME}:{PORT}/",
        "certDomain": PANEL_NAME, "email": "ops@example.test", "serverName": HOSTNAME, "publicIP": SERVER_IP,
        "admin": ADMIN, "screenshot": f"{SB}/wizard-failure.png"})], stdout=subprocess.PIPE, text=True)
    for line in wizard.stdout:
        if line.startswith("=== "):
            line = line.rstrip("\n").rsplit(" (", 1)[0] + f" ({elapsed()} s)\n"
        print(line, end="", flush=True)
    need(wizard.wait() == 0, "the wizard did not finish")
    need(installed_version().startswith(install_test.deb_version(new_deb) + " "),
         f"the update did not install the newer build: {installed_version()}")
    issuer = tls_issuer(PANEL_NAME, PORT)
    need("Pebble" in issuer and PANEL_NAME in issuer, f"the panel does not serve its ACME certificate: {issuer}")
    ping = debian_maintenance_login()
    need(ping.returncode == 0, f"Debian's MariaDB maintenance login fails after the database step: {ping.stderr}")

    step("sign-in through the API the front-end uses")
    me = api.call("POST", "/auth/login", {"email": ADMIN["email"], "password": ADMIN["password"]})
    need(me.get("role") == "admin", f"the first administrator is no administrator: {me}")

    step("a mail domain, set up by the agent")
    es = api.call("POST", "/email-servers", {"domain": DOMAIN, "subdomain": "mail"})
    es_id = es["id"]
    api.call("POST", f"/email-servers/{es_id}/setup")
    done = api.until(f"/email-servers/{es_id}/monitor", job_ended, "domain setup")
    need(done["exit_code"] == 0 and f"Mail domain {DOMAIN} is ready" in done["output"], f"domain setup: {done}")

    step("a mailbox")
    mailbox, password = f"alice@{DOMAIN}", "alice's first pw"
    api.call("POST", f"/email-servers/{es_id}/add-user", {"username": "alice", "password": password})
    users = api.call("GET", f"/email-servers/{es_id}/get-users")
    need(mailbox in json.dumps(users), f"the mailbox is not listed: {users}")

    step("a relay for the domain's outgoing mail, on the outside")
    sink = f"{SB}/sink"
    os.makedirs(f"{sink}/mail")
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{sink}/key.pem", "-out", f"{sink}/cert.pem",
        "-days", "2", "-subj", "/CN=relay.outside.test")
    subprocess.Popen(outside.argv(PY, MAILTOOL, "sink", "--host", OUTSIDE_IP, "--port", "2525", "--dir", f"{sink}/mail",
                                  "--cert", f"{sink}/cert.pem", "--key", f"{sink}/key.pem", "--user", "relayuser",
                                  "--password", "relay pass:word"), stdout=open(f"{sink}/log", "wb"), stderr=subprocess.STDOUT)
    for _ in range(100):
        if os.path.exists(f"{sink}/mail/ready"):
            break
        time.sleep(0.1)
    need(os.path.exists(f"{sink}/mail/ready"), "the relay did not start")
    saved = api.call("POST", f"/email-servers/{es_id}/outbound-relay",
                     {"smtp_endpoint": f"{OUTSIDE_IP}:2525", "smtp_username": "relayuser", "smtp_password": "relay pass:word"})
    need(saved.get("relay"), f"relay: {saved}")

    step("DNS records in Cloudflare")
    # The host record the A and MX records point at, as the panel's host page keeps it.
    api.call("POST", "/server", {"name": HOSTNAME, "public_ip": SERVER_IP})
    api.call("POST", f"/email-servers/{es_id}/save-dns-api-token", {"api_key": CF_TOKEN})
    verdict = api.call("POST", f"/email-servers/{es_id}/test-dns-api-token")
    need(verdict.get("valid") is True, f"token test: {verdict}")
    for what in ("add-mx-records", "add-spf-record", "add-dmarc-record", "add-dkim-record"):
        api.call("POST", f"/email-servers/{es_id}/{what}")
    listed = api.call("GET", f"/email-servers/{es_id}/get-all-records")
    need({r["type"] for r in listed} >= {"A", "MX", "TXT"} and len(listed) >= 5, f"records: {listed}")

    step("DNS verification")
    checks = api.call("GET", f"/email-servers/{es_id}/verify-dns")
    need(checks.get("all_pass") is True, f"verification: {json.dumps(checks, indent=1)}")

    step("a certificate for the mail host")
    api.call("POST", f"/email-servers/{es_id}/add-cert")
    done = api.until(f"/email-servers/{es_id}/monitor-cert", job_ended, "certificate", 180)
    need(done["exit_code"] == 0, f"certificate: {done}")
    certs = api.call("GET", f"/email-servers/{es_id}/get-certs")
    need("Pebble" in json.dumps(certs) and HOSTNAME in json.dumps(certs), f"certificates: {certs}")
    need("Pebble" in tls_issuer(HOSTNAME, 993), "Dovecot does not serve the new certificate")

    step("mail in from outside, read over IMAP from outside")
    outside.tool("send", "--host", SERVER_IP, "--sender", "someone@outside.test", "--to", mailbox,
                 "--subject", "hello from outside", "--body", "inbound")
    # The filter scores mail from an unknown sender without SPF or DKIM (the outside namespace
    # publishes neither) and may file it into Junk: either folder is mail received and read.
    inbox = outside.tool("imap-wait", "--host", SERVER_IP, "--user", mailbox, "--password", password,
                         "--subject", "hello from outside", "--timeout", "60", check=False, timeout=120)
    if inbox.returncode != 0:
        outside.tool("imap-wait", "--host", SERVER_IP, "--user", mailbox, "--password", password,
                     "--subject", "hello from outside", "--mailbox", "Junk", "--timeout", "30", timeout=90)
        print("    read from Junk, where the filter filed it")

    step("submission from outside, out through the relay, DKIM-signed")
    outside.tool("submit", "--host", SERVER_IP, "--port", "587", "--user", mailbox, "--password", password,
                 "--sender", mailbox, "--to", "carol@outside.test", "--subject", "to the world", "--body", "outbound")
    message = None
    for _ in range(600):
        found = [m for m in glob.glob(f"{sink}/mail/*.eml") if b"to the world" in open(m, "rb").read()]
        if found:
            message = found[0]
            break
        time.sleep(0.2)
    need(message, "nothing reached the relay")
    published = zone.find(f"mail._domainkey.{DOMAIN}", "TXT")
    need(published, "no DKIM record was published")
    write(f"{SB}/dkim.json", json.dumps({"name": published[0]["name"], "value": published[0]["content"].strip('"')}))
    r = run(PY, MAILTOOL, "dkim-verify", "--record", f"{SB}/dkim.json", "--message", message, check=False)
    need(r.returncode == 0, f"DKIM against the published record: {r.stdout}{r.stderr}")

    step("password changes: the mailbox's and the administrator's")
    new_password = "alice's second pw"
    api.call("POST", f"/email-servers/{es_id}/change-password", {"username": "alice", "password": new_password})
    r = outside.tool("imap-login", "--host", SERVER_IP, "--user", mailbox, "--password", password, check=False)
    need(r.returncode == 3, f"the old mailbox password still works: {r.stdout}")
    outside.tool("imap-login", "--host", SERVER_IP, "--user", mailbox, "--password", new_password)
    admin_password = "second horse battery"
    api.call("PUT", "/password", {"current_password": ADMIN["password"], "password": admin_password})

    step("the domain's removal")
    api.call("DELETE", f"/email-servers/{es_id}")
    need(api.call("GET", "/email-servers") in ([], None), "the domain is still listed")
    r = outside.tool("send", "--host", SERVER_IP, "--sender", "someone@outside.test", "--to", mailbox,
                     "--subject", "after removal", "--body", "x", check=False)
    need(r.returncode != 0, "mail for the removed domain is still accepted")

    step("a restart of the panel and MariaDB keeps everything")
    code, _, err = supervisor.answer("systemctl", ["restart", "mariadb"])
    need(code == 0, f"MariaDB restart: {err}")
    code, _, err = supervisor.answer("systemctl", ["restart", "drovanel-email"])
    need(code == 0, f"panel restart: {err}")
    again = Api(api.base)
    need(again.call("GET", "/setup/status")["status"] == "ready", "the panel is not ready after the restart")
    again.call("POST", "/auth/login", {"email": ADMIN["email"], "password": ADMIN["password"]}, expect=401)
    me = again.call("POST", "/auth/login", {"email": ADMIN["email"], "password": admin_password})
    need(me.get("email") == ADMIN["email"], f"sign-in after the restart: {me}")
    need("Pebble" in tls_issuer(PANEL_NAME, PORT), "the panel lost its certificate")
    need(debian_maintenance_login().returncode == 0, "Debian's MariaDB maintenance login fails after the restart")
    need(not supervisor.panel.unexpected_exits, f"the panel exited on its own: {supervisor.panel.unexpected_exits}")


def dump_logs():
    for f in (f"{SB}/panel.log", f"{SB}/systemctl.log", *glob.glob(f"{SB}/unit-*.log"), "/var/log/postfix.log",
              "/var/log/dovecot.log", "/var/log/mail.log", f"{SB}/sink/log", "/tmp/setup_server.out"):
        if os.path.exists(f):
            lines = open(f, errors="replace").read().splitlines()
            print(f"--- tail {f}\n" + "\n".join(lines[-40:]))


def inside(variant, old_deb, new_deb):
    enter_sandbox()
    debs = []
    for deb in (old_deb, new_deb):
        os.makedirs(f"{SB}/debs", exist_ok=True)
        debs.append(shutil.copy(deb, f"{SB}/debs/"))
    supervisor = Supervisor()
    install_standins()
    try:
        step(f"the copy as a fresh host ({variant})")
        # Installed by the agent from the local repository during the journey.
        packages = mail_packages_installed()
        prepare_host(variant, packages)
        print(f"    purged {' '.join(packages)} ({elapsed()} s)", flush=True)
        local_repository(debs[1], packages)
        print(f"    local repository ready ({elapsed()} s)", flush=True)
        start_pebble(make_ca())
        journey(variant, debs[0], debs[1], supervisor)
    except (Failed, subprocess.TimeoutExpired) as e:
        print(f"\nFAIL: {e}", flush=True)
        dump_logs()
        return 1
    step(f"journey passed ({variant})")
    return 0


def host_fingerprint():
    state = run("dpkg-query", "-W", "-f=${Package} ${Version} ${db:Status-Abbrev}\n", check=False).stdout
    paths = ["/etc/drovanel-email", "/var/lib/drovanel-email", "/usr/sbin/drovanel-email", "/etc/dovecot",
             "/etc/ssl/certs/ssl-cert-snakeoil.pem", "/usr/sbin/systemctl", "/run/systemd/system",
             "/etc/apt/sources.list.d/journey.list"]
    return state, {p: os.path.lexists(p) for p in paths}, socket.gethostname()


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--seccomp":
        return seccomp_exec(sys.argv[2:])
    if len(sys.argv) > 1 and sys.argv[1] == "--inside":
        return inside(*sys.argv[2:5])
    if len(sys.argv) != 4 or sys.argv[1] not in ("snakeoil", "no-snakeoil"):
        sys.exit(__doc__)
    variant, old_dir, new_dir = sys.argv[1:]
    if os.geteuid() != 0:
        print("journey skipped: it needs root for namespaces and dpkg")
        return 77
    missing = [d for d in (old_dir, new_dir) if not glob.glob(os.path.join(d, "drovanel-email_*.deb"))]
    if missing:
        print(f"journey: no package in {missing}: build them with scripts/package (scripts/test does)")
        return 1 if os.environ.get("DROVANEL_PACKAGE_TEST_REQUIRED") else 77
    for tool in ("pebble", "chromium", "node", "setpriv", "nsenter"):
        if not shutil.which(tool):
            print(f"journey skipped: {tool} is missing (scripts/install-deps --test installs it)")
            return 77
    if not os.path.isdir(os.path.join(SOURCE, "web", "node_modules", "playwright-core")):
        print("journey: web/node_modules is missing: run 'cd web && npm ci' (scripts/test does)")
        return 1
    old_deb, new_deb = install_test.package_in(old_dir), install_test.package_in(new_dir)
    before = host_fingerprint()
    started = time.monotonic()
    # bash is the namespace's PID 1: it reaps the daemons' orphans, as an init does.
    inner = subprocess.run(["unshare", "--mount", "--net", "--pid", "--fork", "--kill-child", "--mount-proc", "--uts",
                            "--ipc", "bash", "-c", '"$@"; exit $?', "init",
                            PY, os.path.abspath(__file__), "--inside", variant, old_deb, new_deb],
                           env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"}, timeout=1200)
    print(f"journey ({variant}): {time.monotonic() - started:.1f} s of wall time")
    if host_fingerprint() != before:
        print("FAIL: the host changed")
        return 1
    return inner.returncode


if __name__ == "__main__":
    sys.exit(main())

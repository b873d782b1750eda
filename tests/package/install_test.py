#!/usr/bin/python3
"""Installs the Debian package into a throwaway copy of this machine and runs it as systemd would.

    install_test.py PACKAGE_DIR NEWER_PACKAGE_DIR

PACKAGE_DIR holds the package scripts/package built; NEWER_PACKAGE_DIR the same tree built with a
higher version. The test re-runs itself inside private mount, network, PID, UTS and IPC
namespaces, with copy-on-write overlays over /etc, /var and /usr and fresh /run and /tmp, so
dpkg, the maintainer scripts and the panel change nothing on the host. Inside it shows:

- dpkg -i installs the package; the unit is enabled; systemd-analyze verify accepts it;
- the panel, started with the unit's own ExecStart, Environment and working directory, reports
  READY=1 on NOTIFY_SOCKET, serves the front-end's first page and reports `needs_update`;
- the agent is at AGENT_PATH and runs; /etc/drovanel-email has mode 0700;
- installing a newer version keeps a written configuration file, the wizard's marker and the
  working directory's .env, and the panel comes back one wizard step further;
- dpkg --purge leaves no file of the package and nothing the panel created.
"""

import fcntl
import glob
import http.client
import json
import os
import shlex
import signal
import socket
import stat
import struct
import subprocess
import sys
import time

SANDBOX = "/run/package-test"
UNIT_NAME = "drovanel-email.service"
CONFIG_DIR = "/etc/drovanel-email"

results = []


def check(name, ok, detail=""):
    results.append((name, bool(ok)))
    print(("ok    " if ok else "FAIL  ") + name + ("" if ok or not detail else ": " + str(detail)), flush=True)
    return ok


def run(*args, **kwargs):
    return subprocess.run(list(args), check=True, **kwargs)


def package_in(directory):
    debs = sorted(glob.glob(os.path.join(directory, "drovanel-email_*.deb")))
    if len(debs) != 1:
        sys.exit(f"expected one drovanel-email package in {directory}, found {debs}")
    return debs[0]


def deb_version(deb):
    return subprocess.run(["dpkg-deb", "-f", deb, "Version"], check=True, capture_output=True,
                          text=True).stdout.strip()


# --- the sandbox ---------------------------------------------------------------------------

def enter_sandbox(debs):
    """Runs inside fresh namespaces: private mounts, overlays, loopback up. Returns the deb copies."""
    run("mount", "-n", "--make-rprivate", "/")
    # /run first and with -n, or libmount records the mounts in the host's /run/mount.
    run("mount", "-n", "-t", "tmpfs", "run", "/run")
    os.makedirs(SANDBOX)
    os.makedirs("/run/lock", mode=0o1777)
    copies = []
    for deb in debs:
        dest = os.path.join(SANDBOX, os.path.basename(deb))
        run("cp", deb, dest)
        copies.append(dest)
    for top in ("/etc", "/var", "/usr"):
        upper, work = SANDBOX + "/upper" + top, SANDBOX + "/work" + top
        os.makedirs(upper)
        os.makedirs(work)
        run("mount", "-n", "-t", "overlay", "overlay", "-o",
            f"lowerdir={top},upperdir={upper},workdir={work}", top)
    run("mount", "-n", "-t", "tmpfs", "tmp", "/tmp")
    # A machine that ran the panel before keeps its settings; the copy starts as a fresh host.
    run("rm", "-rf", CONFIG_DIR, "/var/lib/drovanel-email")
    # Nothing the package installs may start a daemon of this copy through init scripts.
    with open("/usr/sbin/policy-rc.d", "w") as f:
        f.write("#!/bin/sh\nexit 101\n")
    os.chmod("/usr/sbin/policy-rc.d", 0o755)
    loopback_up()
    return copies


def loopback_up():
    SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        flags = struct.unpack("16sH", fcntl.ioctl(s, SIOCGIFFLAGS, struct.pack("16sH", b"lo", 0)))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH", b"lo", flags | IFF_UP))


# --- the unit, read the way systemd reads it (the parts used here) --------------------------

def unit_path():
    for d in ("/lib/systemd/system", "/usr/lib/systemd/system"):
        p = os.path.join(d, UNIT_NAME)
        if os.path.exists(p):
            return p
    return None


def read_service_section(path):
    """The [Service] settings: a list of values per key, continuation lines joined."""
    settings, section, pending = {}, None, ""
    with open(path) as f:
        for raw in f:
            line = pending + raw.rstrip("\n")
            pending = ""
            if line.endswith("\\"):
                pending = line[:-1] + " "
                continue
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("[") and line.endswith("]"):
                section = line[1:-1]
                continue
            if section == "Service" and "=" in line:
                key, value = line.split("=", 1)
                settings.setdefault(key.strip(), []).append(value.strip())
    return settings


def service_launch(settings, notify_socket):
    """argv, environment and working directory as systemd would give them to ExecStart."""
    exec_start = settings["ExecStart"][-1].lstrip("-@:+!")
    argv = shlex.split(exec_start)
    environment = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                   "LANG": "C.UTF-8", "NOTIFY_SOCKET": notify_socket}
    for line in settings.get("Environment", []):
        for assignment in shlex.split(line):
            key, value = assignment.split("=", 1)
            environment[key] = value
    # StateDirectory= is created by systemd under /var/lib with StateDirectoryMode=.
    mode = int(settings.get("StateDirectoryMode", ["0755"])[-1], 8)
    for name in " ".join(settings.get("StateDirectory", [])).split():
        path = os.path.join("/var/lib", name)
        os.makedirs(path, exist_ok=True)
        os.chmod(path, mode)
    workdir = settings.get("WorkingDirectory", ["/"])[-1].lstrip("-")
    return argv, environment, workdir


class Panel:
    """The installed panel, started from its unit."""

    def __init__(self, label):
        self.label = label
        self.log = open(os.path.join(SANDBOX, f"panel-{label}.log"), "w+")
        notify_path = os.path.join(SANDBOX, f"notify-{label}")
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.notify.bind(notify_path)
        self.notify.settimeout(60)
        settings = read_service_section(unit_path())
        argv, environment, workdir = service_launch(settings, notify_path)
        self.environment, self.workdir = environment, workdir
        self.process = subprocess.Popen(argv, env=environment, cwd=workdir, stdout=self.log,
                                        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    def wait_ready(self):
        try:
            message = self.notify.recv(256).decode()
        except socket.timeout:
            message = "(nothing within 60 s)"
        return message

    def get(self, port, path):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        try:
            conn.request("GET", path)
            response = conn.getresponse()
            return response.status, response.getheader("Content-Type", ""), response.read()
        finally:
            conn.close()

    def status(self):
        code, _, body = self.get(8081, "/api/setup/status")
        return json.loads(body).get("status") if code == 200 else f"HTTP {code}"

    def output(self):
        self.log.seek(0)
        return self.log.read()

    def stop(self):
        # The unit's KillMode=process: systemd sends SIGTERM to the main process.
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=30)
        self.notify.close()


def start_panel(label):
    panel = Panel(label)
    ready = panel.wait_ready()
    alive = panel.process.poll() is None
    check(f"{label}: the panel reports READY=1 to systemd", ready == "READY=1" and alive,
          f"{ready!r}; output:\n{panel.output()}")
    return panel


# --- the scenario -------------------------------------------------------------------------

def dpkg(*args):
    result = subprocess.run(["dpkg", *args], capture_output=True, text=True,
                            env={**os.environ, "DEBIAN_FRONTEND": "noninteractive"})
    return result.returncode, result.stdout + result.stderr


def installed_version():
    result = subprocess.run(["dpkg-query", "-W", "-f=${Version} ${db:Status-Abbrev}", "drovanel-email"],
                            capture_output=True, text=True)
    return result.stdout.strip() if result.returncode == 0 else ""


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def inside(old_deb, new_deb):
    old_deb, new_deb = enter_sandbox([old_deb, new_deb])
    old_version, new_version = deb_version(old_deb), deb_version(new_deb)

    # Install.
    code, out = dpkg("-i", old_deb)
    if not check("dpkg -i installs the package", code == 0, out):
        return
    check("the installed version is the package's", installed_version().startswith(old_version + " ii"),
          installed_version())
    unit = unit_path()
    check("the unit is installed", unit is not None)
    check("the unit is enabled at boot",
          os.path.islink("/etc/systemd/system/multi-user.target.wants/" + UNIT_NAME))
    verify = subprocess.run(["systemd-analyze", "verify", unit], capture_output=True, text=True)
    check("systemd-analyze verify accepts the installed unit",
          verify.returncode == 0 and not verify.stdout.strip() and not verify.stderr.strip(),
          verify.stdout + verify.stderr)
    check(f"{CONFIG_DIR} exists with mode 0700",
          os.path.isdir(CONFIG_DIR) and mode_of(CONFIG_DIR) == 0o700,
          oct(mode_of(CONFIG_DIR)) if os.path.exists(CONFIG_DIR) else "missing")

    panel = start_panel("first start")
    agent = panel.environment.get("AGENT_PATH", "")
    agent_ok = agent.startswith("/") and os.path.isfile(agent) and os.access(agent, os.X_OK)
    check(f"the agent is at AGENT_PATH ({agent}) and executable", agent_ok)
    if agent_ok:
        # An unknown function is refused; the agent runs, says why, and changes nothing.
        probe = subprocess.run([agent], input='{"fn":"noSuchFunction","args":[]}', capture_output=True,
                               text=True, timeout=30)
        check("the agent runs and refuses an unknown function",
              probe.returncode not in (0, 126, 127) and probe.stderr.strip(),
              f"exit {probe.returncode}: {probe.stderr}")
    frontend = panel.environment.get("FRONTEND_PATH", "")
    index = os.path.join(frontend, "index.html")
    code, content_type, body = panel.get(8080, "/")
    check("the front-end's first page is served on :8080",
          code == 200 and content_type.startswith("text/html") and os.path.isfile(index)
          and body == open(index, "rb").read(), f"{code} {content_type}")
    check("the status is needs_update", panel.status() == "needs_update", panel.status())
    panel.stop()

    # The wizard has written settings, passed its first step, and the operator added a .env.
    config = os.path.join(CONFIG_DIR, "config")
    config_text = "# written by hand\nSSL_DOMAIN=panel.example.test\nAUTO_UPDATE_INTERVAL=12h\n"
    with open(config, "w") as f:
        f.write(config_text)
    os.chmod(config, 0o600)
    with open(os.path.join(CONFIG_DIR, ".update_checked"), "w") as f:
        f.write("1")
    dotenv = os.path.join(panel.workdir, ".env")
    with open(dotenv, "w") as f:
        f.write("PORT=8080\n")

    # Upgrade to the newer version.
    code, out = dpkg("-i", new_deb)
    check("dpkg -i of the newer version upgrades", code == 0 and installed_version().startswith(new_version + " ii"),
          out)
    check("the configuration file survives the upgrade unchanged",
          os.path.exists(config) and open(config).read() == config_text and mode_of(config) == 0o600)
    check("the wizard's marker and the working directory's .env survive",
          os.path.exists(os.path.join(CONFIG_DIR, ".update_checked")) and os.path.exists(dotenv))
    check(f"{CONFIG_DIR} keeps mode 0700", mode_of(CONFIG_DIR) == 0o700, oct(mode_of(CONFIG_DIR)))
    panel = start_panel("after the upgrade")
    # Past the package step, the next one is the certificate.
    check("after the upgrade the wizard resumes at needs_ssl", panel.status() == "needs_ssl", panel.status())
    panel.stop()

    # Purge.
    listed = subprocess.run(["dpkg-query", "-L", "drovanel-email"], capture_output=True, text=True).stdout
    owned = [p for p in listed.split("\n") if p and not os.path.isdir(p)]
    code, out = dpkg("--purge", "drovanel-email")
    check("dpkg --purge removes the package", code == 0 and installed_version() == "", out)
    left = [p for p in owned if os.path.lexists(p)]
    check("purge leaves no file of the package", owned and not left, left)
    created = [CONFIG_DIR, "/var/lib/drovanel-email", "/usr/lib/drovanel-email", "/usr/share/drovanel-email",
               "/usr/share/doc/drovanel-email", "/etc/systemd/system/multi-user.target.wants/" + UNIT_NAME]
    check("purge removes what the package and the panel created", not [p for p in created if os.path.lexists(p)],
          [p for p in created if os.path.lexists(p)])
    # Whatever is left in the copy-on-write layers and carries the package's name is a leftover,
    # except man-db's cache of formatted pages (written when systemd-analyze verify looked the
    # manual page up above), which man-db expires by itself.
    strays = []
    for top in ("/etc", "/var", "/usr"):
        for root, dirs, files in os.walk(SANDBOX + "/upper" + top):
            if root.startswith(SANDBOX + "/upper/var/cache/man"):
                continue
            for name in dirs + files:
                if "drovanel" in name:
                    strays.append(os.path.join(root, name)[len(SANDBOX + "/upper"):])
    strays += [p for p in glob.glob("/tmp/*") if "drovanel" in p]
    check("nothing named after the package is left anywhere in the copy", not strays, strays)


def host_fingerprint():
    paths = [CONFIG_DIR, "/var/lib/drovanel-email", "/usr/sbin/drovanel-email", "/usr/lib/drovanel-email",
             "/var/lib/dpkg/info/drovanel-email.list", "/etc/systemd/system/multi-user.target.wants/" + UNIT_NAME]
    return {p: os.path.lexists(p) for p in paths}, installed_version()


def main():
    if "--inside" in sys.argv:
        old_deb, new_deb = sys.argv[2], sys.argv[3]
        inside(old_deb, new_deb)
        failed = sum(1 for _, ok in results if not ok)
        print(f"install test: {len(results) - failed} passed, {failed} failed")
        sys.exit(1 if failed or not results else 0)

    if len(sys.argv) != 3:
        sys.exit(__doc__)
    if os.geteuid() != 0:
        print("install test skipped: it needs root for namespaces and dpkg")
        sys.exit(77)
    missing = [d for d in sys.argv[1:] if not glob.glob(os.path.join(d, "drovanel-email_*.deb"))]
    if missing:
        print(f"install test: no package in {missing}: build them with scripts/package (scripts/test does)")
        sys.exit(1 if os.environ.get("DROVANEL_PACKAGE_TEST_REQUIRED") else 77)
    old_deb, new_deb = package_in(sys.argv[1]), package_in(sys.argv[2])
    newer = subprocess.run(["dpkg", "--compare-versions", deb_version(new_deb), "gt", deb_version(old_deb)])
    if newer.returncode != 0:
        sys.exit(f"{new_deb} is not newer than {old_deb}")

    before = host_fingerprint()
    started = time.monotonic()
    inner = subprocess.run(["unshare", "--mount", "--net", "--pid", "--fork", "--mount-proc", "--uts", "--ipc",
                            sys.executable, os.path.abspath(__file__), "--inside", old_deb, new_deb], timeout=600)
    after = host_fingerprint()
    print(f"install test: {time.monotonic() - started:.1f} s in the sandbox")
    if before != after:
        print(f"FAIL  the host changed: before {before}, after {after}")
        sys.exit(1)
    sys.exit(inner.returncode)


if __name__ == "__main__":
    main()

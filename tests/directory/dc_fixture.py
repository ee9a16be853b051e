#!/usr/bin/env python3
"""A Samba Active Directory domain controller for the directory-mode tests.

    python3 dc_fixture.py <parent folder> -- <command...>

makes a network namespace and a folder of its own (both named after this process's id, so two
runs on one machine never meet), provisions a domain in the folder, starts its domain
controller on the namespace's loopback only, and runs the command inside the namespace with a
private /etc/hosts that names the controller. The command finds the domain through the
variables of DomainController.environment(). Whatever the command does, and also when it
fails or is interrupted, the controller and every process left in the namespace are stopped,
the namespace deleted and the folder removed. Nothing is written outside the folder.

The command may import this module and take over the running controller with
DomainController.attached() (to stop and restart it, or change the directory behind the
service's back)."""
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

REALM = "KIVTEST.LAN"
DOMAIN = "KIVTEST"
DNS_NAME = "kivtest.lan"
BASE_DN = "DC=kivtest,DC=lan"
DC_HOST = "dc1.kivtest.lan"
ADMIN_PASSWORD = "Adm1nPass!2024"
# Computer accounts of the test hosts, with passwords of their own: the service binds as one of
# these through its test-only credentials.
HOSTS = {"HOST1": "H0st1Pass!2024", "HOST2": "H0st2Pass!2024"}
# Plain users (name -> password); "enroller" is put into the enrolment group by the tests that
# need it (the group is made by the service's own prepare step).
USERS = {"plainuser": "Plain1Pass!2024", "enroller": "Enr0lPass!2024", "alice": "Al1cePass!2024",
         "bob": "B0bPass!2024", "carol": "Car0lPass!2024", "dave": "Dav3Pass!2024", "erin": "Er1nPass!2024",
         "frank": "Frank1Pass!2024", "grace": "Grac3Pass!2024", "heidi": "He1diPass!2024", "judy": "Judy1Pass!2024"}
WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"
LDAP_PORT = 389
START_TIMEOUT_S = 60


def log(text):
    print("[dc-fixture] " + text, flush=True)


def run(cmd, check=True, **kw):
    result = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)
    if check and result.returncode != 0:
        raise RuntimeError("%s failed (%d):\n%s" % (" ".join(cmd), result.returncode, result.stdout))
    return result


class DomainController:
    """One provisioned domain in `base`; runs inside the namespace."""

    def __init__(self, base):
        self.base = base
        self.dc_dir = os.path.join(base, "dc")
        self.sam = os.path.join(self.dc_dir, "private", "sam.ldb")
        self.pid_file = os.path.join(base, "samba.pid")

    @classmethod
    def attached(cls):
        return cls(os.environ["KIV_DC_BASE"])

    # --- provisioning and accounts ---
    def provision(self):
        os.makedirs(os.path.join(self.dc_dir, "log"), exist_ok=True)
        os.makedirs(os.path.join(self.dc_dir, "run"), exist_ok=True)
        opts = {
            "netbios name": "DC1", "interfaces": "lo", "bind interfaces only": "yes",
            "log file": os.path.join(self.dc_dir, "log", "log.%m"),
            "pid directory": os.path.join(self.dc_dir, "run"),
            "ncalrpc dir": os.path.join(self.dc_dir, "run", "ncalrpc"),
            "winbindd socket directory": os.path.join(self.dc_dir, "run", "winbindd"),
            "ntp signd socket directory": os.path.join(self.dc_dir, "run", "ntp_signd"),
            "server services": "ldap cldap kdc rpc",
        }
        cmd = ["samba-tool", "domain", "provision", "--targetdir=" + self.dc_dir, "--realm=" + REALM,
               "--domain=" + DOMAIN, "--server-role=dc", "--dns-backend=NONE", "--adminpass=" + ADMIN_PASSWORD,
               "--host-name=dc1"]
        cmd += ["--option=%s=%s" % item for item in opts.items()]
        run(cmd)
        with open(os.path.join(self.base, "krb5.conf"), "w") as f:
            f.write("[libdefaults]\n default_realm = %s\n dns_lookup_kdc = false\n dns_lookup_realm = false\n"
                    " rdns = false\n[realms]\n %s = {\n  kdc = 127.0.0.1\n }\n" % (REALM, REALM))

    def add_accounts(self):
        for name, password in USERS.items():
            self.tool("user", "create", name, password)
        for name, password in HOSTS.items():
            self.tool("computer", "create", name)
            self.tool("user", "setpassword", name + "$", "--newpassword=" + password)

    def tool(self, *args, check=True):
        return run(["samba-tool", *args, "-H", self.sam], check=check)

    def ldb(self, program, ldif, check=True):
        """ldbadd / ldbmodify / ldbsearch straight on the database (works while samba runs)."""
        return run([program, "-H", self.sam], input=ldif, check=check)

    def search(self, base, attrs=(), scope="base"):
        """ldbsearch's LDIF with folded lines joined again."""
        out = run(["ldbsearch", "-H", self.sam, "-b", base, "-s", scope, *attrs], check=False).stdout
        return out.replace("\n ", "")

    def sid_of(self, name):
        out = self.search("CN=%s,CN=Users,%s" % (name, BASE_DN), ["objectSid"])
        for line in out.splitlines():
            if line.startswith("objectSid: "):
                return line.split(": ", 1)[1].strip()
        raise RuntimeError("no SID for " + name)

    # --- the running controller ---
    def start(self):
        conf = os.path.join(self.dc_dir, "etc", "smb.conf")
        # Its own process group, and stopped with the fixture should the fixture die first.
        proc = subprocess.Popen(["setpriv", "--pdeathsig", "TERM", "--", "samba", "-i", "-M", "single", "-s", conf],
                                stdout=open(os.path.join(self.base, "samba.out"), "ab"), stderr=subprocess.STDOUT,
                                start_new_session=True)
        with open(self.pid_file, "w") as f:
            f.write(str(proc.pid))
        deadline = time.monotonic() + START_TIMEOUT_S
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                raise RuntimeError("samba exited with %d" % proc.returncode)
            try:
                socket.create_connection(("127.0.0.1", LDAP_PORT), timeout=1).close()
                return
            except OSError:
                # The listener appears a fraction of a second after the start: poll for it.
                time.sleep(0.05)
        raise RuntimeError("samba did not listen within %d s" % START_TIMEOUT_S)

    def stop(self):
        try:
            with open(self.pid_file) as f:
                pid = int(f.read())
        except (OSError, ValueError):
            return
        os.remove(self.pid_file)
        try:
            os.killpg(pid, signal.SIGTERM)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                os.killpg(pid, 0)
            except ProcessLookupError:
                return
            # Waiting for another process group to exit has no event to wait on.
            time.sleep(0.05)
        os.killpg(pid, signal.SIGKILL)

    def pause(self, paused=True):
        """Stops (or lets go on) the controller without closing anything: every connection stays
        open and goes unanswered, as with a server that hangs."""
        with open(self.pid_file) as f:
            os.killpg(int(f.read()), signal.SIGSTOP if paused else signal.SIGCONT)

    def running(self):
        return os.path.exists(self.pid_file)

    # --- what test programs need ---
    def environment(self):
        env = dict(os.environ)
        env.update({
            "KIV_DC_BASE": self.base,
            "KIV_DC_HOST": DC_HOST,
            "KIV_DC_DOMAIN": DOMAIN,
            "KIV_DC_REALM": REALM,
            "KIV_DC_BASE_DN": BASE_DN,
            "KIV_DC_ADMIN_PASSWORD": ADMIN_PASSWORD,
            "KRB5_CONFIG": os.path.join(self.base, "krb5.conf"),
            # Else Wine's Kerberos writes tickets for explicit credentials to /tmp.
            "KRB5CCNAME": "FILE:" + os.path.join(self.base, "krb5cc"),
            "WINEDEBUG": "-all",
            "WINEDLLOVERRIDES": "mscoree,mshtml=",
        })
        for name, password in HOSTS.items():
            env["KIV_DC_%s_PASSWORD" % name] = password
        for name, password in USERS.items():
            env["KIV_DC_USER_%s_PASSWORD" % name.upper()] = password
        return env

    def wine_prefix(self, name):
        """A Wine prefix of the fixture's own, its server started inside the namespace (Wine opens
        its sockets in the server, so the server must see the namespace's loopback)."""
        prefix = os.path.join(self.base, "wine-" + name)
        os.makedirs(prefix, exist_ok=True)
        env = self.environment()
        env["WINEPREFIX"] = prefix
        # The server stays behind with whatever output it was given: never a pipe we read to its end.
        quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "env": env}
        subprocess.call([WINESERVER, "-p"], **quiet)
        subprocess.call([WINE, "cmd.exe", "/c", "exit"], **quiet)
        return env

    def stop_wine(self):
        for entry in os.listdir(self.base):
            if entry.startswith("wine-"):
                env = dict(os.environ, WINEPREFIX=os.path.join(self.base, entry))
                subprocess.call([WINESERVER, "-k"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def inside(base, command):
    hosts = os.path.join(base, "hosts")
    dc = DomainController(base)
    started = time.monotonic()
    try:
        dc.provision()
        dc.start()
        dc.add_accounts()
        log("domain controller up in %.1f s" % (time.monotonic() - started))
        env = dc.wine_prefix("test")
        return subprocess.call(command, env=env)
    finally:
        dc.stop_wine()
        dc.stop()


def outside(parent, command):
    pid = os.getpid()
    ns = "kivdc-%d" % pid
    base = os.path.join(os.path.abspath(parent), "directory-dc-%d" % pid)
    shutil.rmtree(base, ignore_errors=True)
    os.makedirs(base)
    created = False
    try:
        run(["ip", "netns", "add", ns])
        created = True
        run(["ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up"])
        with open(os.path.join(base, "hosts"), "w") as f:
            f.write("127.0.0.1 %s dc1 localhost\n::1 localhost\n" % DC_HOST)
        inner = ["ip", "netns", "exec", ns, "unshare", "-m", "sh", "-c",
                 'mount --bind "$0" /etc/hosts && exec "$@"', os.path.join(base, "hosts"),
                 sys.executable, os.path.abspath(__file__), "--inside", base, "--", *command]
        # Interrupted (a CTest timeout), the inner run is stopped and everything still cleaned up.
        child = subprocess.Popen(inner)

        def forward(signum, _frame):
            child.send_signal(signum)
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(sig, forward)
        return child.wait()
    finally:
        if created:
            pids = run(["ip", "netns", "pids", ns], check=False).stdout.split()
            for p in pids:
                try:
                    os.kill(int(p), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
            run(["ip", "netns", "del", ns], check=False)
        shutil.rmtree(base, ignore_errors=True)


def main(argv):
    if len(argv) >= 4 and argv[1] == "--inside" and argv[3] == "--":
        return inside(argv[2], argv[4:])
    if len(argv) < 4 or argv[2] != "--":
        print(__doc__, file=sys.stderr)
        return 2
    return outside(argv[1], argv[3:])


if __name__ == "__main__":
    sys.exit(main(sys.argv))

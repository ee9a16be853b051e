#!/usr/bin/env python3
"""Directory mode through the real service program, against the domain controller of
dc_fixture.py (run inside it):
    directory_cases.py <KivRdpAuthService.exe> <kivrdp_pipe_client.exe> <add_root_cert.exe>
                       <kivrdp_logonui.exe> <KivRdpCredentialProvider.dll>
Two hosts, each a Wine prefix of its own with its own computer account (HOST1$, HOST2$) and
its own service in console mode; the fake Bot API runs inside the namespace as well. The cases
run in order and share the directory; each uses users of its own, so that no host's
one-minute memory of a record carries one case's state into another."""
import base64
import hashlib
import hmac
import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dc_fixture  # noqa: E402

SERVICE, PIPE_CLIENT, ADD_ROOT_CERT, LOGON_UI, TILE_DLL = sys.argv[1:6]
HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
DOMAIN = dc_fixture.DOMAIN
TOTP_KEY = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP"
BOT_TOKEN = "7000000001:kivtest-ok-directory"
SERVICE_START_S = 60

dc = dc_fixture.DomainController.attached()
base = dc.base


def winpath(path):
    return "Z:" + path.replace("/", "\\")


def totp_now(key, offset_steps=0):
    secret = base64.b32decode(key)
    step = int(time.time()) // 30 + offset_steps
    digest = hmac.new(secret, struct.pack(">Q", step), hashlib.sha1).digest()
    offset = digest[-1] & 0x0F
    value = struct.unpack(">I", digest[offset:offset + 4])[0] & 0x7FFFFFFF
    return "%06d" % (value % 1000000)


class Host:
    """One RDP host: a prefix, a configuration and the service in console mode."""

    def __init__(self, name, account):
        self.name = name
        self.env = dc.wine_prefix(name)
        self.folder = os.path.join(base, "config-" + name)
        os.makedirs(self.folder, exist_ok=True)
        self.config = os.path.join(self.folder, "config.json")
        self.env["KIV_RDP_CONFIG"] = winpath(self.config)
        self.account = account
        self.service = None
        self.log = os.path.join(self.env["WINEPREFIX"], "drive_c", "ProgramData", "KivRdp", "logs.txt")

    def as_account(self, user, password):
        env = dict(self.env)
        env["KIV_TESTONLY_DIRECTORY_CREDENTIALS"] = "%s\\%s:%s" % (DOMAIN, user, password)
        return env

    def service_env(self):
        return self.as_account(self.account + "$", dc_fixture.HOSTS[self.account])

    def tool(self, user, password, *args, stdin=None):
        return subprocess.run([dc_fixture.WINE, SERVICE, "--directory", *args], env=self.as_account(user, password),
                              input=stdin, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)

    def write_config(self, fakebot_port, fail_closed=True, server=dc_fixture.DC_HOST):
        config = {
            "version": 1,
            "global": {"enabled": True, "fail_closed": fail_closed, "otp_length": 6, "otp_ttl_sec": 90,
                       "max_attempts": 5},
            "telegram_api": {"host": "localhost", "port": fakebot_port},
            "directory": {"mode": True, "server": server},
            "per_user": {}, "rules": {"enabled_users": [], "enabled_groups": []},
        }
        # Plain JSON is read as it is; the service writes its own files sealed.
        with open(self.config, "w") as f:
            json.dump(config, f)

    def start(self, memory_seconds=None):
        env = self.service_env()
        if memory_seconds is not None:
            # How long a record read decides without asking again (honoured under Wine only).
            env["KIV_TESTONLY_DIRECTORY_MEMORY_SECONDS"] = str(memory_seconds)
        self.service = subprocess.Popen([dc_fixture.WINE, SERVICE, "--console"], env=env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        answer = self.ask({"action": "GetPolicy", "username": "nobody"}, wait_ms=SERVICE_START_S * 1000)
        assert answer is not None, "%s: the service never answered" % self.name

    def stop(self):
        if self.service is None:
            return
        self.service.send_signal(signal.SIGTERM)
        try:
            self.service.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.service.kill()
            self.service.wait()
        self.service = None

    def ask(self, request, wait_ms=20000):
        result = subprocess.run([dc_fixture.WINE, PIPE_CLIENT, "--wait", str(wait_ms), json.dumps(request)],
                                env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                timeout=wait_ms / 1000 + 60)
        for line in result.stdout.splitlines():
            if line.startswith("< "):
                return json.loads(line[2:])
        return None

    def policy(self, user):
        return self.ask({"action": "GetPolicy", "username": "%s\\%s" % (DOMAIN, user)})

    def verify(self, user, code):
        return self.ask({"action": "VerifyOtp", "username": "%s\\%s" % (DOMAIN, user), "code": code})

    def log_text(self):
        try:
            with open(self.log, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""


def password(user):
    return dc_fixture.USERS[user]


def admin_tool(host, *args):
    return host.tool("Administrator", dc_fixture.ADMIN_PASSWORD, *args)


def enrol(host, user, *options, stdin=None):
    result = host.tool("enroller", password("enroller"), "set-user", "%s\\%s" % (DOMAIN, user), *options,
                       stdin=stdin)
    assert result.returncode == 0, result.stdout
    return result


def record_dn(user):
    return "CN=%s,CN=KivRdp,CN=Program Data,%s" % (dc.sid_of(user), dc_fixture.BASE_DN)


def held(answer):
    return answer is not None and answer.get("status") == "error" and answer.get("required") is True


def ldaps_as(user, pw, *args, program="ldapsearch"):
    env = dict(os.environ, LDAPTLS_REQCERT="never")
    return subprocess.run([program, "-LLL", "-x", "-H", "ldaps://127.0.0.1", "-D", "%s@%s" % (user, dc_fixture.DNS_NAME),
                           "-w", pw, *args], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


class Run:
    def __init__(self):
        self.failures = []

    def case(self, name, function):
        started = time.monotonic()
        try:
            function()
            print("PASS %s (%.1f s)" % (name, time.monotonic() - started), flush=True)
        except (AssertionError, subprocess.TimeoutExpired) as error:
            print("FAIL %s: %s" % (name, error), flush=True)
            self.failures.append(name)


def main():
    fakebot = os.path.join(base, "fakebot")
    host1 = Host("test", "HOST1")
    host2 = Host("host2", "HOST2")
    started = subprocess.run(["sh", os.path.join(TESTS, "fakebot.sh"), "start", fakebot, ADD_ROOT_CERT, dc_fixture.WINE],
                             env=host1.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    assert started.returncode == 0, started.stdout
    subprocess.run([dc_fixture.WINE, ADD_ROOT_CERT, winpath(os.path.join(fakebot, "ca", "ca.pem"))], env=host2.env,
                   check=True, stdout=subprocess.DEVNULL)
    port = int(open(os.path.join(fakebot, "port")).read())
    run = Run()
    try:
        for host in (host1, host2):
            host.write_config(port)

        def prepare():
            first = admin_tool(host1, "prepare")
            assert first.returncode == 0, first.stdout
            dc.tool("group", "addmembers", "KivRdp Servers", "HOST1$,HOST2$")
            dc.tool("group", "addmembers", "KivRdp Enrolment", "enroller")
            for made in ('created group "KivRdp Servers"', 'created group "KivRdp Enrolment"', "created container",
                         "created settings object"):
                assert made in first.stdout, first.stdout
            again = admin_tool(host1, "prepare")
            assert again.returncode == 0, again.stdout
            assert "created" not in again.stdout and "expected access list" in again.stdout, again.stdout
            sd = dc.search("CN=KivRdp,CN=Program Data," + dc_fixture.BASE_DN, ["nTSecurityDescriptor"])
            dacl = sd[sd.index("D:"):].split("\n")[0].split("S:")[0]
            assert "D:P" in dacl and ";AU)" not in dacl and ";WD)" not in dacl and "S-1-5-11" not in dacl, dacl
            # A plain user is refused the administrator's step.
            refused = host1.tool("plainuser", password("plainuser"), "prepare")
            assert refused.returncode != 0, refused.stdout
            # A weakened access list is reported and kept until --force.
            weakened = dc.ldb("ldbmodify", "dn: CN=KivRdp,CN=Program Data,%s\nchangetype: modify\nreplace: "
                              "nTSecurityDescriptor\nnTSecurityDescriptor: O:DAG:DAD:P(A;;GA;;;DA)(A;;RPLCLORC;;;AU)\n"
                              % dc_fixture.BASE_DN)
            assert weakened.returncode == 0, weakened.stdout
            report = admin_tool(host1, "prepare")
            assert report.returncode == 3 and "another access list" in report.stdout, report.stdout
            assert "(A;;RPLCLORC;;;AU)" in dc.search("CN=KivRdp,CN=Program Data," + dc_fixture.BASE_DN,
                                                      ["nTSecurityDescriptor"])
            forced = admin_tool(host1, "prepare", "--force")
            assert forced.returncode == 0 and "replaced the access list" in forced.stdout, forced.stdout
            assert ";AU)" not in dc.search("CN=KivRdp,CN=Program Data," + dc_fixture.BASE_DN, ["nTSecurityDescriptor"])

        def tools():
            enrol(host1, "alice", "--chat-id", "777001", "--totp", TOTP_KEY, "--verified")
            defaults = host1.tool("enroller", password("enroller"), "set-defaults", "--token-stdin",
                                  stdin=BOT_TOKEN + "\n")
            assert defaults.returncode == 0, defaults.stdout
            shown = host1.tool("enroller", password("enroller"), "show", "%s\\alice" % DOMAIN)
            assert shown.returncode == 0, shown.stdout
            for line in ("state: usable", "telegram chat: 777001", "totp: configured", "verified: true",
                         "last step: 0"):
                assert line in shown.stdout, shown.stdout
            assert TOTP_KEY not in shown.stdout and BOT_TOKEN not in shown.stdout, shown.stdout
            # The record holds the text format other tools build on.
            values = dc.search(record_dn("alice"), ["msDS-Settings", "msDS-ObjectReference"])
            assert "msDS-ObjectReference: CN=alice,CN=Users," + dc_fixture.BASE_DN in values, values
            text = json.loads(re.search(r"msDS-Settings: (.*)", values).group(1))
            assert text["sid"] == dc.sid_of("alice") and text["user_id"] == "777001", text
            assert text["enrolled_by"].lower() == "kivtest\\enroller" and text["revoked"] is False, text
            assert "nTSecurityDescriptor" in dc.search(record_dn("alice"), ["nTSecurityDescriptor"])
            enrol(host1, "grace", "--chat-id", "1")
            removed = host1.tool("enroller", password("enroller"), "remove-user", "%s\\grace" % DOMAIN)
            assert removed.returncode == 0, removed.stdout
            assert "No such" in dc.search(record_dn("grace"), ["cn"]) or "dn:" not in dc.search(record_dn("grace"), ["cn"])

        def plain_user_sees_nothing():
            # Searched as that user, over the network: nothing under the container, and no write.
            found = ldaps_as("plainuser", password("plainuser"), "-b", "CN=KivRdp,CN=Program Data," +
                             dc_fixture.BASE_DN, "(objectClass=*)", "msDS-Settings")
            assert "msDS-Settings" not in found.stdout and "777001" not in found.stdout, found.stdout
            direct = ldaps_as("plainuser", password("plainuser"), "-b", record_dn("alice"), "-s", "base",
                              "(objectClass=*)", "msDS-Settings")
            assert "777001" not in direct.stdout, direct.stdout
            shown = host1.tool("plainuser", password("plainuser"), "show", "%s\\alice" % DOMAIN)
            assert shown.returncode != 0 and "777001" not in shown.stdout, shown.stdout
            written = host1.tool("plainuser", password("plainuser"), "set-user", "%s\\alice" % DOMAIN, "--chat-id",
                                 "666")
            assert written.returncode != 0, written.stdout
            assert "777001" in dc.search(record_dn("alice"), ["msDS-Settings"])
            # A host reads but cannot re-point a user's factor.
            as_host = host1.tool("HOST1$", dc_fixture.HOSTS["HOST1"], "set-user", "%s\\alice" % DOMAIN,
                                 "--chat-id", "666")
            assert as_host.returncode != 0, as_host.stdout
            assert "777001" in dc.search(record_dn("alice"), ["msDS-Settings"])

        def telegram_sign_in():
            host1.start()
            host2.start()
            answer = host1.policy("alice")
            assert answer and answer["required"] is True and answer["telegramConfigured"] is True, answer
            sent = host1.ask({"action": "RequestOtp", "username": "%s\\alice" % DOMAIN})
            assert sent and sent.get("status") == "sent", sent
            requests = [json.loads(line) for line in open(os.path.join(fakebot, "requests.jsonl"))]
            bodies = [json.loads(r["body"]) for r in requests if BOT_TOKEN in r.get("path", "")]
            assert bodies and bodies[-1]["chat_id"] == "777001", bodies
            code = re.search(r"\n(\d{6})\n", bodies[-1]["text"]).group(1)
            accepted = host1.verify("alice", code)
            assert accepted and accepted.get("ok") is True, accepted
            # A user without a record is decided as one without a row.
            none = host1.policy("frank")
            assert none and none["required"] is False and none.get("error") is None, none

        def tile_sign_in():
            # The whole sign-in through the logon tile (the harness plays the logon screen): asked,
            # the code read from what the fake Bot API received, the logon handed over.
            enrol(host1, "judy", "--chat-id", "777005", "--verified")
            # Output to a file: a helper Wine starts for the tile keeps a pipe open past the exit.
            out_path = os.path.join(base, "tile-signin.out")
            with open(out_path, "w") as out:
                code = subprocess.call([dc_fixture.WINE, LOGON_UI, "signin", "--dll", winpath(TILE_DLL), "--user",
                                        "%s\\judy" % DOMAIN, "--password", password("judy"), "--code-from-bot",
                                        winpath(os.path.join(fakebot, "requests.jsonl")), "--bot-token", BOT_TOKEN,
                                        "--bot-wait-ms", "20000"], env=host1.env, stdout=out, stderr=subprocess.STDOUT,
                                       timeout=120)
            tile = subprocess.CompletedProcess([], code, open(out_path, errors="replace").read())
            assert tile.returncode == 0, tile.stdout
            assert re.search(r'UserName: .*"judy"', tile.stdout) and "== exit code 0" in tile.stdout, tile.stdout
            sent = [json.loads(json.loads(line)["body"]) for line in open(os.path.join(fakebot, "requests.jsonl"))
                    if BOT_TOKEN in line]
            assert any(m.get("chat_id") == "777005" for m in sent), sent

        def totp_once_across_fleet():
            code = totp_now(TOTP_KEY)
            first = host1.verify("alice", code)
            assert first and first.get("ok") is True and first.get("method") == "totp", first
            logged_before = len(host2.log_text())
            second = host2.verify("alice", code)
            assert second and second.get("ok") is not True, second
            # Spent on another host is a replay, told apart from a wrong code.
            assert second.get("reason") == "replayed_code", second
            logged = host2.log_text()[logged_before:]
            assert "another host accepted it first" in logged or "already used" in logged, logged
            assert "refused by the shared record" not in logged, logged
            assert "reason=replayed_code" in logged, logged
            step = int(re.search(r"msDS-Integer: (\d+)", dc.search(record_dn("alice"), ["msDS-Integer"])).group(1))
            assert step >= int(time.time()) // 30 - 1, step

        def records_that_hold():
            enrol(host1, "bob", "--chat-id", "777002", "--verified", "--revoke")
            assert held(host1.policy("bob")), host1.policy("bob")
            assert "revoked" in host1.log_text()
            # Bad JSON asked on one host, wrong types on the other: neither has seen the record before.
            for user, host, damage in (("erin", host2, "{not json"),
                                       ("heidi", host1, '{"v":1,"sid":"%s","verified":"yes"}' % dc.sid_of("heidi"))):
                enrol(host1, user, "--chat-id", "777003", "--verified")
                changed = dc.ldb("ldbmodify", "dn: %s\nchangetype: modify\nreplace: msDS-Settings\nmsDS-Settings: %s\n"
                                 % (record_dn(user), damage))
                assert changed.returncode == 0, changed.stdout
                answer = host.policy(user)
                assert held(answer), (user, answer)
                assert "record held the user: damaged" in host.log_text(), user
            # Alice's record copied under Carol's SID still names Alice: refused.
            values = dc.search(record_dn("alice"), ["msDS-Settings", "msDS-ObjectReference"])
            settings = re.search(r"msDS-Settings: (.*)", values).group(1)
            copied = dc.ldb("ldbadd", "dn: %s\nobjectClass: msDS-App-Configuration\nmsDS-Settings: %s\n"
                            "msDS-ObjectReference: CN=alice,CN=Users,%s\n" % (record_dn("carol"), settings,
                                                                               dc_fixture.BASE_DN))
            assert copied.returncode == 0, copied.stdout
            assert held(host2.policy("carol")), host2.policy("carol")
            assert "another SID" in host2.log_text() or "names another object" in host2.log_text()

        def renamed_user_keeps_record():
            enrol(host1, "dave", "--chat-id", "777004", "--verified")
            renamed = dc.tool("user", "rename", "dave", "--samaccountname=dave2", "--force-new-cn=Dave Two",
                              check=False)
            assert renamed.returncode == 0, renamed.stdout
            answer = host2.policy("dave2")
            assert answer and answer["required"] is True, answer

        def directory_away():
            # Host 1 has read alice's record; a fresh service has only its cache file.
            host1.stop()
            dc.stop()
            try:
                host1.start()
                cached = host1.policy("alice")
                assert cached and cached["required"] is True, (cached, host1.log_text()[-3000:])
                assert "the cached record decides" in host1.log_text()
                never_read = host1.policy("erin")
                assert held(never_read) and never_read.get("error") == "directory_unavailable", never_read
            finally:
                dc.start()

        def directory_silent():
            # A server that takes the connection and never answers: the cached record decides
            # within the tile's ten seconds, every time, and the host comes back with the DC.
            silent = socket.socket()
            silent.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            silent.bind(("127.0.0.2", 389))
            silent.listen(64)
            host1.stop()
            host1.write_config(port, server="127.0.0.2")
            try:
                host1.start()
                for attempt in range(3):
                    started = time.monotonic()
                    answer = host1.policy("alice")
                    elapsed = time.monotonic() - started
                    assert answer and answer["required"] is True, answer
                    assert elapsed < 10, "answered after %.1f s" % elapsed
                assert "the cached record decides" in host1.log_text()
            finally:
                host1.stop()
                silent.close()
                host1.write_config(port)
                host1.start()
            back = host1.policy("alice")
            assert back and back["required"] is True, back

        def kept_connection():
            # Every request reads the directory (no minute's memory), on the connection the read
            # before it kept. Each step's log is what it added to the service's log.
            host1.stop()
            host1.start(memory_seconds=0)
            try:
                def decided(step):
                    at = len(host1.log_text())
                    started = time.monotonic()
                    answer = host1.policy("alice")
                    elapsed = time.monotonic() - started
                    assert answer and answer["required"] is True, (step, answer)
                    return host1.log_text()[at:], elapsed

                log, _ = decided("first read")
                assert "record from directory" in log, log
                # The controller restarted since closed the kept connection: a fresh one is
                # opened and the directory decides, not the cache file.
                dc.stop()
                dc.start()
                log, _ = decided("after a restart")
                assert "record from directory" in log and "did not answer" not in log, log
                # A controller that hangs on the kept connection: the cached record decides
                # within the bound, and the directory again once it answers.
                dc.pause()
                try:
                    log, elapsed = decided("hanging controller")
                    assert "the cached record decides" in log, log
                    assert elapsed < 10, "answered after %.1f s" % elapsed
                finally:
                    dc.pause(False)
                log, _ = decided("controller back")
                assert "record from directory" in log, log
            finally:
                host1.stop()
                host1.start()

        for name, function in (("prepare", prepare), ("tools", tools), ("plain user", plain_user_sees_nothing),
                               ("telegram sign-in", telegram_sign_in), ("tile sign-in", tile_sign_in),
                               ("totp once", totp_once_across_fleet),
                               ("records that hold", records_that_hold), ("rename", renamed_user_keeps_record),
                               ("directory away", directory_away), ("directory silent", directory_silent),
                               ("kept connection", kept_connection)):
            run.case(name, function)
    finally:
        host1.stop()
        host2.stop()
        subprocess.run(["sh", os.path.join(TESTS, "fakebot.sh"), "stop", fakebot, ADD_ROOT_CERT, dc_fixture.WINE],
                       env=host1.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if run.failures:
        print("DIRECTORY CASES FAILED: " + ", ".join(run.failures))
        return 1
    print("DIRECTORY CASES PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())

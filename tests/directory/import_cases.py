#!/usr/bin/env python3
"""`--directory import` through the real service program, against the domain controller of
dc_fixture.py (run inside it: python3 dc_fixture.py <build> -- python3 import_cases.py <service exe>
<kivrdp_pipe_client exe>).

The program runs under Wine as an enrolment-group member (or a plain user), through the Wine-only
test credentials; what it wrote is read back straight from the controller's database."""
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dc_fixture import BASE_DN, DOMAIN, DC_HOST, WINE, DomainController  # noqa: E402

CONTAINER = "CN=KivRdp,CN=Program Data," + BASE_DN
BULK = 296  # domain users of the large file; with the rows that are left out it has 300
EXE = None
PIPE_CLIENT = None


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


class DirectoryImport(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dc = DomainController.attached()
        cls.work = tempfile.mkdtemp(dir=cls.dc.base)
        # The host's own configuration names the controller: Wine has no locator.
        cls.host_config = os.path.join(cls.work, "host.json")
        with open(cls.host_config, "w") as f:
            json.dump({"version": 1, "directory": {"server": DC_HOST}}, f)
        cls.prepare_container()
        cls.add_bulk_users()
        cls.computer = cls.wine(["cmd.exe", "/c", "echo %COMPUTERNAME%"], {}).stdout.strip()

    # --- the domain, prepared by the program itself ---
    @classmethod
    def prepare_container(cls):
        admin = cls.tool("Administrator", os.environ["KIV_DC_ADMIN_PASSWORD"], "prepare")
        assert admin.returncode == 0, admin.stdout + admin.stderr
        cls.dc.tool("group", "addmembers", "KivRdp Enrolment", "enroller")
        # The fleet's default chat: a row that relied on the host's own default gets another one.
        fleet = cls.tool("enroller", os.environ["KIV_DC_USER_ENROLLER_PASSWORD"], "set-defaults", "--chat-id",
                         "777000", "--token-stdin", stdin="1:fleet\n")
        assert fleet.returncode == 0, fleet.stdout + fleet.stderr

    @classmethod
    def tool(cls, user, password, *words, stdin=None):
        return subprocess.run([WINE, EXE, "--directory", "--config", windows_path(cls.host_config), *words],
                              env=dict(os.environ, KIV_TESTONLY_DIRECTORY_CREDENTIALS="%s\\%s:%s" %
                                       (DOMAIN, user, password)),
                              input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)

    @classmethod
    def group_sid(cls, name):
        out = cls.dc.search(BASE_DN, ["(sAMAccountName=%s)" % name, "objectSid"], scope="sub")
        return re.search(r"^objectSid: (\S+)", out, re.M).group(1)

    @classmethod
    def add_bulk_users(cls):
        ldif = "".join("dn: CN=bulk%03d,CN=Users,%s\nobjectClass: user\nsAMAccountName: bulk%03d\n"
                       "displayName: Bulk User %d\n\n" % (i, BASE_DN, i, i) for i in range(BULK))
        cls.dc.ldb("ldbadd", ldif)

    # --- running the program ---
    @classmethod
    def wine(cls, args, extra):
        env = dict(os.environ, **extra)
        return subprocess.run([WINE, *args], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              timeout=600)

    def run_import(self, config, user="enroller", dry_run=False):
        password = os.environ["KIV_DC_USER_%s_PASSWORD" % user.upper()]
        args = [EXE, "--directory", "import", windows_path(config)] + (["--dry-run"] if dry_run else [])
        return self.wine(args, {"KIV_TESTONLY_DIRECTORY_CREDENTIALS": "%s\\%s:%s" % (DOMAIN, user, password),
                                "KIV_RDP_CONFIG": windows_path(self.host_config)})

    def write_config(self, name, rows, default_telegram=None):
        path = os.path.join(self.work, name)
        document = {"version": 1, "per_user": {str(i + 1): row for i, row in enumerate(rows)}}
        if default_telegram is not None:
            document["default_telegram"] = default_telegram
        with open(path, "w") as f:
            json.dump(document, f)
        return path

    # --- reading the directory behind the program's back ---
    def records(self):
        """CN -> (msDS-Settings as parsed, uSNChanged) of every record but the fleet's settings."""
        out = self.dc.search(CONTAINER, ["(objectClass=msDS-App-Configuration)", "msDS-Settings", "uSNChanged"],
                             scope="one")
        found = {}
        for entry in out.split("\n\n"):
            cn = re.search(r"^dn: CN=([^,]+),", entry, re.M)
            settings = re.search(r"^msDS-Settings: (.*)$", entry, re.M)
            usn = re.search(r"^uSNChanged: (\d+)", entry, re.M)
            if cn and settings and cn.group(1) != "Settings":
                found[cn.group(1)] = (json.loads(settings.group(1)), int(usn.group(1)))
        return found

    def remove_records(self):
        for cn in self.records():
            subprocess.run(["ldbdel", "-H", self.dc.sam, "CN=%s,%s" % (cn, CONTAINER)], stdout=subprocess.DEVNULL)

    def tearDown(self):
        self.remove_records()

    # --- the cases ---
    def test_a_large_file_is_imported_once_and_a_second_run_writes_nothing(self):
        rows = [{"login": "%s\\bulk%03d" % (DOMAIN, i), "user_id": str(1000 + i), "verified": True,
                 "bot_token": "1:own"} for i in range(BULK)]
        left_out = ["%s\\nosuchuser" % DOMAIN, "OTHERDOM\\bulk001", ".\\localadmin", self.computer + "\\helpdesk"]
        rows += [{"login": login, "user_id": "5", "bot_token": "1:own", "verified": True} for login in left_out]
        self.assertEqual(len(rows), 300)
        config = self.write_config("large.json", rows)

        first = self.run_import(config)
        self.assertEqual(first.returncode, 0, first.stdout + first.stderr)
        self.assertIn("added %d, unchanged 0, kept as enrolled 0, left out 4, failed 0" % BULK, first.stdout)
        for login, why in zip(left_out, ["no such user", "not an account of the domain", "a local account",
                                         "a local account"]):
            self.assertRegex(first.stdout, r"left out  %s: %s" % (re.escape(login), why))
        written = self.records()
        self.assertEqual(len(written), BULK)
        bulk7 = self.dc.sid_of("bulk007")
        record = written[bulk7][0]
        self.assertEqual((record["sid"], record["user_id"], record["bot_token"], record["verified"]),
                         (bulk7, "1007", "1:own", True))
        self.assertEqual(record["enrolled_by"].lower(), ("%s\\enroller" % DOMAIN).lower())
        # The record links to the user object, which is how the service tells a copy from the real one.
        out = self.dc.search("CN=%s,%s" % (bulk7, CONTAINER), ["msDS-ObjectReference", "nTSecurityDescriptor"])
        self.assertIn("msDS-ObjectReference: CN=bulk007,CN=Users," + BASE_DN, out)
        # Its own protected access list: nobody outside the groups and the administrators reads
        # it, and the hosts write the authenticator step (ms-DS-Integer's schemaIDGUID) only.
        dacl = re.search(r"^nTSecurityDescriptor: .*?D:(P[^(]*)(\(.*?\))(S:|$)", out, re.M)
        self.assertIsNotNone(dacl, out)
        entries = re.findall(r"\(([^)]*)\)", dacl.group(2))
        trustees = {entry.split(";")[-1] for entry in entries}
        self.assertEqual(trustees, {"DA", "SY", self.group_sid("KivRdp Servers"), self.group_sid("KivRdp Enrolment")})
        servers = sorted(e for e in entries if e.endswith(self.group_sid("KivRdp Servers")))
        self.assertEqual(servers, sorted(["A;;RPLCLORC;;;" + self.group_sid("KivRdp Servers"),
                                          "OA;;WP;7bc64cea-c04e-4318-b102-3e0729371a65;;" +
                                          self.group_sid("KivRdp Servers")]))

        second = self.run_import(config)
        self.assertEqual(second.returncode, 0, second.stdout + second.stderr)
        self.assertIn("added 0, unchanged %d, kept as enrolled 0, left out 4" % BULK, second.stdout)
        self.assertEqual(self.records(), written, "the second run changed records")

    def test_verified_survives_only_where_target_and_key_are_copied_unchanged(self):
        alice, bob, enroller = (self.dc.sid_of(n) for n in ("alice", "bob", "enroller"))
        rows = [
            # Its own chat and bot: the record reaches the same chat.
            {"login": "%s\\alice" % DOMAIN, "user_id": "42", "bot_token": "1:own", "verified": True},
            # The host's default chat, which the fleet's differs from: proven for another chat.
            {"login": "bob", "verified": True},
            # Never verified stays so.
            {"login": "%s\\enroller" % DOMAIN, "totp_secret": "jbsw y3dp ehpk 3pxp", "verified": False},
        ]
        config = self.write_config("verified.json", rows, {"user_id": "555", "group_id": "", "bot_token": "1:host"})
        dry = self.run_import(config, dry_run=True)
        self.assertEqual(dry.returncode, 0, dry.stdout + dry.stderr)
        self.assertIn("would add 3", dry.stdout)
        self.assertRegex(dry.stdout, r"would add %s\\bob \(bob\), unverified \(its target" % DOMAIN)
        self.assertEqual(self.records(), {}, "a dry run wrote records")

        done = self.run_import(config)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        written = {sid: record for sid, (record, _) in self.records().items()}
        self.assertEqual({sid: written[sid]["verified"] for sid in written}, {alice: True, bob: False, enroller: False})
        self.assertEqual(written[enroller]["totp_secret"], "JBSWY3DPEHPK3PXP")
        self.assertEqual(written[bob]["user_id"], "", "the host's default chat was copied into the record")

    def test_a_record_already_in_the_directory_is_left_as_it_is(self):
        config = self.write_config("first.json", [{"login": "%s\\alice" % DOMAIN, "user_id": "42",
                                                   "bot_token": "1:own", "verified": True}])
        self.assertEqual(self.run_import(config).returncode, 0)
        before = self.records()
        newer = self.write_config("other.json", [{"login": "%s\\alice" % DOMAIN, "user_id": "99",
                                                  "bot_token": "1:own", "verified": True}])
        run = self.run_import(newer)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn("kept      %s\\alice: enrolled in the directory with other values" % DOMAIN, run.stdout)
        self.assertEqual(self.records(), before)

    def test_a_domain_user_outside_the_enrolment_group_is_refused_and_nothing_is_written(self):
        config = self.write_config("refused.json", [{"login": "%s\\alice" % DOMAIN, "user_id": "42",
                                                     "bot_token": "1:own", "verified": True}])
        for dry_run in (False, True):
            with self.subTest(dry_run=dry_run):
                run = self.run_import(config, user="plainuser", dry_run=dry_run)
                self.assertNotEqual(run.returncode, 0)
                self.assertIn("The directory refused %s\\plainuser: it is not in \"KivRdp Enrolment\"" % DOMAIN,
                              run.stderr)
                self.assertEqual(self.records(), {})

    def test_a_session_that_reaches_the_network_as_the_computer_is_told_so(self):
        # Restricted Admin: the directory sees the host's computer account, not the administrator.
        config = self.write_config("restricted.json", [{"login": "%s\\alice" % DOMAIN, "user_id": "42"}])
        password = os.environ["KIV_DC_HOST1_PASSWORD"]
        run = self.wine([EXE, "--directory", "import", windows_path(config)],
                        {"KIV_TESTONLY_DIRECTORY_CREDENTIALS": "%s\\HOST1$:%s" % (DOMAIN, password),
                         "KIV_RDP_CONFIG": windows_path(self.host_config)})
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("This session has no network credentials of its own", run.stderr)
        self.assertEqual(self.records(), {})

    def test_a_host_signs_in_from_the_imported_record(self):
        # The record the import writes is one the service takes: a host in "KivRdp Servers" finds
        # the imported user verified with a method (required), and a user left in the file none.
        config = self.write_config("signin.json", [{"login": "%s\\alice" % DOMAIN, "user_id": "42",
                                                    "bot_token": "1:own", "verified": True}])
        self.assertEqual(self.run_import(config).returncode, 0)
        self.dc.tool("group", "addmembers", "KivRdp Servers", "HOST1$", check=False)
        host = os.path.join(self.work, "signin-host.json")
        with open(host, "w") as f:
            json.dump({"version": 1, "global": {"enabled": True, "fail_closed": True},
                       "directory": {"mode": True, "server": DC_HOST}}, f)
        env = dict(os.environ, KIV_RDP_CONFIG=windows_path(host),
                   KIV_TESTONLY_DIRECTORY_CREDENTIALS="%s\\HOST1$:%s" % (DOMAIN, os.environ["KIV_DC_HOST1_PASSWORD"]))
        service = subprocess.Popen([WINE, EXE, "--console"], env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        try:
            answers = {user: self.ask({"action": "GetPolicy", "username": "%s\\%s" % (DOMAIN, user)})
                       for user in ("alice", "bob")}
        finally:
            service.send_signal(signal.SIGTERM)
            try:
                service.wait(timeout=30)
            except subprocess.TimeoutExpired:
                service.kill()
                service.wait()
        self.assertIsNotNone(answers["alice"], "the service never answered")
        self.assertEqual((answers["alice"].get("required"), answers["alice"].get("telegramConfigured")), (True, True),
                         answers["alice"])
        self.assertFalse(answers["bob"].get("required"), answers["bob"])

    def ask(self, request):
        # The first question also waits for the service to come up.
        result = subprocess.run([WINE, PIPE_CLIENT, "--wait", "60000", json.dumps(request)], env=os.environ,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=180)
        for line in result.stdout.splitlines():
            if line.startswith("< "):
                return json.loads(line[2:])
        return None

    def test_bad_arguments_and_files_write_nothing(self):
        broken = os.path.join(self.work, "broken.json")
        with open(broken, "w") as f:
            f.write("{\"per_user\": ")
        cases = [
            ([], 2, "usage: --directory import"),
            ([windows_path(broken), "--force"], 2, "usage: --directory import"),
            ([windows_path(os.path.join(self.work, "missing.json"))], 1, "no such file"),
            ([windows_path(broken)], 1, "cannot read"),
        ]
        for words, code, text in cases:
            with self.subTest(words=words):
                run = self.wine([EXE, "--directory", "import", *words],
                                {"KIV_RDP_CONFIG": windows_path(self.host_config)})
                self.assertEqual(run.returncode, code, run.stdout + run.stderr)
                self.assertIn(text, run.stderr)
        self.assertEqual(self.records(), {})


if __name__ == "__main__":
    EXE = sys.argv.pop(1)
    PIPE_CLIENT = sys.argv.pop(1)
    unittest.main(verbosity=2)

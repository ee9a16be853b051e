#!/usr/bin/env python3
"""Runs a test program against the fixture's domain once it is prepared as an administrator
would leave it (run inside dc_fixture.py):

    prepared_domain.py <KivRdpAuthService.exe> [--bulk-records N] -- <program> [args...]

`--directory prepare` runs as Administrator through the service program itself, "enroller" joins
"KivRdp Enrolment", alice gets a display name; with --bulk-records, N users and a record for
each are written straight into the controller's database (through the program, that many
records would take minutes). The program sees KIV_DC_BULK_RECORDS and KIV_DC_CONTAINER."""
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dc_fixture import BASE_DN, DOMAIN, WINE, DomainController  # noqa: E402

CONTAINER = "CN=KivRdp,CN=Program Data," + BASE_DN


def prepare(dc, exe):
    env = dict(os.environ, KIV_TESTONLY_DIRECTORY_CREDENTIALS="%s\\Administrator:%s" %
               (DOMAIN, os.environ["KIV_DC_ADMIN_PASSWORD"]))
    config = os.path.join(dc.base, "prepare-host.json")
    with open(config, "w") as f:
        json.dump({"version": 1, "directory": {"server": os.environ["KIV_DC_HOST"]}}, f)
    env["KIV_RDP_CONFIG"] = "Z:" + config.replace("/", "\\")
    done = subprocess.run([WINE, exe, "--directory", "prepare"], env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=300)
    if done.returncode != 0:
        raise RuntimeError("prepare failed:\n" + done.stdout)
    dc.tool("group", "addmembers", "KivRdp Enrolment", "enroller")
    dc.ldb("ldbmodify", "dn: CN=alice,CN=Users,%s\nchangetype: modify\nreplace: displayName\n"
                        "displayName: Alice Example\n" % BASE_DN)
    return config


def bulk(dc, count):
    dc.ldb("ldbadd", "".join("dn: CN=page%04d,CN=Users,%s\nobjectClass: user\nsAMAccountName: page%04d\n"
                             "displayName: Page User %d\n\n" % (i, BASE_DN, i, i) for i in range(count)))
    out = dc.search(BASE_DN, ["(sAMAccountName=page*)", "objectSid", "sAMAccountName"], scope="sub")
    records = []
    for entry in out.split("\n\n"):
        sid = re.search(r"^objectSid: (\S+)", entry, re.M)
        name = re.search(r"^sAMAccountName: page(\d+)", entry, re.M)
        if sid and name:
            # Every third verified and every tenth revoked, so that counts have something to count.
            number = int(name.group(1))
            settings = json.dumps({"v": 1, "sid": sid.group(1), "user_id": "1", "group_id": "", "bot_token": "",
                                   "totp_secret": "", "verified": number % 3 == 0, "revoked": number % 10 == 0,
                                   "enrolled_by": "KIVTEST\\enroller", "enrolled_at": 0})
            records.append("dn: CN=%s,%s\nobjectClass: msDS-App-Configuration\nmsDS-Settings: %s\n"
                           "msDS-ObjectReference: CN=%s,CN=Users,%s\n\n"
                           % (sid.group(1), CONTAINER, settings, "page%04d" % number, BASE_DN))
    if len(records) != count:
        raise RuntimeError("made %d of %d bulk users" % (len(records), count))
    dc.ldb("ldbadd", "".join(records))


def main(argv):
    exe = argv[1]
    rest = argv[2:]
    count = 0
    if rest[:1] == ["--bulk-records"]:
        count = int(rest[1])
        rest = rest[2:]
    if rest[:1] != ["--"]:
        print(__doc__, file=sys.stderr)
        return 2
    dc = DomainController.attached()
    config = prepare(dc, exe)
    if count:
        bulk(dc, count)
    env = dict(os.environ, KIV_DC_BULK_RECORDS=str(count), KIV_DC_CONTAINER=CONTAINER,
               KIV_RDP_CONFIG="Z:" + config.replace("/", "\\"))
    return subprocess.call(rest[1:], env=env)


if __name__ == "__main__":
    sys.exit(main(sys.argv))

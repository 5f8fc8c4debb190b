"""berthwick updates itself end to end: berthwick runs as the emulated service "Corvel Berthwick
Service" beside the shell, against the simulator, which serves a signed package of the next
version of berthwick, built in a tree of its own as a release build would be. A document
prescribing that version makes berthwick record the attempt, run the upgrade after its random
delay, and the service then runs the package's program, which opens the vaults the old one wrote
(with the key both builds carry, none given by the environment) and refuses a second attempt within
the guard interval."""

import argparse
import datetime
import json
import os
import re
import subprocess
import sys
import tempfile

import shellsim
import test_agent
from shellsim import wait_for

PACKAGE_PORT = 18445
SERVICE = "Corvel Berthwick Service"
NEXT = None  # --next-berthwick and --next-version


def berthwick(version):
    return {"name": "Berthwick", "version": version, "ociRegistry": "registry.corvel.localhost",
            "ociRepository": "tarnway-berthwick", "windowsModuleInfo": {"installer": "CorvelAgent.msi"},
            "windowsServiceConfig": {"name": SERVICE}, "hasVersionSuffix": False}


def parse_time(text):
    """An RFC 3339 time with any number of fractional digits, as seconds since the epoch."""
    head, frac, zone = re.match(r"^([^.]+?)(?:\.(\d+))?(Z|[+-]\d\d:\d\d)$", text).groups()
    t = datetime.datetime.fromisoformat(head + ("+00:00" if zone == "Z" else zone)).timestamp()
    return t + float("0." + (frac or "0"))


class SelfUpdate(shellsim.BothAgainstTheCloud):
    TENANT, AGENT, AGENT_SECRET, VAULT_KEY = (test_agent.TENANT, test_agent.AGENT, test_agent.AGENT_SECRET,
                                              test_agent.VAULT_KEY)
    SIM_ARGS = ("--package-port", str(PACKAGE_PORT))

    def sc(self, *args, env=None):
        return subprocess.run(["platform-sc", *args], env=env or self.env, capture_output=True, text=True,
                              timeout=60, check=True)

    def service(self):
        return json.loads(self.sc("query", SERVICE).stdout)

    def service_command(self):
        with open(os.path.join(self.root, "platform", "services", SERVICE, "service.json")) as f:
            return json.load(f)["command"]

    def installer_runs(self):
        try:
            with open(os.path.join(self.root, "platform", "installer", "history.jsonl")) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def entries(self):
        path = os.path.join(self.root, "ProgramData", "Corvel", "logs", "BerthwickService", "berthwick.log")
        try:
            with open(path) as f:
                return [shellsim.log_entry(line) for line in f.read().split("\n")[:-1] if line.strip()]
        except FileNotFoundError:
            return []

    def wait_line(self, prefix, limit=60):
        return wait_for(lambda: [e for e in self.entries() if e["msg"].startswith(prefix)], limit=limit,
                        what=lambda: "%r (berthwick: %s)" % (prefix, self.berthwick_messages()[-8:]))

    def publish_next(self):
        packages = tempfile.TemporaryDirectory()
        self.addCleanup(packages.cleanup)
        out = os.path.join(packages.name, "CorvelAgent.msi")
        subprocess.run([shellsim.ARGS.msipack, "build", out, "--product", "Berthwick", "--version", NEXT.next_version,
                        "--file", "Berthwick/berthwick=" + NEXT.next_berthwick, "--exec", "Berthwick/berthwick",
                        "--key", "1", "--service", SERVICE, "--", "Berthwick/berthwick"], check=True)
        path = "berthwick/%s/windows-amd64/CorvelAgent.msi" % NEXT.next_version
        self.ctl("POST", "/packages", {"path": path, "file": out})
        self.ctl("POST", "/packages", {"path": path + ".sig", "file": out + ".sig"})

    def test_a_document_with_the_next_version_replaces_the_service_program_once(self):
        self.publish_next()
        self.ctl("POST", "/module-versions", {"document": dict(test_agent.DOCUMENT, modules=[
            berthwick(NEXT.next_version)])})
        shell = self.start()
        wait_for(lambda: self.ctl("GET", "/ingress")["open"] > 0, limit=30, what="the cloud link open")

        # berthwick as its service, with the vault key its build carries (none in its environment)
        # and the shortest random delay.
        env = {k: v for k, v in self.env.items()
               if not k.startswith(("MVD_", "CONSUMER_", "BREVANT_", "ZEROMQ_", "UPDATER_", "VAULT_"))}
        # The poller's wait for each reply shortened too: right after the update the broker may
        # still hand the answer to the old program's document worker, and the poller then asks
        # again when that wait is over.
        env.update(MVD_RETRYBACKOFF="100ms", MVD_POLLINGINTERVAL="2s", MVD_REQUESTTIMEOUT="10s",
                   BREVANT_REQUEST_TIMEOUT="2s", UPDATER_SELF_UPDATE_JITTER="0s")
        self.sc("create", SERVICE, "--", shellsim.ARGS.berthwick, env=env)
        self.sc("start", SERVICE, env=env)
        try:
            old = self.service()["pid"]
            sleeping = self.wait_line("sleeping ")
            self.assertRegex(sleeping[0]["msg"], r"^sleeping [0-9.]+(ms|µs|ns|s) \(jitter\) before proceeding "
                                                 r"with self-update\.\.\.$")
            # The service runs the package's program, a new process of the next version.
            wait_for(lambda: self.service_command()[0].endswith("/Corvel/Berthwick/berthwick"), limit=60,
                     what=lambda: "the service redefined (berthwick: %s)" % self.berthwick_messages()[-8:])
            wait_for(lambda: (lambda s: s["state"] == "RUNNING" and s["pid"] != old)(self.service()), limit=60,
                     what="the new program running")
            self.wait_line("running version: " + NEXT.next_version)
            self.wait_line("current Berthwick version already matches running version: " + NEXT.next_version)

            # Another version within the guard interval: refused, nothing downloaded or run.
            runs = len(self.installer_runs())
            self.ctl("POST", "/module-versions", {"document": dict(test_agent.DOCUMENT, modules=[
                berthwick(NEXT.next_version + ".1")])})
            # (The old program may have logged its own failure: its stop ended its msiexec, whose
            # run went on without it.)
            refused = wait_for(lambda: [e for e in self.entries() if e["msg"] == "failed to install module" and
                                        "another self-update attempt was made too recently" in e["error"]],
                               limit=60, what=lambda: "the refusal (berthwick: %s)" % self.berthwick_messages()[-8:])
            self.assertRegex(refused[0]["error"], r"\(less than 35m0s ago\)$")
            self.assertEqual(len(self.installer_runs()), runs)

            # The attempt the old program recorded before the installer ran, read back by the new
            # one from the vault the old one wrote.
            found = self.wait_line("found a previous self-update attempt: ")
            record = json.loads(found[0]["msg"].split(": ", 1)[1])
            self.assertEqual((record["fromVersion"], record["toVersion"]),
                             (shellsim.ARGS.agent_version, NEXT.next_version))
            # The upgrade's two passes (install, then reinstall), each stamped when it ended; the old
            # program was stopped by the second, so nothing after the run could have been written.
            self.assertEqual([[a for a in r["args"] if a in ("/i", "REINSTALL=ALL")] for r in self.installer_runs()],
                             [["/i"], ["/i", "REINSTALL=ALL"]])
            self.assertLess(parse_time(record["startTime"]), parse_time(self.installer_runs()[0]["time"]))
        finally:
            subprocess.run(["platform-sc", "stop", SERVICE, "--wait", "30"], env=env, capture_output=True, timeout=60)

        self.stop(shell)

if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--next-berthwick", required=True)
    ap.add_argument("--next-version", required=True)
    NEXT, rest = ap.parse_known_args()
    sys.argv = [sys.argv[0]] + rest
    shellsim.main()

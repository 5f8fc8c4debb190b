"""The shell's enrolment against the cloud simulator, the programs really started: a fresh
machine with an install file registers and authenticates; a lost vault is restored from the
registry; refusals of the create call end or hold the start; no secret reaches a log.

The simulator listens on the port of the shell's built-in API host (18443), so these tests take
that port for themselves."""

import base64
import json
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cloudsim import envelope  # noqa: E402
import shellsim  # noqa: E402
from shellsim import shell_env, wait_for  # noqa: E402

ARGS = None
TENANT = "tenant-e2e-1"
SITE_SECRET = b"site secret of the e2e tenant!"
VAULT_KEY = base64.b64encode(b"vault key of the e2e machine!!").decode()  # 30 bytes
REGISTRY_KEY = ("SOFTWARE", "Corvel", "Corvel Agent")
SERVICE = "Corvel Wayfield"
LOG_AGENT = "Corvel Loomfield"


def base64_forms(raw):
    std = base64.b64encode(raw).decode()
    url = base64.urlsafe_b64encode(raw).decode()
    return {std, std.rstrip("="), url, url.rstrip("=")}


class EnrolmentCase(shellsim.SimTestCase):
    """A fresh machine for the shell of the tenant above; the helpers of the enrolment tests."""
    SIM_ARGS = ("--tenant", "%s:%s" % (TENANT, base64.b64encode(SITE_SECRET).decode()))

    def setUp(self):
        super().setUp()
        env = shell_env(self.root, self.ca_file, VAULT_KEY, ARGS.bin)
        env.update(KESTLE_REGISTRATION_REQ_TIMEOUT="3s", KESTLE_MAX_OCRA_RETRY_DURATION="20s")
        self.env = env
        self.data = os.path.join(self.root, "ProgramData", "Corvel", "data", "Wayfield")
        self.logs = os.path.join(self.root, "ProgramData", "Corvel", "logs", "Wayfield")
        os.makedirs(self.data)

    def tearDown(self):
        q = subprocess.run(["platform-sc", "query", SERVICE], env=self.env, capture_output=True, text=True)
        if q.returncode == 0 and json.loads(q.stdout)["state"] != "STOPPED":
            subprocess.run(["platform-sc", "stop", SERVICE, "--wait", "30"], env=self.env, capture_output=True)
        subprocess.run(["platform-sc", "stop", LOG_AGENT, "--wait", "30"], env=self.env, capture_output=True)
        self.tmp.cleanup()

    # -- helpers ------------------------------------------------------------------------------

    def write_install_file(self, text):
        with open(os.path.join(self.data, "creds"), "w") as f:
            f.write(text)

    def install_file(self):
        return os.path.join(self.data, "creds")

    def vault(self):
        with open(os.path.join(self.data, "kestle")) as f:
            text = f.read()
        return json.loads(envelope.open_(text, base64.b64decode(VAULT_KEY))) if text else {}

    def registry(self):
        path = os.path.join(self.root, "platform", "registry", "HKLM", *REGISTRY_KEY, "values.json")
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return {k: v["value"] for k, v in json.load(f).items()}

    def messages(self):
        path = os.path.join(self.logs, "shell.log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [shellsim.parse_entry(line)["msg"] for line in f if line.strip()]

    def start(self):
        """Starts the shell in a console until it waits for a signal (True) or ends (False)."""
        p = subprocess.Popen([ARGS.shell], env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for line in p.stdout:
            if shellsim.parse_entry(line)["msg"] == "waiting for signal":
                return p
        p.communicate(timeout=10)
        return p

    def stop(self, p):
        p.send_signal(signal.SIGINT)
        p.communicate(timeout=30)
        self.assertEqual(p.returncode, 0)

    def enrol(self):
        self.write_install_file("TENANT_ID=%s\nSITE_SECRET=%s\n" % (TENANT, base64.b64encode(SITE_SECRET).decode()))
        p = self.start()
        self.assertIsNone(p.returncode, self.messages())
        self.stop(p)
        regs = self.ctl("GET", "/registrations")
        self.assertEqual(len(regs), 1)
        return regs[0]



class Enrolment(EnrolmentCase):
    # -- the scenarios ------------------------------------------------------------------------

    def test_fresh_machine_enrols_and_restores_a_lost_vault(self):
        loomfield_cfg = os.path.join(self.root, "ProgramData", "Corvel", "data", "Loomfield", "config", "config.yaml")
        os.makedirs(os.path.dirname(loomfield_cfg))
        with open(loomfield_cfg, "w") as f:
            f.write("tenant: TENANT_ID_LABEL\nendpoint: ENDPOINT_ID_LABEL\n")
        aws_creds = os.path.join(self.root, "ProgramData", "Corvel", "data", "Loomfield", "data", "aws_creds")
        os.makedirs(os.path.dirname(aws_creds))
        with open(aws_creds, "w") as f:
            f.write("[default]\r\naws_access_key_id = old\r\naws_secret_access_key = old\r\n")
        reg = self.enrol()
        telemetry = self.ctl("GET", "/telemetry")
        with open(aws_creds, newline="") as f:
            self.assertEqual(f.read(), "[default]\r\naws_access_key_id = %s\r\naws_secret_access_key = %s\r\n"
                             % (telemetry["accessKeyId"], telemetry["secretAccessKey"]))
        with open(loomfield_cfg) as f:
            self.assertEqual(f.read(), "tenant: %s\nendpoint: %s\n" % (TENANT, reg["id"]), "the log agent's labels")
        agent_secret = base64.b64decode(reg["secret"])
        self.assertEqual(self.vault(), {"TENANT_ID": TENANT, "TARNWAY_ID": reg["id"], "TARNWAY_SECRET": reg["secret"]},
                         "the site secret is gone once enrolment ends")
        self.assertFalse(os.path.exists(self.install_file()))
        backup = self.registry()
        self.assertEqual(backup["TENANT_ID"], TENANT)
        self.assertEqual(backup["TARNWAY_ID"], reg["id"])
        self.assertEqual(envelope.open_(backup["TARNWAY_SECRET"], base64.b64decode(VAULT_KEY)).decode(), reg["secret"])
        tokens = self.ctl("GET", "/tokens")
        self.assertEqual([t["use"] for t in tokens], ["registration", "agent"])
        self.assertEqual(tokens[1]["sub"], reg["id"])
        msgs = self.messages()
        self.assertIn("Successfully received JWT.", msgs)
        self.assertIn("application started", msgs)

        # No secret in any log: site secret, agent secret, tokens, vault key.
        secrets = set()
        for raw in (SITE_SECRET, agent_secret, base64.b64decode(VAULT_KEY)):
            secrets |= base64_forms(raw)
        secrets |= {t["token"] for t in tokens}
        secrets |= {telemetry["accessKeyId"], telemetry["secretAccessKey"]}
        secrets.add(backup["TARNWAY_SECRET"])
        for name in os.listdir(self.logs):
            with open(os.path.join(self.logs, name)) as f:
                text = f.read()
            for s in secrets:
                self.assertNotIn(s, text, "a secret in " + name)

        # The vault lost: the identity comes back from the registry, without registering.
        os.remove(os.path.join(self.data, "kestle"))
        self.ctl("POST", "/reset")
        p = self.start()
        self.assertIsNone(p.returncode, self.messages())
        self.stop(p)
        self.assertEqual(self.ctl("GET", "/registrations"), [])
        self.assertEqual([t["use"] for t in self.ctl("GET", "/tokens")], ["agent"])
        self.assertEqual(self.vault(), {"TENANT_ID": TENANT, "TARNWAY_ID": reg["id"], "TARNWAY_SECRET": reg["secret"]})
        self.assertIn("loaded agent data from backup, syncing with store", self.messages())

        # An enrolled agent deletes a leftover install file without reading it.
        self.write_install_file("TENANT_ID=someone-else\nSITE_SECRET=c29tZW9uZQ==\n")
        before = len(self.messages())
        p = self.start()
        self.assertIsNone(p.returncode)
        self.stop(p)
        self.assertFalse(os.path.exists(self.install_file()))
        self.assertNotIn("loading setup variables", self.messages()[before:])
        self.assertEqual(self.vault()["TENANT_ID"], TENANT)

    def test_bad_install_file_is_kept_until_a_corrected_one_enrols(self):
        # Not Base64: the start fails naming the setting and the file, and nothing is taken in.
        self.write_install_file("TENANT_ID=%s\nSITE_SECRET=TENANT:SITE_SECRET_BASE64\n" % TENANT)
        p = self.start()
        self.assertEqual(p.returncode, 1)
        self.assertIn("failed to start application: failed to set installation values: failed to load setup "
                      "variables: invalid SITE_SECRET in the install file at %s (the site secret must be standard "
                      "Base64): illegal base64 data at input byte 6: secret decode failed" % self.install_file(),
                      self.messages())
        self.assertTrue(os.path.exists(self.install_file()), "the file stays for a person to correct")
        vault = os.path.join(self.data, "kestle")
        self.assertTrue(not os.path.exists(vault) or self.vault() == {}, "nothing stored")
        self.assertEqual(self.ctl("GET", "/requests"), [], "the cloud is not asked")

        # Base64, but not the tenant's secret: the cloud refuses it, and the agent stays unregistered.
        self.write_install_file("TENANT_ID=%s\nSITE_SECRET=%s\n" % (TENANT, base64.b64encode(b"wrong").decode()))
        p = self.start()
        self.assertEqual(p.returncode, 1)
        self.assertIn(401, [r["status"] for r in self.ctl("GET", "/requests") if r["kind"] == "answer"])
        self.assertEqual(self.ctl("GET", "/registrations"), [])

        # The corrected file replaces the stored tenant of the agent that never registered.
        reg = self.enrol()
        self.assertEqual(self.vault(), {"TENANT_ID": TENANT, "TARNWAY_ID": reg["id"], "TARNWAY_SECRET": reg["secret"]})
        self.assertFalse(os.path.exists(self.install_file()))
        self.assertIn("install file found for an agent that never registered", self.messages())

    def test_log_agent_gets_new_credentials_and_is_restarted(self):
        loomfield = os.path.join(self.root, "ProgramData", "Corvel", "data", "Loomfield")
        cfg = os.path.join(loomfield, "config", "config.yaml")
        os.makedirs(os.path.dirname(cfg))
        with open(cfg, "w") as f:
            f.write("no labels here\n")
        creds = os.path.join(loomfield, "data", "aws_creds")
        os.makedirs(os.path.dirname(creds))
        long_line = "#" + "x" * (100 * 1024) + "\n"
        with open(creds, "w") as f:
            f.write("aws_access_key_id = old\naws_secret_access_key = old\n" + long_line)
        run = lambda *a: subprocess.run(["platform-sc", *a], env=self.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(run("create", LOG_AGENT, "--", ARGS.service, "plain").returncode, 0)
        self.assertEqual(run("start", LOG_AGENT).returncode, 0)
        events = os.path.join(self.root, "platform", "services", LOG_AGENT, "events.jsonl")

        def states():
            with open(events) as f:
                return [json.loads(line)["state"] for line in f if line.strip()]

        def restarted(since):
            later = states()[since:]
            return "STOPPED" in later and later[-1] == "RUNNING"

        wait_for(lambda: states()[-1:] == ["RUNNING"], what="the log agent running")
        seen = len(states())
        self.write_install_file("TENANT_ID=%s\nSITE_SECRET=%s\n" % (TENANT, base64.b64encode(SITE_SECRET).decode()))
        p = self.start()
        self.assertIsNone(p.returncode, self.messages())
        try:
            # Stopped, 30 s to go down, started again.
            wait_for(lambda: restarted(seen), limit=60, what="the log agent stopped and started")
        finally:
            self.stop(p)
        telemetry = self.ctl("GET", "/telemetry")
        expected = "aws_access_key_id = %s\naws_secret_access_key = %s\n%s" % (
            telemetry["accessKeyId"], telemetry["secretAccessKey"], long_line)
        with open(creds, newline="") as f:
            self.assertEqual(f.read(), expected, "new values on their own lines, the long line kept")
        self.assertIn("Updated new credentials and going to notify log agent", self.messages())

        # Unchanged values: the credentials file is not touched. An enrolled agent's first poll has
        # no token yet; the one 10 s later has.
        written = os.stat(creds).st_mtime_ns
        before = len(self.messages())
        self.ctl("DELETE", "/requests")
        p = self.start()
        self.assertIsNone(p.returncode, self.messages())
        try:
            wait_for(lambda: "polling for new credentials" in self.messages()[before:], limit=30,
                     what="the poll after a failed first one")
            wait_for(lambda: any(r["kind"] == "credentials" and r["status"] == 200 for r in self.ctl("GET", "/requests")),
                     what="credentials handed out")
            time.sleep(0.5)
        finally:
            self.stop(p)
        self.assertEqual(os.stat(creds).st_mtime_ns, written)
        self.assertNotIn("Updated new credentials and going to notify log agent", self.messages()[before:])

    def test_backup_with_only_the_tenant_fails_the_start(self):
        key = os.path.join(self.root, "platform", "registry", "HKLM", *REGISTRY_KEY)
        os.makedirs(key)
        with open(os.path.join(key, "values.json"), "w") as f:
            json.dump({"TENANT_ID": {"type": "REG_SZ", "value": TENANT}}, f)
        p = self.start()
        self.assertEqual(p.returncode, 1)
        self.assertIn("failed to start application: failed to set installation values: failed to sync store with "
                      "backup: incomplete backup data detected; not syncing with store", self.messages())

    def test_refused_create_call_during_assembly_ends_the_program(self):
        self.ctl("POST", "/rules", {"rules": [{"match": {"kind": "command"}, "status": 403, "body": "no"}]})
        self.write_install_file("TENANT_ID=%s\nSITE_SECRET=%s\n" % (TENANT, base64.b64encode(SITE_SECRET).decode()))
        p = self.start()
        self.assertEqual(p.returncode, 1)
        self.assertIn("failed to start application: failed to register: error creating end user: permanent error "
                      "response from server: received 403 from create end user API", self.messages())
        self.assertEqual(self.ctl("GET", "/registrations"), [])

    def test_refusal_during_the_start_hook_is_retried(self):
        # The assembly's attempt meets a transient failure; the hook's first try a refusal.
        self.ctl("POST", "/rules", {"rules": [
            {"match": {"kind": "command"}, "status": 503, "times": 1},
            {"match": {"kind": "command"}, "status": 403, "times": 1}]})
        reg = self.enrol()
        statuses = [r["status"] for r in self.ctl("GET", "/requests") if r["kind"] == "command"]
        self.assertEqual(statuses, [503, 403, 200])
        self.assertEqual(self.vault()["TARNWAY_ID"], reg["id"])

    def test_cluster_learnt_at_registration_is_used_from_then_on(self):
        self.ctl("POST", "/rules", {"rules": [{"match": {"kind": "challenge", "host": "kestle.prod.corvel.localhost"},
                                               "redirect": {"status": 307, "host": "kestle.c2.prod.corvel.localhost"}}]})
        self.enrol()
        hosts = [(r["kind"], r["host"]) for r in self.ctl("GET", "/requests")]
        self.assertEqual(hosts[0], ("challenge", "kestle.prod.corvel.localhost"))
        hosts = [h for h in hosts if h[0] != "credentials"]
        self.assertEqual(set(hosts[1:]), {("challenge", "kestle.c2.prod.corvel.localhost"),
                                          ("answer", "kestle.c2.prod.corvel.localhost"),
                                          ("command", "kestle.c2.prod.corvel.localhost")}, hosts)
        self.assertIn("redirected to cluster c2", self.messages())

    def test_stop_during_the_registration_retries(self):
        self.ctl("POST", "/rules", {"rules": [
            {"match": {"kind": "command"}, "status": 503, "times": 1},
            {"match": {"kind": "command"}, "status": 403, "times": -1}]})
        self.write_install_file("TENANT_ID=%s\nSITE_SECRET=%s\n" % (TENANT, base64.b64encode(SITE_SECRET).decode()))
        env = []
        for k in ("SSL_CERT_FILE", "VAULT_FILE_ENCRYPTION_KEY_BASE64", "KESTLE_REGISTRATION_REQ_TIMEOUT"):
            env += ["--env", "%s=%s" % (k, self.env[k])]
        run = lambda *a: subprocess.run(["platform-sc", *a], env=self.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(run("create", SERVICE, *env, "--", ARGS.shell).returncode, 0)
        self.assertEqual(run("start", SERVICE).returncode, 0)
        wait_for(lambda: len([r for r in self.ctl("GET", "/requests") if r["kind"] == "command"]) >= 2,
                 what="a retried create call")
        begun = time.monotonic()
        run("stop", SERVICE)
        wait_for(lambda: json.loads(run("query", SERVICE).stdout)["state"] == "STOPPED", limit=30, what="STOPPED")
        self.assertLess(time.monotonic() - begun, 30, "the stop is not held by the retries")
        self.assertNotIn("application started", self.messages())


def main():
    global ARGS
    ARGS, rest = shellsim.parse_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()

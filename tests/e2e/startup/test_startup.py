"""Both programs started from a console: version switch, flags, configuration table, lifecycle."""

import argparse
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

PROGRAMS = {}
LIFECYCLE = [
    "initializing application",
    "application starting",
    "running version: 0.9.0",
    "starting application",
    "application started",
    "waiting for signal",
]
STOPPING = ["stopping application", "application stopping", "application stopped"]
VAULT_ROWS = ["VAULT_TYPE", "VAULT_FILE_ENCRYPTION_KEY_BASE64", "VAULT_FILE_CREATE_IF_NOT_PRESENT",
              "VAULT_OS_KEY_CHAIN_NAME", "VAULT_OS_SERVICE_NAME", "VAULT_OS_WIN_CRED_PREFIX"]
MVD_ROWS = ["MVD_POLLINGINTERVAL", "MVD_REQUESTTIMEOUT", "MVD_RETRYBACKOFF", "MVD_REQUESTRETRIES", "MVD_CHANNELSIZE"]
CONSUMER_ROWS = ["CONSUMER_USE_TEST_VERSION_DOC_SENDER", "CONSUMER_TEST_VERSION_DOC_SENDER_FREQUENCY",
                 "CONSUMER_ZMQ_TEST_CLIENT_RECV_TIMEOUT", "CONSUMER_CHANNEL_SIZE"]
BREVANT_ROWS = ["BREVANT_CHANNEL_BUFFER_SIZE", "BREVANT_REQUEST_TIMEOUT", "BREVANT_BASE_URL", "BREVANT_DOCUMENT_NAME",
                "BREVANT_INTEGRITY_FILE", "BREVANT_VAULT_TYPE", "BREVANT_FILE_VAULT_PATH"]
UPDATER_ROWS = ["UPDATER_DOWNLOAD_PATH", "UPDATER_FILE_VAULT_PATH", "UPDATER_VAULT_TYPE",
                "UPDATER_AWS_CREDENTIALS_ALLOW_NO_CREDENTIALS", "UPDATER_AWS_ECR_REGION",
                "UPDATER_AWS_ECR_TOKEN_EXPIRY_BUFFER", "UPDATER_SIGNER_VERIFIER_NAME",
                "UPDATER_SIGNER_PLUGIN_PATH_SUFFIX", "UPDATER_SELF_UPDATE_BUFFER", "UPDATER_SELF_UPDATE_JITTER",
                "UPDATER_SELF_UPDATE_FILE_VAULT_PATH", "UPDATER_REQUEST_TIMEOUT", "UPDATER_MAX_INSTALLER_SIZE",
                "UPDATER_DOWNLOAD_STALL_TIMEOUT", "UPDATER_DOWNLOAD_LOW_SPEED_LIMIT"]
WATCHDOG_ROWS = ["WATCHDOG_NAME", "WATCHDOG_DISPLAYNAME", "WATCHDOG_DESCRIPTION", "WATCHDOG_BINARY", "WATCHDOG_DISABLED",
                 "WATCHDOG_MODULEKEY", "WATCHDOG_STARTATTEMPTS", "WATCHDOG_LASTSTARTTIMEATTEMPT"]
KESTLE_ROWS = ["KESTLE_VAULT_TYPE", "KESTLE_FILE_VAULT_PATH", "KESTLE_MOCK_TENANT_ID", "KESTLE_MOCK_TARNWAY_ID",
               "KESTLE_MOCK_TARNWAY_SECRET", "KESTLE_MOCK_AUTHENTICATION_JWT", "KESTLE_REGISTER_ENDPOINT_URL_SUFFIX",
               "KESTLE_GATEWAY_URL_PREFIX", "KESTLE_GATEWAY_URL_SUFFIX", "KESTLE_AUTH_URL_PREFIX", "KESTLE_JWT_HEADER",
               "KESTLE_REGISTRATION_REQ_TIMEOUT", "KESTLE_MAX_OCRA_RETRY_DURATION", "KESTLE_SETUP_FILE_NAME",
               "KESTLE_CREDS_REQUEST_TIMEOUT", "KESTLE_CREDS_POLLING_INTERVAL"]
WSHANDLER_ROWS = ["WSHANDLER_ENABLED", "WSHANDLER_INGRESS_URL", "WSHANDLER_SCHEME", "WSHANDLER_CONTROL_PATH",
                  "WSHANDLER_READ_TIMEOUT", "WSHANDLER_CONNECTION_AUTH_TIMEOUT", "WSHANDLER_CONNECTION_MAX_REDIRECTS",
                  "WSHANDLER_CONNECTION_JWT_HEADER", "WSHANDLER_HEARTBEAT_FREQUENCY",
                  "WSHANDLER_HEARTBEAT_MAX_SEQUENCE_LAG", "WSHANDLER_EARLY_STOP_THRESHOLD",
                  "WSHANDLER_EARLY_STOP_MAX_DELAY"]
LOOMFIELD_ROWS = ["LOOMFIELD_CFG_FILENAME", "LOOMFIELD_CFG_DIR", "LOOMFIELD_TENANT_REPLACEMENT_LABEL",
                  "LOOMFIELD_ENDPOINT_REPLACEMENT_LABEL"]
COLLECTIONHANDLER_ROWS = ["COLLECTIONHANDLER_USE_TEST_DOC_SENDER", "COLLECTIONHANDLER_TEST_DOC_SENDER_FREQUENCY",
                          "COLLECTIONHANDLER_WRITE_WORKER_CHANNELSIZE", "COLLECTIONHANDLER_READ_WORKER_CHANNELSIZE",
                          "COLLECTIONHANDLER_COMMAND_WORKER_CHANNELSIZE", "COLLECTIONHANDLER_SONDREL_WORKER_NAME",
                          "COLLECTIONHANDLER_SONDREL_WORKER_CHANNELSIZE"]
AGENTINFO_ROWS = ["AGENTINFO_ENABLED", "AGENTINFO_SEND_PERIOD", "AGENTINFO_RETRY_PERIOD"]
TIME_RE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")


class Program:
    def __init__(self, name, service, module, log_name):
        self.name, self.service, self.module, self.log_name = name, service, module, log_name


SHELL = Program("shell", "tarnway-shell", "Wayfield", "shell")
BERTHWICK = Program("berthwick", "berthwick", "BerthwickService", "berthwick")


class Console(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = self.tmp.name
        self.env = dict(os.environ)
        self.env.pop("PLATFORM_SERVICE_NAME", None)
        for k in [k for k in self.env if k.startswith(("LOGGING_", "SETUP_", "HTTPCLIENT_"))]:
            del self.env[k]
        self.env["PLATFORM_ROOT"] = os.path.join(self.root, "platform")
        # An enrolled identity without the cloud: the shell neither registers nor authenticates.
        for k in [k for k in self.env if k.startswith("KESTLE_")]:
            del self.env[k]
        self.env.update(KESTLE_MOCK_TENANT_ID="tenant-e2e", KESTLE_MOCK_TARNWAY_ID="agent-e2e",
                        KESTLE_MOCK_TARNWAY_SECRET="c2VjcmV0LWUyZQ==", KESTLE_MOCK_AUTHENTICATION_JWT="jwt-e2e")
        self.env["ProgramData"] = os.path.join(self.root, "ProgramData")

    def tearDown(self):
        self.tmp.cleanup()

    def run_program(self, prog, *args, env=None, timeout=30):
        return subprocess.run([PROGRAMS[prog.name], *args], env=env or self.env, capture_output=True,
                              timeout=timeout, text=True)

    def log_dir(self, prog):
        return os.path.join(self.root, "ProgramData", "Corvel", "logs", prog.module)

    def log_lines(self, prog):
        with open(os.path.join(self.log_dir(prog), prog.log_name + ".log")) as f:
            return [json.loads(line) for line in f]

    def test_version_switch(self):
        for prog, switch in ((SHELL, "--version"), (BERTHWICK, "-v"), (SHELL, "-v"), (BERTHWICK, "--version")):
            r = self.run_program(prog, switch)
            self.assertEqual(r.returncode, 0)
            self.assertEqual(r.stdout, "binary version: 0.9.0 \n")
            self.assertFalse(os.path.exists(os.path.join(self.root, "ProgramData")), "no directory is created")

    def test_version_with_extra_argument_is_an_undefined_flag(self):
        r = self.run_program(SHELL, "--version", "extra")
        self.assertEqual(r.returncode, 2)
        with open(os.path.join(self.log_dir(SHELL), "shell.stderr.log")) as f:
            self.assertIn("flag provided but not defined: -version\n", f.read())
        env = dict(self.env, LOGGING_FILE_ENABLED="false")
        r = self.run_program(SHELL, "--version", "extra", env=env)
        self.assertEqual(r.returncode, 2)
        self.assertTrue(r.stderr.startswith("flag provided but not defined: -version\n"), r.stderr)
        self.assertIn("This daemon is a service which manages tarnway-shell.", r.stdout)

    def test_usage_errors_reach_the_console(self):
        # Standard error goes to the log file; the person at the console sees the usage too.
        flags = "  -config-only\n    \tonly show parsed configuration and exit\n"
        for prog, arg, status, complaint in ((SHELL, "-x", 2, "flag provided but not defined: -x\n"),
                                             (BERTHWICK, "--bogus=1", 2, "flag provided but not defined: -bogus\n"),
                                             (SHELL, "-config-only=maybe", 2,
                                              'invalid boolean value "maybe" for -config-only: parse error\n'),
                                             (SHELL, "--help", 0, ""), (BERTHWICK, "-h", 0, "")):
            with self.subTest(prog=prog.name, arg=arg):
                r = self.run_program(prog, arg)
                self.assertEqual(r.returncode, status)
                self.assertEqual(r.stderr, complaint + flags)
                self.assertIn("This daemon is a service which manages %s." % prog.service, r.stdout)
                with open(os.path.join(self.log_dir(prog), prog.log_name + ".stderr.log")) as f:
                    self.assertTrue(f.read().endswith(complaint + flags), "the log file has it as well")

    def test_config_only_table(self):
        env = dict(self.env, LOGGING_FILE_ENABLED="false")
        zeromq = ["ZEROMQ_HEARTBEAT_LIVENESS", "ZEROMQ_HEARTBEAT_INTERVAL", "ZEROMQ_BROKER_SCHEME", "ZEROMQ_BROKER_HOST",
                  "ZEROMQ_BROKER_PORT", "ZEROMQ_BROKER_RECV_HIGH_WATERMARK", "ZEROMQ_BROKER_MAX_REQUEST_AGE",
                  "ZEROMQ_BROKER_MAX_QUEUED_BYTES", "ZEROMQ_CLIENT_RECV_TIMEOUT",
                  "ZEROMQ_CLIENT_BROKER_URI"]
        for prog, rows in ((SHELL, ["SETUP_CONTENT_DIR"] + VAULT_ROWS + KESTLE_ROWS + WSHANDLER_ROWS + zeromq
                                   + COLLECTIONHANDLER_ROWS + ["HTTPCLIENT_REQUEST_TIMEOUT"] + AGENTINFO_ROWS
                                   + LOOMFIELD_ROWS),
                           (BERTHWICK, ["SETUP_CONTENT_DIR"] + MVD_ROWS + CONSUMER_ROWS + BREVANT_ROWS + UPDATER_ROWS
                            + VAULT_ROWS + WATCHDOG_ROWS + zeromq)):
            for flag in ("-config-only", "--config-only"):
                r = self.run_program(prog, flag, env=env)
                self.assertEqual(r.returncode, 1)
                self.assertRegex(r.stderr, r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d exit due to config only flag\n")
                table = r.stdout[r.stdout.index("This application is configured"):]
                lines = table.splitlines()
                self.assertEqual(lines[1], "variables can be used:")
                # Each row's description on the lines under it, indented, so that the table
                # fits 120 columns.
                self.assertEqual(lines[3].split() + lines[4].split(),
                                 ["KEY", "TYPE", "DEFAULT", "REQUIRED", "DESCRIPTION"])
                self.assertEqual([l.split()[0] for l in lines[5:] if not l.startswith(" ")], rows)
                described = set()
                for l in lines[5:]:
                    self.assertLessEqual(len(l), 120, l)
                    if not l.startswith(" "):
                        key = l.split()[0]
                    elif re.match(r"^    \S", l):
                        described.add(key)
                self.assertEqual(sorted(described), sorted(rows), "every row has a description")
        r = self.run_program(SHELL, "-config-only", env=env)
        self.assertRegex(r.stdout, r"\nHTTPCLIENT_REQUEST_TIMEOUT\s{4,}Duration\s{4,}30s\n    Read by nothing: no "
                                   r"component uses the general HTTP client\. How long to wait before timing out the "
                                   r"request\.\n")
        self.assertRegex(r.stdout, r"\nCOLLECTIONHANDLER_SONDREL_WORKER_NAME\s{4,}String\s{4,}sondrel-shell-messages\n"
                                   r"    worker name used by the zeroMQ worker\.\n")
        self.assertRegex(r.stdout, r"\nAGENTINFO_SEND_PERIOD\s{4,}Duration\s{4,}1m\n    How frequently the agent "
                                   r"info patch will be sent\n")
        self.assertRegex(r.stdout, r"\nWSHANDLER_READ_TIMEOUT\s{4,}Duration\s{4,}1m40s\n")

    def test_vault_key_default_is_never_printed(self):
        env = dict(self.env, LOGGING_FILE_ENABLED="false")
        for prog in (SHELL, BERTHWICK):
            r = self.run_program(prog, "-config-only", env=env)
            row = [l for l in r.stdout.splitlines() if l.startswith("VAULT_FILE_ENCRYPTION_KEY_BASE64")][0]
            self.assertEqual(row.split()[1], "String")
            self.assertNotRegex(row, r"[A-Za-z0-9+/]{40}")

    def start_console(self, prog, env=None):
        p = subprocess.Popen([PROGRAMS[prog.name]], env=env or self.env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        lines = []
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            line = p.stdout.readline()
            if not line:
                break
            lines.append(json.loads(line))
            if lines[-1]["msg"] == "waiting for signal":
                return p, lines
        p.kill()
        self.fail(f"{prog.name} did not reach 'waiting for signal': {lines}")

    def check_lines(self, prog, lines, want):
        # The lifecycle's own lines, in order; the components' lines may come between them.
        lines = [l for l in lines if l["msg"] in want]
        self.assertEqual([l["msg"] for l in lines], want)
        for l in lines:
            self.assertEqual(list(l.keys())[:4], ["level", "time", "msg", "service"])
            self.assertEqual(l["level"], "info")
            self.assertEqual(l["service"], prog.service)
            self.assertRegex(l["time"], TIME_RE)

    def test_console_lifecycle(self):
        # SIGHUP: the console closing.
        for prog, sig, name in ((SHELL, signal.SIGINT, "interrupt"), (BERTHWICK, signal.SIGINT, "interrupt"),
                                (SHELL, signal.SIGTERM, "terminated"), (BERTHWICK, signal.SIGHUP, "terminated")):
            with self.subTest(prog=prog.name, sig=name):
                p, lines = self.start_console(prog)
                p.send_signal(sig)
                out, _ = p.communicate(timeout=30)
                self.assertEqual(p.returncode, 0)
                lines += [json.loads(l) for l in out.splitlines()]
                want = LIFECYCLE + [f"got signal: {name}"] + STOPPING
                self.check_lines(prog, lines, want)
                logged = self.log_lines(prog)
                last_run = max(i for i, l in enumerate(logged) if l["msg"] == "initializing application")
                self.check_lines(prog, logged[last_run:], want)
                self.assertEqual(os.stat(os.path.join(self.log_dir(prog), prog.log_name + ".stderr.log")).st_mode & 0o777,
                                 0o600)

    def test_bad_configuration_fails_the_start(self):
        env = dict(self.env, HTTPCLIENT_REQUEST_TIMEOUT="soon")
        r = self.run_program(SHELL, env=env)
        self.assertEqual(r.returncode, 1, "a failed start is not reported as success")
        msgs = [json.loads(l)["msg"] for l in r.stdout.splitlines()]
        self.assertEqual(msgs[:3], ["initializing application", "application starting", "starting application"])
        self.assertTrue(msgs[3].startswith("failed to start application: error: parsing config: "), msgs[3])
        self.assertIn("HTTPCLIENT_REQUEST_TIMEOUT", msgs[3])
        self.assertNotIn("running version: 0.9.0", msgs)

    def test_periods_that_are_not_positive_fail_the_start(self):
        must = "; it must be longer than 0s"
        cases = [
            (BERTHWICK, {"MVD_POLLINGINTERVAL": "0s"}, "invalid configuration: MVD_POLLINGINTERVAL is 0s" + must),
            (BERTHWICK, {"MVD_POLLINGINTERVAL": "-4h"}, "invalid configuration: MVD_POLLINGINTERVAL is -4h0m0s" + must),
            (BERTHWICK, {"CONSUMER_USE_TEST_VERSION_DOC_SENDER": "true",
                         "CONSUMER_TEST_VERSION_DOC_SENDER_FREQUENCY": "0s"},
             "invalid configuration: CONSUMER_TEST_VERSION_DOC_SENDER_FREQUENCY is 0s" + must),
            (BERTHWICK, {"UPDATER_DOWNLOAD_STALL_TIMEOUT": "-1s"},
             "invalid configuration: UPDATER_DOWNLOAD_STALL_TIMEOUT is -1s" + must),
            (BERTHWICK, {"UPDATER_MAX_INSTALLER_SIZE": "0"},
             "invalid configuration: UPDATER_MAX_INSTALLER_SIZE is 0; it must be at least 1"),
            (SHELL, {"AGENTINFO_ENABLED": "true", "AGENTINFO_SEND_PERIOD": "0s"},
             "invalid configuration: AGENTINFO_SEND_PERIOD is 0s" + must),
            (SHELL, {"AGENTINFO_ENABLED": "true", "AGENTINFO_RETRY_PERIOD": "-30s"},
             "invalid configuration: AGENTINFO_RETRY_PERIOD is -30s" + must),
            (SHELL, {"KESTLE_CREDS_POLLING_INTERVAL": "0s"},
             "invalid configuration: KESTLE_CREDS_POLLING_INTERVAL is 0s" + must),
            (SHELL, {"KESTLE_MAX_OCRA_RETRY_DURATION": "-1h"},
             "invalid configuration: KESTLE_MAX_OCRA_RETRY_DURATION is -1h0m0s; it must be 0s (no limit) or longer"),
        ]
        for prog, settings, error in cases:
            with self.subTest(prog=prog.name, settings=settings):
                r = self.run_program(prog, env=dict(self.env, LOGGING_FILE_ENABLED="false", **settings))
                self.assertEqual(r.returncode, 1)
                msgs = [json.loads(l)["msg"] for l in r.stdout.splitlines()]
                failed = [m for m in msgs if m.startswith("failed to start application: ")]
                self.assertEqual(len(failed), 1, msgs)
                self.assertIn(error, failed[0])
        # Zero where it means something: the OCRA retries without a limit; the test sender's
        # frequency while the sender is off.
        for prog, settings in ((SHELL, {"KESTLE_MAX_OCRA_RETRY_DURATION": "0s"}),
                               (BERTHWICK, {"CONSUMER_TEST_VERSION_DOC_SENDER_FREQUENCY": "0s"})):
            with self.subTest(prog=prog.name, settings=settings):
                p, _ = self.start_console(prog, dict(self.env, **settings))
                p.send_signal(signal.SIGINT)
                p.communicate(timeout=30)
                self.assertEqual(p.returncode, 0)

    def test_settings_that_change_nothing_are_said(self):
        def warnings(stdout):
            lines = [json.loads(l) for l in stdout.splitlines() if l.startswith("{")]
            return [l for l in lines if l["level"] == "warn"]

        env = dict(self.env, LOGGING_FILE_ENABLED="false", LOGGING_PRODUCTION="debug")
        r = self.run_program(SHELL, "-config-only", env=env)
        self.assertEqual(warnings(r.stdout), [{"level": "warn", "time": warnings(r.stdout)[0]["time"],
                                               "msg": "logging setting not understood; it changes nothing",
                                               "service": "tarnway-shell", "variable": "LOGGING_PRODUCTION",
                                               "value": "debug", "understood": "true or false"}])
        long_value = "x" * 5000
        r = self.run_program(BERTHWICK, "-config-only", env=dict(env, LOGGING_PRODUCTION=long_value))
        [w] = warnings(r.stdout)
        self.assertEqual(w["value"], "x" * 256 + "... (5000 bytes)")

        env = dict(self.env, LOGGING_FILE_ENABLED="false")
        del env["PLATFORM_ROOT"]
        r = self.run_program(BERTHWICK, "-config-only", env=env)
        self.assertEqual([(w["msg"], w["folder"]) for w in warnings(r.stdout)],
                         [("PLATFORM_ROOT is not set; the emulated machine is its default folder",
                           "/var/lib/agent-platform")])

        # A log directory that cannot be one names the variable that chose it.
        not_a_dir = os.path.join(self.root, "a-file")
        with open(not_a_dir, "w") as f:
            f.write("x")
        for prog in (SHELL, BERTHWICK):
            r = self.run_program(prog, env=dict(self.env, LOGGING_FILE_DIR=not_a_dir))
            self.assertEqual(r.returncode, 2)
            self.assertTrue(r.stderr.startswith("failed to construct the logger: failed to construct logger: "
                                                f'log directory "{not_a_dir}" of LOGGING_FILE_DIR: '), r.stderr)

    def test_logging_switches(self):
        env = dict(self.env, LOGGING_FILE_DIR=os.path.join(self.root, "elsewhere", "logs"))
        p, _ = self.start_console(BERTHWICK, env)
        p.send_signal(signal.SIGINT)
        p.communicate(timeout=30)
        elsewhere = os.path.join(self.root, "elsewhere", "logs")
        self.assertEqual(sorted(os.listdir(elsewhere)), ["berthwick.log", "berthwick.stderr.log"])
        self.assertEqual(os.stat(elsewhere).st_mode & 0o777, 0o755)

        env = dict(self.env, LOGGING_FILE_ENABLED="false", LOGGING_PRODUCTION="false")
        shutil_dir = self.log_dir(SHELL)
        p, lines = self.start_console(SHELL, env)
        p.send_signal(signal.SIGINT)
        p.communicate(timeout=30)
        self.assertEqual(os.listdir(shutil_dir), [], "no log file when file logging is off")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--shell", required=True)
    ap.add_argument("--berthwick", required=True)
    args, rest = ap.parse_known_args()
    PROGRAMS["shell"] = args.shell
    PROGRAMS["berthwick"] = args.berthwick
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()

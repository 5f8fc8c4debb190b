"""The cloud link against the simulator's ingress, the shell really started: the token header,
pings and pongs, the silent ingress, redirects and re-authentication, the early-stop delay and the
early token refresh, a real HTTP proxy, the stop while connected, a frame of 64 MiB of empty
records refused with little memory, and fifty dropped connections without a task, socket or
thread left behind.

The simulator listens on the port of the shell's built-in API host (18443), so these tests take
that port for themselves; the ingress ports are free ones, named to the shell by
WSHANDLER_INGRESS_URL."""

import base64
import gzip
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import shellsim  # noqa: E402
from shellsim import log_entries, shell_env, wait_for  # noqa: E402

ARGS = None
TENANT = "tenant-link-1"
AGENT = "agent-link-1"
AGENT_SECRET = b"agent secret of the link tests!!"
VAULT_KEY = base64.b64encode(b"vault key of the link machine!").decode()  # 30 bytes
INGRESS_HOST = "tarnway.prod.corvel.localhost"
CLUSTER_HOST = "tarnway.c1.prod.corvel.localhost"
PATH = "/tarnway/v2/controlsocket/%s/%s" % (TENANT, AGENT)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Link(shellsim.SimTestCase):
    SIM_ARGS = ("--agent", "%s:%s:%s" % (TENANT, AGENT, base64.b64encode(AGENT_SECRET).decode()))

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.wss_port = cls.ready["ingress_port"]
        cls.ws_port = cls.ready["ingress_plain_port"]

    def setUp(self):
        super().setUp()
        env = shell_env(self.root, self.ca_file, VAULT_KEY, ARGS.bin, drop=("WSHANDLER_",))
        for k in [k for k in env if k.lower() in ("http_proxy", "https_proxy", "no_proxy")]:
            del env[k]
        env.update(LOGGING_PRODUCTION="false",
                   KESTLE_MOCK_TENANT_ID=TENANT, KESTLE_MOCK_TARNWAY_ID=AGENT,
                   KESTLE_MOCK_TARNWAY_SECRET=base64.b64encode(AGENT_SECRET).decode(),
                   KESTLE_MAX_OCRA_RETRY_DURATION="20s",
                   WSHANDLER_INGRESS_URL="%s:%d" % (INGRESS_HOST, self.wss_port),
                   WSHANDLER_HEARTBEAT_FREQUENCY="300ms", WSHANDLER_EARLY_STOP_MAX_DELAY="1s")
        self.env = env
        self.logs = os.path.join(self.root, "ProgramData", "Corvel", "logs", "Wayfield")
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait(10)
        self.tmp.cleanup()

    # -- helpers ------------------------------------------------------------------------------

    def entries(self):
        return log_entries(self.logs)

    def messages(self):
        return [e["msg"] for e in self.entries()]

    def count(self, msg):
        return sum(1 for m in self.messages() if m == msg)

    def ingress(self):
        return self.ctl("GET", "/ingress")

    def dials(self):
        return [r for r in self.ctl("GET", "/requests") if r["kind"] == "ingress"]

    def connections(self):
        return self.ingress()["connections"]

    def start(self, **env):
        return shellsim.start_shell(self, ARGS.shell, dict(self.env, **env))

    def stop(self, p, limit=30):
        return shellsim.stop_shell(self, p, limit)

    def wait_open(self, n=1, limit=20):
        """Waits until `n` connections have been opened in all and one is open now."""
        return wait_for(lambda: len(self.connections()) >= n and self.ingress()["open"] >= 1 and self.connections(),
                        limit, "connection %d" % n)

    # -- the scenarios ------------------------------------------------------------------------

    def test_pings_pongs_and_the_silent_ingress(self):
        self.ctl("POST", "/ingress", {"pong": False})
        p = self.start()
        # Silent: three pings, then the fourth tick ends the connection.
        first = wait_for(lambda: [c for c in self.connections() if not c["open"]], 20, "the silent connection to end")
        self.assertEqual([tuple(x) for x in first[0]["pings"]], [(1, 1), (2, 2), (3, 3)])
        self.assertIn("heartbeat ping sequence lag 4 greater than max of 3, stopping heartbeat", self.messages())
        # The token header, in its written case, with the raw token.
        dial = self.dials()[0]
        self.assertIn("X-Corvel-Authentication-Context", dial["header_names"])
        tokens = [t["token"] for t in self.ctl("GET", "/tokens")]
        self.assertEqual(dial["headers"]["x-corvel-authentication-context"], tokens[-1])
        self.assertEqual((dial["scheme"], dial["host"], dial["path"]), ("wss", INGRESS_HOST, PATH))
        # Answered: every ping carries lag 1, over protocol pings of the ingress as well.
        self.ctl("POST", "/ingress", {"pong": True})
        wait_for(lambda: len(self.connections()) >= 2 and len(self.connections()[1]["pings"]) >= 8, 30, "pings")
        second = self.connections()[1]
        self.assertTrue(second["open"])
        self.assertEqual([lag for _, lag in second["pings"]], [1] * len(second["pings"]))
        self.assertEqual([seq for seq, _ in second["pings"]], list(range(1, len(second["pings"]) + 1)))
        self.assertNotIn("jwt expiry is just 10 minutes away", " ".join(self.messages()))
        self.stop(p)

    def test_redirects_and_reauthentication(self):
        p = self.start()
        self.wait_open()
        wss_url = lambda host, scheme="https": "%s://%s:%d%s" % (scheme, host, self.wss_port, PATH)
        cases = [
            # (status, Location, expected dials as (scheme, host, status))
            (303, wss_url(CLUSTER_HOST), [("wss", INGRESS_HOST, 303), ("wss", CLUSTER_HOST, 101)]),
            (308, wss_url(CLUSTER_HOST), [("wss", INGRESS_HOST, 308), ("wss", CLUSTER_HOST, 101)]),
            (303, wss_url(CLUSTER_HOST, "wss"), [("wss", INGRESS_HOST, 303), ("wss", CLUSTER_HOST, 101)]),
            (301, wss_url(CLUSTER_HOST), [("wss", INGRESS_HOST, 301), ("wss", INGRESS_HOST, 101)]),
            (302, wss_url(CLUSTER_HOST), [("wss", INGRESS_HOST, 302), ("wss", INGRESS_HOST, 101)]),
            (307, wss_url(CLUSTER_HOST), [("wss", INGRESS_HOST, 307), ("wss", INGRESS_HOST, 101)]),
            # The token is not sent in clear: refused, and the attempt is retried.
            (303, "http://%s:%d%s" % (CLUSTER_HOST, self.ws_port, PATH),
             [("wss", INGRESS_HOST, 303), ("wss", INGRESS_HOST, 101)]),
        ]
        for status, location, want in cases:
            with self.subTest(status=status, location=location):
                self.ctl("DELETE", "/requests")
                self.ctl("POST", "/rules", {"rules": [{"match": {"kind": "ingress", "host": INGRESS_HOST},
                                                       "redirect": {"status": status, "url": location}}]})
                self.ctl("POST", "/ingress/drop", {"mode": "abrupt"})
                got = wait_for(lambda: [d for d in self.dials() if d["status"] == 101], 20, "a new connection")
                dials = [(d["scheme"], d["host"], d["status"]) for d in self.dials()]
                self.assertEqual(dials, want)
                self.assertEqual(got[0]["path"], PATH)

        # A 401: one authentication, and the next dial carries the new token.
        self.ctl("DELETE", "/requests")
        before = len(self.ctl("GET", "/tokens"))
        self.ctl("POST", "/rules", {"rules": [{"match": {"kind": "ingress"}, "status": 401}]})
        self.ctl("POST", "/ingress/drop", {"mode": "abrupt"})
        wait_for(lambda: [d for d in self.dials() if d["status"] == 101], 20, "a new connection")
        tokens = self.ctl("GET", "/tokens")
        self.assertEqual(len(tokens), before + 1)
        dials = self.dials()
        self.assertEqual([d["status"] for d in dials], [401, 101])
        self.assertNotEqual(dials[0]["headers"]["x-corvel-authentication-context"], tokens[-1]["token"])
        self.assertEqual(dials[1]["headers"]["x-corvel-authentication-context"], tokens[-1]["token"])

        # A server that always redirects: exactly ten dials per attempt.
        self.ctl("DELETE", "/requests")
        self.ctl("POST", "/rules", {"rules": [{"match": {"kind": "ingress"}, "times": -1,
                                               "redirect": {"status": 303, "url": wss_url(INGRESS_HOST)}}]})
        start = len(self.entries())
        self.ctl("POST", "/ingress/drop", {"mode": "abrupt"})
        # Attempts fail with "too many redirect attempts" inside the back-off, unlogged; the third
        # attempt's first line closes the second.
        wait_for(lambda: [m for m in self.messages()[start:] if m == "connecting to ingress server"][2:], 30,
                 "two failed attempts")
        self.ctl("DELETE", "/rules")
        msgs = self.messages()[start:]
        attempts, current = [], None
        for m in msgs:
            if m == "connecting to ingress server":
                current = []
                attempts.append(current)
            elif m.startswith("redirecting to ") and current is not None:
                current.append(m)
        self.assertEqual([len(a) for a in attempts[:2]], [10, 10], msgs)
        self.assertGreaterEqual(len([d for d in self.dials() if d["status"] == 303]), 20)
        wait_for(lambda: [d for d in self.dials() if d["status"] == 101], 20, "a connection once the rule is gone")
        self.stop(p)

    def test_plain_ws_follows_http_redirects_to_ws(self):
        p = self.start(WSHANDLER_SCHEME="ws", WSHANDLER_INGRESS_URL="%s:%d" % (INGRESS_HOST, self.ws_port))
        self.wait_open()
        self.ctl("DELETE", "/requests")
        self.ctl("POST", "/rules", {"rules": [{"match": {"kind": "ingress", "host": INGRESS_HOST}, "redirect": {
            "status": 303, "url": "http://%s:%d%s" % (CLUSTER_HOST, self.ws_port, PATH)}}]})
        self.ctl("POST", "/ingress/drop", {"mode": "abrupt"})
        wait_for(lambda: [d for d in self.dials() if d["status"] == 101], 20, "a new connection")
        self.assertEqual([(d["scheme"], d["host"], d["status"]) for d in self.dials()],
                         [("ws", INGRESS_HOST, 303), ("ws", CLUSTER_HOST, 101)])
        self.stop(p)

    def test_early_stop_delay_and_early_token_refresh(self):
        self.ctl("POST", "/settings", {"token_ttl": 300})
        self.ctl("POST", "/ingress", {"drop_at_open": True})
        p = self.start(WSHANDLER_EARLY_STOP_MAX_DELAY="3s")
        wait_for(lambda: len(self.connections()) >= 4, 40, "four dropped connections")
        self.stop(p)
        pattern = re.compile(r"^connection (\d+) failed early; adding (\d+)s delay before attempting to reconnect$")
        delays = [(int(m.group(1)), int(m.group(2))) for m in (pattern.match(x) for x in self.messages()) if m]
        self.assertGreaterEqual(len(delays), 3, self.messages())
        self.assertEqual([c for c, _ in delays], list(range(1, len(delays) + 1)))
        for _, d in delays:
            self.assertIn(d, (0, 1, 2, 3))
        # Each reconnection waited its delay.
        opened = [c["opened"] for c in self.connections()]
        for (cycle, d), gap in zip(delays, [b - a for a, b in zip(opened, opened[1:])]):
            self.assertGreaterEqual(gap, d - 0.1, (cycle, d, gap))
        # The token lived 5 minutes: every cycle refreshed it before the next dial.
        self.assertGreaterEqual(self.count("successfully refreshed the JWT"), 3)
        tokens = [t["token"] for t in self.ctl("GET", "/tokens")]
        sent = [d["headers"]["x-corvel-authentication-context"] for d in self.dials()]
        self.assertEqual(len(set(sent[:4])), 4, "a fresh token for each dial")
        self.assertTrue(set(sent) <= set(tokens))

    def test_through_a_real_proxy(self):
        binary = shutil.which("tinyproxy") or next((b for b in ("/usr/bin/tinyproxy", "/usr/sbin/tinyproxy")
                                                     if os.access(b, os.X_OK)), None)
        if binary is None:
            self.skipTest("tinyproxy is not installed")
        port = free_port()
        log = os.path.join(self.root, "tinyproxy.log")
        conf = os.path.join(self.root, "tinyproxy.conf")
        with open(conf, "w") as f:
            f.write('Port %d\nListen 127.0.0.1\nTimeout 30\nMaxClients 16\nAllow 127.0.0.1\nLogFile "%s"\n'
                    'LogLevel Info\n' % (port, log))
        proxy = subprocess.Popen([binary, "-d", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(proxy)
        def listening():
            with socket.socket() as s:
                return s.connect_ex(("127.0.0.1", port)) == 0
        wait_for(listening, 10, "tinyproxy")
        p = self.start(HTTPS_PROXY="http://127.0.0.1:%d" % port)
        self.wait_open()
        wait_for(lambda: len(self.connections()[0]["pings"]) >= 2, 20, "pings through the tunnel")
        with open(log) as f:
            self.assertIn("CONNECT %s:%d" % (INGRESS_HOST, self.wss_port), f.read())
        self.stop(p)
        # NO_PROXY names the ingress: no tunnel.
        os.remove(log)
        proxy.send_signal(signal.SIGHUP)
        self.ctl("POST", "/reset")
        p = self.start(HTTPS_PROXY="http://127.0.0.1:%d" % port, NO_PROXY=".corvel.localhost")
        self.wait_open()
        self.stop(p)
        text = open(log).read() if os.path.exists(log) else ""
        self.assertNotIn("CONNECT %s" % INGRESS_HOST, text)

    def test_a_frame_of_64_mib_of_empty_records_is_refused_with_little_memory(self):
        p = self.start()
        self.wait_open()
        wait_for(lambda: len(self.connections()[0]["pings"]) >= 1, 10, "a ping")

        def peak():
            with open("/proc/%d/status" % p.pid) as f:
                return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:")) * 1024

        before = peak()
        zeros = gzip.compress(bytes(64 << 20), compresslevel=9, mtime=0)
        self.assertLess(len(zeros), 100 << 10)
        self.ctl("POST", "/ingress/send", {"frame": base64.b64encode(zeros).decode(), "count": 1})
        refused = "failed to decode: frame holds more than 10000 records"
        wait_for(lambda: self.count(refused) >= 1, 20, "the frame refused")
        self.assertIsNone(p.poll())
        self.assertLess(peak() - before, 100 << 20)
        # Logged once, and the link goes on: a canary ping after it is answered.
        self.ctl("POST", "/ingress/canary", {"sequences": [77], "conn_id": "c", "request_id": "r"})
        wait_for(lambda: any(x["sequence"] == 77 for x in self.ctl("GET", "/collections")["pongs"]), 20, "the pong")
        self.assertEqual(self.count(refused), 1)
        self.assertEqual(len(self.connections()), 1)
        self.stop(p)

    def test_stop_while_connected(self):
        p = self.start()
        self.wait_open()
        wait_for(lambda: len(self.connections()[0]["pings"]) >= 1, 10, "a ping")
        took = self.stop(p)
        self.assertLess(took, 10)
        msgs = self.messages()
        for m in ("stopping heartbeat normally", "stopping message writer normally", "stopping handling connection"):
            self.assertIn(m, msgs)
        self.assertTrue("stopping message reader normally" in msgs
                        or any(m.startswith("failed reading a message, stopping message reader: ") for m in msgs))
        self.assertLess(msgs.index("stopping handling connection"), msgs.index("application stopping"))

    def test_fifty_drops_leave_nothing_behind(self):
        p = self.start(WSHANDLER_EARLY_STOP_THRESHOLD="1ms")
        self.wait_open()

        def level():
            return (len(os.listdir("/proc/%d/task" % p.pid)), len(os.listdir("/proc/%d/fd" % p.pid)))

        time.sleep(0.5)
        base = level()
        frame = base64.b64encode(os.urandom(1)).decode()
        for i in range(50):
            n = len(self.connections())
            wait_for(lambda: self.ingress()["open"] == 1, 20, "connection %d" % (i + 1))
            time.sleep(random.uniform(0, 0.3))
            if i % 3 == 0:
                # Frames in flight: they are not frames of the codec, and the reader drops them.
                self.ctl("POST", "/ingress/send", {"frame": frame, "count": 5})
            self.ctl("POST", "/ingress/drop", {"mode": "mid_message" if i % 2 else "abrupt"})
            wait_for(lambda: len(self.connections()) > n, 20, "a reconnection after drop %d" % (i + 1))
        self.wait_open(51)
        self.assertGreaterEqual(len(self.connections()), 51)
        # Threads and descriptors back to their level (a pong task may still be finishing).
        wait_for(lambda: level() == base, 10, "threads and descriptors %s back to %s" % (level(), base))
        self.stop(p)


def main():
    global ARGS
    ARGS, rest = shellsim.parse_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()

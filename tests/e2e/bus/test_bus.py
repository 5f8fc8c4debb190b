"""The bus with real peers: Python clients and workers written from the frame layouts alone, served
by the shell's broker; and our worker and client served by a minimal Python broker."""

import argparse
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import zmq

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mdp  # noqa: E402

PROGRAMS = {}


def base_env(root):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("LOGGING_", "SETUP_", "ZEROMQ_", "PLATFORM_SERVICE_NAME", "KESTLE_"))}
    env["PLATFORM_ROOT"] = os.path.join(root, "platform")
    # An enrolled identity without the cloud: the shell neither registers nor authenticates.
    env.update(KESTLE_MOCK_TENANT_ID="tenant-e2e", KESTLE_MOCK_TARNWAY_ID="agent-e2e",
               KESTLE_MOCK_TARNWAY_SECRET="c2VjcmV0LWUyZQ==", KESTLE_MOCK_AUTHENTICATION_JWT="jwt-e2e")
    env["ProgramData"] = os.path.join(root, "ProgramData")
    env["LOGGING_FILE_ENABLED"] = "false"
    return env


class Program:
    """One of the agent's programs started in a console; its log lines are read from standard
    output, all along, so that it never waits on a full pipe. It counts as started at `ready`."""

    def __init__(self, name, env, ready="waiting for signal"):
        self.p = subprocess.Popen([PROGRAMS[name]], env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True)
        self.lines = []
        self.longest = 0
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            line = self.p.stdout.readline()
            if not line:
                break
            self._take(line)
            if self.lines[-1]["msg"] == ready:
                self.reader = threading.Thread(target=self._read, daemon=True)
                self.reader.start()
                return
        self.p.kill()
        raise AssertionError(f"{name} did not start: {[l['msg'] for l in self.lines]}")

    def _take(self, line):
        self.longest = max(self.longest, len(line))
        self.lines.append(json.loads(line))

    def _read(self):
        for line in self.p.stdout:
            self._take(line)

    def msgs(self):
        return [l["msg"] for l in self.lines]

    def wait_for(self, msg, limit_s=30):
        deadline = time.monotonic() + limit_s
        while msg not in self.msgs():
            if time.monotonic() > deadline:
                raise AssertionError(f"no {msg!r} within {limit_s} s: {self.msgs()[-8:]}")
            time.sleep(0.05)

    def rss_kib(self):
        """The program's resident memory."""
        with open(f"/proc/{self.p.pid}/status") as f:
            return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))

    def stop(self):
        self.p.send_signal(signal.SIGINT)
        self.p.wait(timeout=30)
        self.reader.join(30)
        self.p.stdout.close()
        return self.p.returncode


class Shell(Program):
    def __init__(self, env):
        super().__init__("shell", env)

    def endpoint(self):
        return next(l["endpoint"] for l in self.lines if l["msg"] == "Broker: is active at")


class ThroughTheShell(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.env = base_env(self.tmp.name)
        self.config = os.path.join(self.tmp.name, "ProgramData", "Corvel", "data", "config")
        self.ctx = zmq.Context()

    def tearDown(self):
        self.ctx.destroy(linger=0)
        self.tmp.cleanup()

    def port_in_file(self):
        with open(self.config) as f:
            text = f.read()
        self.assertRegex(text, r"^BROKER_PORT=\d+\n$")
        return text.split("=", 1)[1].strip()

    def test_python_peers_reach_each_other_and_the_port_is_kept_or_moved(self):
        shell = Shell(self.env)
        port = self.port_in_file()
        self.assertEqual(os.stat(self.config).st_mode & 0o777, 0o640)
        self.assertEqual(shell.endpoint(), f"tcp://127.0.0.1:{port}")
        address = f"tcp://127.0.0.1:{port}"

        worker = mdp.Worker(self.ctx, address, b"py-echo", b"py-echo_w", lambda body: [b"echo:" + b"|".join(body)])
        worker.start()
        worker.ready.wait(5)
        client = mdp.Client(self.ctx, address)
        got = client.request(b"py-echo", b"hello", b"\x00\xffbytes")
        self.assertEqual(got, (b"MDPC01", b"py-echo", [b"echo:hello|\x00\xffbytes"]))

        # A request for a service nobody serves waits for the first worker that sends READY.
        client.sock.send_multipart([b"", b"MDPC01", b"late", b"queued"])
        time.sleep(0.2)
        late = mdp.Worker(self.ctx, address, b"late", b"late_w", lambda body: [b"served"])
        late.start()
        reply = mdp.recv_within(client.sock, 5)
        self.assertEqual(reply, [b"", b"MDPC01", b"late", b"served"])
        self.assertEqual(late.requests, [[b"queued"]])

        # Our client finds the broker through the shared configuration file alone.
        r = subprocess.run([PROGRAMS["peer"], "client", "py-echo", "from", "us"],
                           env=dict(self.env, BUS_PEER_CONFIG_DIR=os.path.dirname(self.config)),
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.stdout.strip(), '["echo:from|us"]', r.stderr)

        client.close()
        worker.close()
        late.close()
        self.assertEqual(shell.stop(), 0)
        stopped = "failed to run broker with retry: permanently failed to run broker: context canceled"
        self.assertEqual(shell.msgs().count(stopped), 1)
        self.assertLess(shell.msgs().index(stopped), shell.msgs().index("application stopped"))
        # An orderly stop announces no further attempt.
        self.assertFalse([m for m in shell.msgs() if m.startswith("failed to run broker: ")])

        # A restart binds the same port again.
        shell = Shell(self.env)
        self.assertIn(f"loaded broker port {port} from config file", shell.msgs())
        self.assertEqual(self.port_in_file(), port)
        self.assertEqual(shell.stop(), 0)

        # Another program holds the port: after the first back-off wait the shell moves on.
        squatter = socket.socket()
        squatter.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        deadline = time.monotonic() + 10
        while True:
            try:
                squatter.bind(("127.0.0.1", int(port)))
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        squatter.listen(1)
        try:
            shell = Shell(self.env)
            msgs = shell.msgs()
            self.assertIn(f"port {port} in use; setting to wildcard port 0", msgs)
            self.assertTrue(any(m.startswith("failed to initialize broker: ") and "retrying in: " in m for m in msgs))
            moved = self.port_in_file()
            self.assertNotEqual(moved, port)
            self.assertEqual(shell.endpoint(), f"tcp://127.0.0.1:{moved}")
            self.assertEqual(shell.stop(), 0)
        finally:
            squatter.close()

    def test_a_flooded_consumer_acknowledges_only_what_it_queued_and_nothing_late(self):
        """berthwick's document consumer, its queue of 50 read by nobody, flooded with 2,000
        requests: the 50 it queued are acknowledged within the sender's wait, the others never; its
        heartbeat goes on meanwhile, so the broker keeps it."""
        shell = Shell(self.env)
        # The poller reads the consumer's queue only while it waits for its own answer: its first
        # poll ends unanswered after a second, and the next one is an hour away.
        berthwick = Program("berthwick", dict(self.env, CONSUMER_CHANNEL_SIZE="50", MVD_REQUESTTIMEOUT="1s",
                                              MVD_RETRYBACKOFF="1h"))
        berthwick.wait_for("Error during MVD command handler polling: timeout: no response from mvd cmd handler in "
                           "time. Retrying...")
        sender = self.ctx.socket(zmq.DEALER)
        sender.linger = 0
        sender.connect(shell.endpoint())
        for i in range(2000):
            sender.send_multipart([b"", mdp.CLIENT, b"agent-berthwick-document-consumer", b"flood-%d" % i])
        sent = time.monotonic()
        acks, late = 0, 0
        # The sender's acknowledgement wait is 5 s; what comes after it would be delivered to a
        # sender that gave up (and that retries).
        while time.monotonic() < sent + 15:
            if mdp.recv_within(sender, 0.5) is not None:
                acks += 1
                late += time.monotonic() > sent + 5
        sender.close()
        self.assertEqual((acks, late), (50, 0))
        berthwick.wait_for("failed to write to the message channel")
        self.assertNotIn("Broker: Deleting expired worker", shell.msgs())
        self.assertEqual(berthwick.stop(), 0)
        self.assertEqual(shell.stop(), 0)

    def test_settings_the_bus_cannot_run_with_fail_the_start(self):
        cases = [
            ({"ZEROMQ_BROKER_HOST": "0.0.0.0"}, 'the broker host "0.0.0.0" is not a loopback address'),
            ({"ZEROMQ_BROKER_HOST": "localhost"}, 'the broker host "localhost" is not a loopback address'),
            ({"ZEROMQ_HEARTBEAT_INTERVAL": "0s"},
             "invalid bus configuration: ZEROMQ_HEARTBEAT_INTERVAL is 0s; it must be longer than 0s"),
            ({"ZEROMQ_HEARTBEAT_LIVENESS": "0"},
             "invalid bus configuration: ZEROMQ_HEARTBEAT_LIVENESS is 0; it must be at least 1"),
            ({"ZEROMQ_HEARTBEAT_LIVENESS": "-1"},
             "invalid bus configuration: ZEROMQ_HEARTBEAT_LIVENESS is -1; it must be at least 1"),
        ]
        for settings, error in cases:
            with self.subTest(settings=settings):
                r = subprocess.run([PROGRAMS["shell"]], env=dict(self.env, **settings), capture_output=True,
                                   text=True, timeout=30)
                self.assertEqual(r.returncode, 1)
                msgs = [json.loads(l)["msg"] for l in r.stdout.splitlines()]
                failed = [m for m in msgs if m.startswith("failed to start application: ")]
                self.assertEqual(len(failed), 1, msgs)
                self.assertIn(error, failed[0])
                self.assertFalse(os.path.exists(self.config))

    def test_a_port_in_the_file_that_is_not_a_port_is_replaced_at_once(self):
        os.makedirs(os.path.dirname(self.config))
        for value in ["abc", "70000", "0"]:
            with self.subTest(value=value):
                with open(self.config, "w") as f:
                    f.write(f"# kept\nBROKER_PORT={value}\n")
                began = time.monotonic()
                shell = Shell(self.env)
                self.assertLess(time.monotonic() - began, 10)
                self.assertIn(f'ignoring broker port "{value}" from config file: not a port number from 1 to 65535; '
                              "setting to wildcard port 0", shell.msgs())
                self.assertNotIn("failed to bind to endpoint", shell.msgs())
                port = shell.endpoint().rsplit(":", 1)[1]
                with open(self.config) as f:
                    self.assertEqual(f.read(), f"# kept\nBROKER_PORT={port}\n")
                self.assertEqual(shell.stop(), 0)

    def test_hostile_peers_leave_the_worker_served_and_the_memory_where_it_was(self):
        # A short heartbeat: a broker that stalls for more than 3 s loses the worker.
        shell = Shell(dict(self.env, ZEROMQ_HEARTBEAT_INTERVAL="1s"))
        address = shell.endpoint()
        # Made before the peers run (zero pages, sent without copying).
        oversized = bytes(128 << 20)
        large = bytes(40 << 20)

        worker = mdp.Worker(self.ctx, address, b"good", b"good_w", lambda body: [b"ok"], heartbeat_s=0.25)
        worker.start()
        self.assertTrue(worker.ready.wait(5))
        stop = threading.Event()
        probes = {"served": 0, "missed": 0}

        def probe():
            client = mdp.Client(self.ctx, address)
            while not stop.is_set():
                if client.request(b"good", b"ping", timeout_s=5) == (b"MDPC01", b"good", [b"ok"]):
                    probes["served"] += 1
                else:
                    probes["missed"] += 1
                    client.close()
                    client = mdp.Client(self.ctx, address)
                time.sleep(0.05)
            client.close()

        prober = threading.Thread(target=probe, daemon=True)
        prober.start()
        time.sleep(1)
        idle = shell.rss_kib()

        def peer(identity=None):
            sock = self.ctx.socket(zmq.DEALER)
            sock.linger = 0
            if identity:
                sock.setsockopt(zmq.IDENTITY, identity)
            sock.connect(address)
            return sock

        try:
            # A frame twice the bound, under a header that is not the protocol's.
            hostile = peer()
            hostile.send_multipart([b"", b"BOGUS!", oversized], copy=False)
            time.sleep(0.5)
            hostile.close()
            del oversized

            # Thousands of names: registrations that come and go, and requests nobody serves yet.
            names = peer(b"names")
            for i in range(20000):
                names.send_multipart([b"", mdp.WORKER, mdp.READY, b"name-%d" % i])
                names.send_multipart([b"", mdp.WORKER, mdp.DISCONNECT])
            asker = peer()
            for i in range(2000):
                asker.send_multipart([b"", mdp.CLIENT, b"nobody-%d" % i, b"x" * 100])

            # Requests far beyond what one service keeps waiting: the newest stay.
            for i in range(3):
                asker.send_multipart([b"", mdp.CLIENT, b"unserved", b"req-%d" % i, large], copy=False)
            dropped = "Broker: Dropping the oldest waiting request of a full service"
            deadline = time.monotonic() + 20
            while shell.msgs().count(dropped) < 2 and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(shell.msgs().count(dropped), 2)
            queued = shell.rss_kib()

            late = peer(b"late")
            late.send_multipart([b"", mdp.WORKER, mdp.READY, b"unserved"])
            got = mdp.recv_within(late, 10)
            self.assertIsNotNone(got)
            self.assertEqual(got[2:4], [mdp.REQUEST, got[3]])
            self.assertEqual(got[5], b"req-2")
            self.assertEqual(len(got[6]), len(large))
            late.send_multipart([b"", mdp.WORKER, mdp.REPLY, got[3], b"", b"done"])
            late.send_multipart([b"", mdp.WORKER, mdp.DISCONNECT])
            del got

            # The waiting requests are served, one name after the other.
            sweeper = peer(b"sweeper")
            for i in range(2000):
                sweeper.send_multipart([b"", mdp.WORKER, mdp.READY, b"nobody-%d" % i])
                req = mdp.recv_within(sweeper, 5)
                while req is not None and req[2] == mdp.HEARTBEAT:
                    req = mdp.recv_within(sweeper, 5)
                self.assertIsNotNone(req, i)
                sweeper.send_multipart([b"", mdp.WORKER, mdp.REPLY, req[3], b"", b"done"])
                sweeper.send_multipart([b"", mdp.WORKER, mdp.DISCONNECT])
            for s in (names, asker, late, sweeper):
                s.close()
            time.sleep(1.5)
            settled = shell.rss_kib()
        finally:
            stop.set()
            prober.join(10)
            worker.close()
        self.assertEqual(shell.stop(), 0)

        print(f"\nshell resident memory: idle {idle} KiB, 3 x 40 MiB waiting {queued} KiB, "
              f"afterwards {settled} KiB; probes served {probes['served']}", file=sys.stderr)
        self.assertEqual(probes["missed"], 0, probes)
        self.assertGreater(probes["served"], 20)
        self.assertEqual(worker.disconnects, 0)
        self.assertNotIn("Broker: Deleting expired worker", shell.msgs())
        self.assertLess(shell.longest, 8192)
        # A sanitizer's allocator keeps freed memory in quarantine: the figures mean nothing there.
        if not SANITIZED:
            self.assertLess(queued, idle + 100 * 1024)
            self.assertLess(settled, idle + 16 * 1024)


class AgainstAPythonBroker(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.ctx = zmq.Context()
        self.broker = mdp.Broker(self.ctx)
        self.broker.start()
        self.env = dict(base_env(self.tmp.name), ZEROMQ_BROKER_PORT=self.broker.port,
                        ZEROMQ_HEARTBEAT_INTERVAL="200ms")

    def tearDown(self):
        self.broker.close()
        self.ctx.destroy(linger=0)
        self.tmp.cleanup()

    def test_our_worker_registers_acknowledges_and_delivers(self):
        p = subprocess.Popen([PROGRAMS["peer"], "worker", "our-svc"], env=self.env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.monotonic() + 10
            while not self.broker.readies and time.monotonic() < deadline:
                time.sleep(0.02)
            self.assertEqual(len(self.broker.readies), 1)
            identity, service = self.broker.readies[0]
            self.assertEqual(service, b"our-svc")
            self.assertRegex(identity.decode(), r"^our-svc_\d+$")

            client = mdp.Client(self.ctx, self.broker.address)
            got = client.request(b"our-svc", b"body-1", b"\x00two")
            self.assertEqual(got, (b"MDPC01", b"our-svc", [b"worker received the message"]))
            self.assertEqual(json.loads(p.stdout.readline()), ["body-1", "\x00two"])
            client.close()
        finally:
            p.stdin.close()
            self.assertEqual(p.wait(timeout=30), 0)
            p.stdout.close()
            p.stderr.close()

    def test_our_client_gets_the_reply_as_its_acknowledgement(self):
        worker = mdp.Worker(self.ctx, self.broker.address, b"py-svc", b"py-svc_w", lambda body: [b"ack", b"two"])
        worker.start()
        worker.ready.wait(5)
        r = subprocess.run([PROGRAMS["peer"], "client", "py-svc", "a", "b"], env=self.env, capture_output=True,
                           text=True, timeout=30)
        self.assertEqual(r.stdout.strip(), '["ack","two"]', r.stderr)
        self.assertEqual(worker.requests, [[b"a", b"b"]])
        # Nobody serves the service: no acknowledgement within the client's wait.
        env = dict(self.env, ZEROMQ_CLIENT_RECV_TIMEOUT="300ms")
        r = subprocess.run([PROGRAMS["peer"], "client", "nobody", "x"], env=env, capture_output=True,
                           text=True, timeout=30)
        self.assertEqual(r.stdout.strip(), "closed")
        worker.close()


SANITIZED = False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--shell", required=True)
    ap.add_argument("--peer", required=True)
    ap.add_argument("--berthwick", required=True)
    ap.add_argument("--sanitized", action="store_true", help="the programs are built with sanitizers")
    args, rest = ap.parse_known_args()
    global SANITIZED
    SANITIZED = args.sanitized
    PROGRAMS["shell"] = args.shell
    PROGRAMS["peer"] = args.peer
    PROGRAMS["berthwick"] = args.berthwick
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()

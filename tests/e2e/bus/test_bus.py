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


class Shell:
    """The shell started in a console; its log lines are read from standard output."""

    def __init__(self, env):
        self.p = subprocess.Popen([PROGRAMS["shell"]], env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True)
        self.lines = []
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            line = self.p.stdout.readline()
            if not line:
                break
            self.lines.append(json.loads(line))
            if self.lines[-1]["msg"] == "waiting for signal":
                return
        self.p.kill()
        raise AssertionError(f"shell did not start: {[l['msg'] for l in self.lines]}")

    def msgs(self):
        return [l["msg"] for l in self.lines]

    def endpoint(self):
        return next(l["endpoint"] for l in self.lines if l["msg"] == "Broker: is active at")

    def stop(self):
        self.p.send_signal(signal.SIGINT)
        out, _ = self.p.communicate(timeout=30)
        self.lines += [json.loads(l) for l in out.splitlines()]
        return self.p.returncode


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

    def test_a_broker_host_off_the_loopback_interface_fails_the_start(self):
        env = dict(self.env, ZEROMQ_BROKER_HOST="0.0.0.0")
        r = subprocess.run([PROGRAMS["shell"]], env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 1)
        msgs = [json.loads(l)["msg"] for l in r.stdout.splitlines()]
        failed = [m for m in msgs if m.startswith("failed to start application: ")]
        self.assertEqual(len(failed), 1, msgs)
        self.assertIn('the broker host "0.0.0.0" is not a loopback address', failed[0])
        self.assertFalse(os.path.exists(self.config))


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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--shell", required=True)
    ap.add_argument("--peer", required=True)
    args, rest = ap.parse_known_args()
    PROGRAMS["shell"] = args.shell
    PROGRAMS["peer"] = args.peer
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()

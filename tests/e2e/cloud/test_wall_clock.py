"""The shell's bus broker while the machine's wall clock is set: its heartbeats and worker expiries
run on the monotonic clock, so a step of the wall time (10 s forward, then 2 h back) neither
expires a healthy worker nor holds up the requests for it.

The shell runs under libfaketime (LD_PRELOAD, the shell only): its wall clock is the real one plus
the offset in a file that the test rewrites, read again at every call; its monotonic clock stays
the real one. The worker is a Python peer (tests/e2e/bus/mdp.py) on the real clock.

The worker beats every HEARTBEAT seconds, less than the broker's expiry span (INTERVAL x LIVENESS)
and more than two broker intervals; each step is taken right after the broker has taken one of its
heartbeats, so that two of the broker's heartbeat passes see the stepped wall time before the next
heartbeat comes: a broker that timed its expiries on the wall clock would drop the worker at the
forward step.

The simulator takes the port of the shell's built-in API host (18443)."""

import base64
import datetime
import os
import sys
import threading
import time

import zmq

import shellsim
from shellsim import wait_for

sys.path.insert(0, os.path.join(shellsim.HERE, "..", "bus"))
import mdp  # noqa: E402

TENANT = "tenant-clock-1"
AGENT = "agent-clock-1"
AGENT_SECRET = b"agent secret of the clock tests!"
VAULT_KEY = base64.b64encode(b"vault key of the clock tests!!").decode()  # 30 bytes
FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"
INTERVAL, LIVENESS = 1, 5  # the broker's heartbeat: an expiry span of 5 s
HEARTBEAT = 3  # seconds between the worker's heartbeats
# The offsets of the shell's wall clock from the real one, in libfaketime's words, and in seconds.
STEPS = (("+10", 10), ("-2h", -7200))
# The broker's lines of a worker it dropped, and of one it no longer knows.
LOST = ("Broker: Deleting expired worker", "Broker: Got HEARTBEAT from worker but worker is not found")


class NotedBeats:
    """A worker's socket that tells of each heartbeat it sends and of each one the broker sends it."""

    def __init__(self, sock, sent, received):
        self._sock, self._sent, self._received = sock, sent, received

    def send_multipart(self, frames, *args, **kwargs):
        self._sock.send_multipart(frames, *args, **kwargs)
        if frames[2:] == [mdp.HEARTBEAT]:
            self._sent()

    def recv_multipart(self, *args, **kwargs):
        msg = self._sock.recv_multipart(*args, **kwargs)
        if msg[1:] == [mdp.WORKER, mdp.HEARTBEAT]:
            self._received()
        return msg

    def __getattr__(self, name):
        return getattr(self._sock, name)


class Worker(mdp.Worker):
    """The Python worker; wait_beat() returns right after its next heartbeat, and broker_beats
    counts the broker's."""

    def __init__(self, ctx, address, service, identity):
        super().__init__(ctx, address, service, identity, lambda body: [b"served by " + identity, *body],
                         heartbeat_s=HEARTBEAT)
        self._beats = threading.Condition()
        self._count = 0
        self.broker_beats = 0

    def _connect(self):
        return NotedBeats(super()._connect(), self._beaten, self._broker_beat)

    def _beaten(self):
        with self._beats:
            self._count += 1
            self._beats.notify_all()

    def _broker_beat(self):
        self.broker_beats += 1

    def wait_beat(self):
        with self._beats:
            seen = self._count
            if not self._beats.wait_for(lambda: self._count > seen, HEARTBEAT + 5):
                raise AssertionError("no heartbeat from the worker")


class WallClock(shellsim.ShellAgainstTheCloud):
    TENANT, AGENT, AGENT_SECRET, VAULT_KEY = TENANT, AGENT, AGENT_SECRET, VAULT_KEY
    CLEARED = shellsim.ShellAgainstTheCloud.CLEARED + ("ZEROMQ_", "FAKETIME", "LD_PRELOAD", "NO_FAKE_STAT")

    def extra_env(self):
        self.offset_file = os.path.join(self.root, "faketime.rc")
        self.set_offset("+0")
        asan = [o for o in os.environ.get("ASAN_OPTIONS", "").split(":") if o]
        return {"LD_PRELOAD": FAKETIME, "FAKETIME_TIMESTAMP_FILE": self.offset_file, "FAKETIME_NO_CACHE": "1",
                "FAKETIME_DONT_FAKE_MONOTONIC": "1",
                # The sanitizer's runtime wants to come first; libfaketime comes before it here.
                "ASAN_OPTIONS": ":".join(asan + ["verify_asan_link_order=0"]),
                "ZEROMQ_HEARTBEAT_INTERVAL": "%ds" % INTERVAL, "ZEROMQ_HEARTBEAT_LIVENESS": str(LIVENESS)}

    def setUp(self):
        self.assertTrue(os.path.exists(FAKETIME), "libfaketime is installed (scripts/install-deps.sh)")
        super().setUp()
        self.zctx = zmq.Context()

    def tearDown(self):
        self.zctx.destroy(linger=0)
        super().tearDown()

    def set_offset(self, offset):
        """Rewrites the offset file whole: the shell never reads a half-written one."""
        with open(self.offset_file + ".new", "w") as f:
            f.write(offset + "\n")
        os.replace(self.offset_file + ".new", self.offset_file)

    def check_offset(self, probe, offset, seconds):
        """The shell's wall clock is `seconds` off the real one (to a second): a request for a
        service the broker has not seen makes it log a line, written between two real readings."""
        seen = len(self.entries())
        before = time.time()
        client = mdp.Client(self.zctx, self.address)
        try:
            client.sock.send_multipart([b"", mdp.CLIENT, probe.encode(), b"probe"])
            entry = wait_for(lambda: next((e for e in self.entries()[seen:]
                                           if e["msg"] == "Broker: Added a new service"), None),
                             10, "the broker's line of " + probe)
        finally:
            client.close()
        after = time.time()
        logged = datetime.datetime.fromisoformat(entry["time"].replace("Z", "+00:00")).timestamp()
        low, high = logged - after, logged - before
        print("wall clock at %s: the shell's %.2f..%.2f s off the real one" % (offset, low, high),
              file=sys.stderr, flush=True)
        self.assertTrue(low - 1 <= seconds <= high + 1,
                        "the shell's wall clock at %s: %.2f..%.2f s off the real one" % (offset, low, high))

    def beat_taken(self, worker):
        """Returns once the broker has taken the worker's next heartbeat (its debug line logged)."""
        seen = len(self.entries())
        worker.wait_beat()
        wait_for(lambda: any(e["msg"] == "Broker: Received HEARTBEAT message from WORKER"
                             and e.get("sender") == '"peer-clock"' for e in self.entries()[seen:]),
                 5, "the broker's line of the worker's heartbeat")

    def served(self, body):
        client = mdp.Client(self.zctx, self.address)
        try:
            got = client.request(b"clock-svc", body.encode())
        finally:
            client.close()
        self.assertIsNotNone(got, "no reply to %s" % body)
        return got[2]

    def test_a_stepped_wall_clock_keeps_the_healthy_worker(self):
        shell = self.start()
        self.address = next(e["endpoint"] for e in self.entries() if e["msg"] == "Broker: is active at")
        worker = Worker(self.zctx, self.address, b"clock-svc", b"peer-clock")
        worker.start()
        try:
            self.assertTrue(worker.ready.wait(5))
            self.assertEqual(self.served("before"), [b"served by peer-clock", b"before"])
            self.check_offset("probe-0", "+0", 0)

            for i, (offset, seconds) in enumerate(STEPS, 1):
                self.beat_taken(worker)
                self.set_offset(offset)
                beats = worker.broker_beats
                # The step reached the shell: the time of its log lines jumped by the offset.
                self.check_offset("probe-%d" % i, offset, seconds)
                # The worker's next beat comes HEARTBEAT s after the step: the broker's passes in
                # between saw the stepped wall time, and the broker kept beating to the worker.
                worker.wait_beat()
                wait_for(lambda: worker.broker_beats >= beats + 2, 5, "the broker's heartbeats after the step")
                self.assertEqual(self.served("after " + offset),
                                 [b"served by peer-clock", b"after " + offset.encode()])
                lost = [m for m in self.messages() if m in LOST]
                self.assertEqual(lost, [], "after the step to %s" % offset)
                self.assertEqual(worker.disconnects, 0, "the worker was never told to connect again")
        finally:
            worker.close()
        self.set_offset("+0")
        self.stop(shell)


if __name__ == "__main__":
    shellsim.main()

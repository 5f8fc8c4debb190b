"""berthwick while the shell, and with it the bus broker, is down for five minutes: its bus sends
(the module version polls among them) fail instead of waiting in the bus library for a broker that
is not there, so its descriptor count stays at its idle figure, and nothing it tried to send during
the outage reaches the cloud when the shell is back.

One scenario in three test programs (run as BusOutageDown, BusOutage and BusOutageBack, with the
same --state folder), so that the port of the shell's built-in API host (18443, the simulator's) is
taken only while the shell runs:
- BusOutageDown: the shell and berthwick against the simulator, berthwick's idle figure, the shell
  stopped; berthwick is left running under a keeper (a process of its own that ends it after
  KEEP seconds at the latest).
- BusOutage: berthwick alone for OUTAGE seconds, no simulator and no shell.
- BusOutageBack: the shell started again against a new simulator; berthwick stopped.

berthwick sends its HTTPS requests through a proxy address where nothing listens (a port the
keeper holds bound), so its recovery polls fail at once and every poll asks the cloud through the
bus; it never reaches the download hosts' port (18445) of the other tests."""

import base64
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

import shellsim
from shellsim import wait_for

TENANT = "tenant-outage-1"
AGENT = "agent-outage-1"
AGENT_SECRET = b"agent secret of the outage test!"
VAULT_KEY = base64.b64encode(b"vault key of the outage test!!").decode()  # 30 bytes
DOCUMENT = {"modules": [], "archType": "amd64", "osType": "windows", "tenantId": TENANT, "mvdType": "full"}
OUTAGE = 300  # seconds
KEEP = OUTAGE + 600  # seconds: the keeper ends berthwick then if BusOutageBack never came

# Starts berthwick (the command line after the limit and the status file) with HTTPS_PROXY on a
# port it holds bound without listening, prints "<berthwick's pid>", stops berthwick (SIGINT, then
# SIGKILL after 30 s) on SIGTERM or after the limit, and writes berthwick's status to the file.
KEEPER = r"""
import os, signal, socket, subprocess, sys
dead = socket.socket()
dead.bind(("127.0.0.1", 0))
env = dict(os.environ, HTTPS_PROXY="http://127.0.0.1:%d" % dead.getsockname()[1])
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
p = subprocess.Popen(sys.argv[3:], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL,
                     preexec_fn=lambda: signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM}))
print(p.pid, flush=True)
signal.sigtimedwait({signal.SIGTERM}, float(sys.argv[1]))
p.send_signal(signal.SIGINT)
try:
    status = p.wait(30)
except subprocess.TimeoutExpired:
    p.kill()
    status = p.wait()
with open(sys.argv[2], "w") as f:
    f.write(str(status))
"""


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def polls(root):
    return shellsim.berthwick_messages(root).count("polling for new mvd document")


def state_file():
    return os.path.join(shellsim.ARGS.state, "state.json")


def machine():
    return os.path.join(shellsim.ARGS.state, "machine")


def read_state():
    with open(state_file()) as f:
        return json.load(f)


def gone(pid):
    """The process has ended (a zombie counts: the keeper outlives the test program that started it,
    and nobody here may reap it)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def stop_keeper(keeper_pid):
    """Ends the keeper, and with it berthwick; returns berthwick's status, None when the keeper was
    gone already."""
    if gone(keeper_pid):
        return None
    os.kill(keeper_pid, signal.SIGTERM)
    try:
        os.waitpid(keeper_pid, 0)  # the keeper of this program's own BusOutageDown
    except ChildProcessError:
        wait_for(lambda: gone(keeper_pid), limit=60, what="the keeper's end")
    with open(os.path.join(shellsim.ARGS.state, "status")) as f:
        return int(f.read())


class Outage:
    """What the scenario's programs share: the identity, and the machine in the state folder."""
    TENANT, AGENT, AGENT_SECRET, VAULT_KEY = TENANT, AGENT, AGENT_SECRET, VAULT_KEY

    def machine_root(self):
        return machine()


class BusOutageDown(Outage, shellsim.BothAgainstTheCloud):
    def setUp(self):
        shutil.rmtree(shellsim.ARGS.state, ignore_errors=True)
        os.makedirs(machine())
        super().setUp()

    def test_berthwick_idle_then_the_shell_stopped(self):
        self.ctl("POST", "/module-versions", {"document": DOCUMENT})
        shell = self.start()
        wait_for(lambda: self.ctl("GET", "/ingress")["open"] > 0, limit=30, what="the cloud link open")
        keeper = subprocess.Popen([sys.executable, "-c", KEEPER, str(KEEP), os.path.join(shellsim.ARGS.state, "status"),
                                   shellsim.ARGS.berthwick],
                                  env=self.berthwick_env(MVD_POLLINGINTERVAL="1s"), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                  start_new_session=True)
        try:
            berthwick = int(keeper.stdout.readline())
            keeper.stdout.close()
            wait_for(lambda: self.berthwick_messages().count("updater received an mvd to handle") >= 3, limit=90,
                     what=lambda: "three documents in the lifecycle handler (berthwick: %s)" % self.berthwick_messages()[-5:])
            # The idle figure: the most seen over a few polls with the shell up.
            idle = 0
            for _ in range(10):
                idle = max(idle, descriptors(berthwick))
                time.sleep(0.3)
            self.stop(shell)
            with open(state_file(), "w") as f:
                json.dump({"keeper": keeper.pid, "berthwick": berthwick, "idle": idle,
                           "stopped_at": time.monotonic(), "polls": polls(self.root)}, f)
        except BaseException:
            stop_keeper(keeper.pid)
            raise


class BusOutage(unittest.TestCase):
    def test_berthwick_keeps_its_descriptors_while_the_shell_is_down(self):
        st = read_state()
        berthwick = st["berthwick"]
        # A full OUTAGE from here: the shell has been down at least that long.
        begun = time.monotonic()
        most = 0
        while time.monotonic() - begun < OUTAGE:
            self.assertFalse(gone(berthwick), "berthwick ended during the outage")
            most = max(most, descriptors(berthwick))
            time.sleep(0.5)
        tried = polls(machine()) - st["polls"]
        down = time.monotonic() - st["stopped_at"]
        print("descriptors: idle %d, peak %d over %d s, %d polls" % (st["idle"], most, down, tried),
              file=sys.stderr, flush=True)
        self.assertGreaterEqual(tried, OUTAGE // 30, "berthwick kept polling during the outage")
        self.assertLessEqual(most, st["idle"] + 3, "descriptors: %d idle, at most %d while the shell was down "
                                                   "after %d polls" % (st["idle"], most, tried))


class BusOutageBack(Outage, shellsim.BothAgainstTheCloud):
    def setUp(self):
        if not os.path.exists(state_file()):
            self.skipTest("BusOutageDown left no berthwick running")
        super().setUp()

    def tearDown(self):
        st = read_state()
        try:
            super().tearDown()
        finally:
            stop_keeper(st["keeper"])
            shutil.rmtree(shellsim.ARGS.state, ignore_errors=True)

    def test_the_outage_requests_are_not_delivered_late(self):
        st = read_state()
        self.assertFalse(gone(st["berthwick"]), "berthwick still running")
        self.ctl("POST", "/module-versions", {"document": DOCUMENT})
        # Back up: the requests of the outage are not delivered late; only new polls arrive, at the
        # pace of the polling interval.
        shell = self.start()
        wait_for(lambda: self.ctl("GET", "/ingress")["open"] > 0, limit=30, what="the cloud link open again")
        back_at = time.monotonic()
        wait_for(lambda: self.ctl("GET", "/module-versions")["requests"], limit=60,
                 what="a poll through the restarted shell")
        time.sleep(3)
        arrived = len(self.ctl("GET", "/module-versions")["requests"])
        self.assertLessEqual(arrived, time.monotonic() - back_at + 3, "no burst of stale requests")
        self.assertEqual(stop_keeper(st["keeper"]), 0, "berthwick ended cleanly")
        self.stop(shell)


if __name__ == "__main__":
    shellsim.main()

"""berthwick while the shell, and with it the bus broker, is down: its bus sends (the module
version polls among them) fail instead of waiting in the bus library for a broker that is not
there, so its descriptor count stays at its idle figure, and nothing it tried to send during the
outage reaches the cloud when the shell is back.

The simulator takes the shell's built-in API port (18443); berthwick's recovery host (18445) is
left without a server, so every poll asks the cloud through the bus."""

import base64
import os
import signal
import time

import shellsim
from shellsim import wait_for

TENANT = "tenant-outage-1"
AGENT = "agent-outage-1"
AGENT_SECRET = b"agent secret of the outage test!"
VAULT_KEY = base64.b64encode(b"vault key of the outage test!!").decode()  # 30 bytes
DOCUMENT = {"modules": [], "archType": "amd64", "osType": "windows", "tenantId": TENANT, "mvdType": "full"}
OUTAGE = 45  # seconds; a poll every second tries the bus about a dozen times in that span


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class BusOutage(shellsim.BothAgainstTheCloud):
    TENANT, AGENT, AGENT_SECRET, VAULT_KEY = TENANT, AGENT, AGENT_SECRET, VAULT_KEY

    def test_berthwick_keeps_its_descriptors_while_the_shell_is_down(self):
        self.ctl("POST", "/module-versions", {"document": DOCUMENT})
        shell = self.start()
        wait_for(lambda: self.ctl("GET", "/ingress")["open"] > 0, limit=30, what="the cloud link open")
        berthwick = self.start_berthwick(MVD_POLLINGINTERVAL="1s")
        try:
            wait_for(lambda: self.berthwick_messages().count("updater received an mvd to handle") >= 3, limit=90,
                     what="three documents in the lifecycle handler (berthwick: %s)" % self.berthwick_messages()[-5:])
            # The idle figure: the most seen over a few polls with the shell up.
            idle = 0
            for _ in range(10):
                idle = max(idle, descriptors(berthwick.pid))
                time.sleep(0.3)

            self.stop(shell)
            stopped_at = time.monotonic()
            polls_before = self.berthwick_messages().count("polling for new mvd document")
            most = 0
            while time.monotonic() - stopped_at < OUTAGE:
                most = max(most, descriptors(berthwick.pid))
                time.sleep(0.5)
            polls = self.berthwick_messages().count("polling for new mvd document") - polls_before
            self.assertGreaterEqual(polls, 5, "berthwick kept polling during the outage")
            self.assertLessEqual(most, idle + 3, "descriptors: %d idle, at most %d while the shell was down after %d "
                                                 "polls" % (idle, most, polls))

            # Back up: the requests of the outage are not delivered late; only new polls arrive,
            # at the pace of the polling interval.
            requests_before = len(self.ctl("GET", "/module-versions")["requests"])
            shell = self.start()
            wait_for(lambda: self.ctl("GET", "/ingress")["open"] > 0, limit=30, what="the cloud link open again")
            back_at = time.monotonic()
            wait_for(lambda: len(self.ctl("GET", "/module-versions")["requests"]) > requests_before, limit=60,
                     what="a poll through the restarted shell")
            time.sleep(3)
            arrived = len(self.ctl("GET", "/module-versions")["requests"]) - requests_before
            self.assertLessEqual(arrived, time.monotonic() - back_at + 3, "no burst of stale requests")
        finally:
            berthwick.send_signal(signal.SIGINT)
            berthwick.wait(30)
        self.stop(shell)


if __name__ == "__main__":
    shellsim.main()

"""Both programs really started against the cloud simulator: berthwick's poll for the module
version document travels over the bus to the shell's relay, over the cloud link to the simulator,
and the simulator's document comes back the same way into berthwick's lifecycle handler.

The simulator takes the shell's built-in API port (18443); berthwick's recovery host (18445) is
left without a server, so its recovery poll finds nothing and the cloud is asked."""

import base64
import os
import signal
import time

import shellsim
from shellsim import wait_for

TENANT = "tenant-agent-1"
AGENT = "agent-agent-1"
AGENT_SECRET = b"agent secret of the agent tests!"
VAULT_KEY = base64.b64encode(b"vault key of the agent tests!!").decode()  # 30 bytes
DOCUMENT = {"modules": [], "archType": "amd64", "osType": "windows", "tenantId": TENANT, "mvdType": "full"}


class Agent(shellsim.BothAgainstTheCloud):
    TENANT, AGENT, AGENT_SECRET, VAULT_KEY = TENANT, AGENT, AGENT_SECRET, VAULT_KEY

    def test_the_cloud_document_reaches_the_lifecycle_handler_through_the_shell(self):
        self.ctl("POST", "/module-versions", {"document": DOCUMENT})
        shell = self.start()
        wait_for(lambda: self.ctl("GET", "/ingress")["open"] > 0,
                 limit=30, what="the cloud link open")
        berthwick = self.start_berthwick()
        try:
            wait_for(lambda: "updater received an mvd to handle" in self.berthwick_messages(), limit=60,
                     what=lambda: "the document in the lifecycle handler (berthwick: %s)" % self.berthwick_messages()[-5:])
        finally:
            berthwick.send_signal(signal.SIGINT)
            berthwick.wait(30)
        requests = self.ctl("GET", "/module-versions")["requests"]
        self.assertEqual(requests[0]["name"], "corvel.endpointCommandHandlers.moduleVersions.get")
        self.assertEqual(requests[0]["body"]["osType"], "windows")
        self.assertIn("polling for new mvd document", self.berthwick_messages())
        self.stop(shell)

    def test_no_document_and_a_document_without_tenant_are_answered_without_retries(self):
        shell = self.start()
        wait_for(lambda: self.ctl("GET", "/ingress")["open"] > 0, limit=30, what="the cloud link open")
        for held, line in ((None, "No mvd found"),
                           (dict(DOCUMENT, tenantId=""), "Missing required field in mvd document received.")):
            self.ctl("POST", "/module-versions", {"document": held})
            before = len(self.ctl("GET", "/module-versions")["requests"])
            berthwick = self.start_berthwick()
            try:
                wait_for(lambda: line in self.berthwick_messages(), limit=60,
                         what=lambda: "%r (%s)" % (line, self.berthwick_state(berthwick)))
                time.sleep(1)
            finally:
                berthwick.send_signal(signal.SIGINT)
                berthwick.wait(30)
            self.assertEqual(len(self.ctl("GET", "/module-versions")["requests"]) - before, 1, "one attempt")
            self.assertNotIn("updater received an mvd to handle", self.berthwick_messages())
            os.remove(os.path.join(self.root, "ProgramData", "Corvel", "logs", "BerthwickService", "berthwick.log"))
        self.stop(shell)


if __name__ == "__main__":
    shellsim.main()

"""Module writes through the real shell's collection relay to the cloud simulator over the cloud
link, the cloud answering each: modules keep 1, 8 and 32 writes in flight (a write is in flight
until the relay's worker acknowledges it), and the writes that reached the simulator are counted
once the run has settled. Beside it, in the same run: the same clients and frames to a module
worker of the same broker (the bus alone). Prints writes per second, the fraction that reached the
simulator (aim: all) and the shell's CPU time per write.

  ip netns exec <ns> /usr/bin/python3 bench/relay/relay_shell_bench.py --shell build/cmd/shell/shell --bin build/bin
"""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import shellbench  # noqa: E402

COUNT = int(os.environ.get("RELAY_BENCH_COUNT", "2000"))


class RelayThroughTheShell(shellbench.Harness):
    def test_relay(self):
        p = self.start(AGENTINFO_ENABLED="false", LOGGING_PRODUCTION="true")
        self.worker("bench-sink")
        doc = b"d" * 256
        for n in (1, 8, 32):
            coll = b"bench-%d" % n
            cpu0 = shellbench.cpu_seconds(p.pid)
            lat, elapsed = shellbench.run_clients(self.zctx, self.address, n, COUNT,
                                                  lambda i: [b"agent-shell-collections", coll, doc])
            counts = []
            shellbench.wait_for(lambda: counts.append(len(self.cloud_requests("COLLECTION_WRITE_REQUEST",
                                                                              coll.decode()))) or
                                (len(counts) > 10 and counts[-1] == counts[-10]), 120, "the writes to settle")
            relay_cpu = shellbench.cpu_seconds(p.pid) - cpu0
            shellbench.line("relay", n, COUNT, lat, elapsed, relay_cpu)
            print("relay  in flight %2d: %d of %d writes reached the simulator (%.3f)"
                  % (n, counts[-1], COUNT, counts[-1] / COUNT), flush=True)
            cpu0 = shellbench.cpu_seconds(p.pid)
            lat, elapsed = shellbench.run_clients(self.zctx, self.address, n, COUNT,
                                                  lambda i: [b"bench-sink", coll, doc])
            shellbench.line("bus", n, COUNT, lat, elapsed, shellbench.cpu_seconds(p.pid) - cpu0)
            time.sleep(0.5)
        self.stop(p)


if __name__ == "__main__":
    shellbench.shellsim.main()

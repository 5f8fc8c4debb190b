"""The end-to-end road through the real shell: the cloud simulator sends JSON requests over the
cloud link, the shell's router forwards each payload over the bus to a module worker, and the
worker's acknowledgement goes back to the cloud as a JSON response; timed from the cloud's send to
the response, with 1, 8 and 32 requests in flight. Beside it, in the same run and through the same
broker (the shell's) to the same worker: persistent bus clients doing the same round trip. It
prints requests per second, median and 99th-percentile latency, how many were answered, the
shell's CPU time per request on each road and their ratio.

  ip netns exec <ns> /usr/bin/python3 bench/road/road_bench.py --shell build/cmd/shell/shell --bin build/bin [N]
"""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import shellbench  # noqa: E402

COUNT = int(os.environ.get("ROAD_BENCH_COUNT", "2000"))


class Road(shellbench.Harness):
    def test_road(self):
        p = self.start(AGENTINFO_ENABLED="false", ZEROMQ_CLIENT_RECV_TIMEOUT="5s", LOGGING_PRODUCTION="true")
        self.worker("bench-svc")
        body = json.dumps({"serviceName": "bench-svc", "payload": {"bench": "x" * 64}})
        payload = json.dumps({"bench": "x" * 64}).encode()
        lost32 = None
        for n in (1, 8, 32):
            cpu0 = shellbench.cpu_seconds(p.pid)
            r = self.ctl("POST", "/ingress/load", {"body": body, "count": COUNT, "in_flight": n, "timeout": 10})
            road_cpu = shellbench.cpu_seconds(p.pid) - cpu0
            shellbench.line("road", n, COUNT, r["latencies"], r["elapsed"], road_cpu)
            if n == 32:
                lost32 = r["lost"]
            cpu0 = shellbench.cpu_seconds(p.pid)
            lat, elapsed = shellbench.run_clients(self.zctx, self.address, n, COUNT,
                                                  lambda i: [b"bench-svc", payload])
            bus_cpu = shellbench.cpu_seconds(p.pid) - cpu0
            shellbench.line("bus", n, COUNT, lat, elapsed, bus_cpu)
            print("ratio shell CPU per request road / bus, %2d in flight: %.2f (aim <= 3)"
                  % (n, road_cpu / bus_cpu if bus_cpu else float("inf")), flush=True)
        print("lost with 32 in flight: %d (aim 0)" % lost32, flush=True)
        self.stop(p)


if __name__ == "__main__":
    shellbench.shellsim.main()

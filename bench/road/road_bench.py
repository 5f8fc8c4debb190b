"""The end-to-end road through the real shell: the cloud simulator sends JSON requests over the
cloud link, the shell's router forwards each payload over the bus to a module worker, and the
worker's acknowledgement goes back to the cloud as a JSON response; timed from the cloud's send to
the response, with 1, 8 and 32 requests in flight. Beside it, in the same run and through the same
broker (the shell's) to the same worker: persistent bus clients doing the same round trip. It
prints requests per second, median and 99th-percentile latency, how many were answered, the
shell's CPU time per request on each road and their ratio. Then the bursts: 5,000 requests in one
frame, and 20,000 each in a frame of its own sent back to back, none waiting for an answer; it
prints how many were acknowledged to the cloud, how long after the first send the last one came,
the refusals the shell logged, its threads and resident memory before and after, and beside it the
same number of requests through the same broker to the same worker from persistent bus clients
keeping as many in flight as the shell's pooled clients keep for one service, and the ratio of the
times.

  ip netns exec <ns> /usr/bin/python3 bench/road/road_bench.py --shell build/cmd/shell/shell --bin build/bin [N]
"""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import shellbench  # noqa: E402

COUNT = int(os.environ.get("ROAD_BENCH_COUNT", "2000"))
# (requests, requests per frame) of the bursts.
BURSTS = ((5000, 5000), (20000, 1))
# The shell's pooled clients keep at most this many requests to one service in flight.
POOL_IN_FLIGHT = 64


def refused(messages):
    """The requests the shell's log says it refused to forward so far."""
    lines = [m for m in messages if m.startswith("refused to forward")]
    return int(lines[-1].split("; ")[-1].split()[0]) if lines else 0


def threads_and_rss(pid):
    return shellbench.test_relay.threads_and_descriptors(pid)[0], shellbench.test_relay.memory_kib(pid, "VmRSS")


class Road(shellbench.Harness):
    CTL_TIMEOUT = 600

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
            print("ratio shell CPU per request road / bus, %2d in flight: %.2f (aim <= 2)"
                  % (n, road_cpu / bus_cpu if bus_cpu else float("inf")), flush=True)
        print("lost with 32 in flight: %d (aim 0)" % lost32, flush=True)
        for count, per_frame in BURSTS:
            what = "in one frame" if per_frame == count else "back to back"
            # The bus first, so that what a burst leaves behind (requests still on their way to the
            # worker) does not slow it.
            lat, elapsed = shellbench.run_clients(self.zctx, self.address, POOL_IN_FLIGHT, count,
                                                  lambda i: [b"bench-svc", payload])
            threads0, rss0 = threads_and_rss(p.pid)
            refused0 = refused(self.messages())
            r = self.ctl("POST", "/ingress/load", {"body": body, "count": count, "in_flight": count,
                                                   "per_frame": per_frame, "timeout": 20})
            threads1, rss1 = threads_and_rss(p.pid)
            acked = len(r["latencies"])
            print("burst  %5d %s: %d acknowledged to the cloud (fraction %.3f, aim 1.000) in %.2f s, %d refused; "
                  "shell threads %d -> %d, RSS %d -> %d KiB"
                  % (count, what, acked, acked / count, r["last_answer"], refused(self.messages()) - refused0,
                     threads0, threads1, rss0, rss1), flush=True)
            print("bus    %5d, %d in flight: %d replied (fraction %.3f) in %.2f s"
                  % (count, POOL_IN_FLIGHT, len(lat), len(lat) / count, elapsed), flush=True)
            print("ratio burst / bus time, %5d %s: %.2f" % (count, what, r["last_answer"] / elapsed), flush=True)
        self.stop(p)


if __name__ == "__main__":
    shellbench.shellsim.main()

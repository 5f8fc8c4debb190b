"""What the benchmarks that run the real shell against the cloud simulator share: the end-to-end
harness of tests/e2e/cloud (the simulator, an enrolled shell, modules played on its bus), the
shell's CPU time, persistent module clients keeping a number of requests in flight, and the
printed figures."""

import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e", "cloud"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e", "bus"))

import zmq  # noqa: E402

import mdp  # noqa: E402,F401
import shellsim  # noqa: E402,F401
from shellsim import wait_for  # noqa: E402,F401
import test_relay  # noqa: E402



class Harness(test_relay.Relay):
    """The relay tests' fixture without their tests."""


for _name in [n for n in dir(test_relay.Relay) if n.startswith("test_")]:
    setattr(Harness, _name, None)


def cpu_seconds(pid):
    """User and system CPU time of a process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def percentile(values, q):
    if not values:
        return float("nan")
    s = sorted(values)
    return s[min(len(s) - 1, int(q * len(s)))]


def run_clients(ctx, address, in_flight, total, frames_of, timeout_s=30):
    """`in_flight` persistent DEALER clients of the bus, each sending its next request when the
    reply to its last one came, `total` requests in all (frames_of(i): the frames after the
    MDPC01 header). Returns (latencies of the replied ones, seconds of the whole run)."""
    socks, poller = [], zmq.Poller()
    for _ in range(in_flight):
        s = ctx.socket(zmq.DEALER)
        s.linger = 0
        s.connect(address)
        poller.register(s, zmq.POLLIN)
        socks.append(s)
    sent_at, latencies, nxt = {}, [], [0]

    def send(sock):
        if nxt[0] < total:
            sock.send_multipart([b"", mdp.CLIENT] + frames_of(nxt[0]))
            sent_at[sock] = time.perf_counter()
            nxt[0] += 1
    started = time.perf_counter()
    for s in socks:
        send(s)
    deadline = time.time() + timeout_s
    while len(latencies) < total and time.time() < deadline:
        for s, _ in poller.poll(1000):
            s.recv_multipart()
            latencies.append(time.perf_counter() - sent_at[s])
            send(s)
    elapsed = time.perf_counter() - started
    for s in socks:
        s.close()
    return latencies, elapsed


def line(name, in_flight, count, latencies, elapsed, cpu):
    print("%-6s in flight %2d: %7.0f req/s  median %6.2f ms  p99 %6.2f ms  answered %d of %d  shell CPU %.3f ms/req"
          % (name, in_flight, len(latencies) / elapsed, percentile(latencies, 0.5) * 1e3,
             percentile(latencies, 0.99) * 1e3, len(latencies), count, cpu / max(count, 1) * 1e3), flush=True)

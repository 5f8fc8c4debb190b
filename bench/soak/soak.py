"""A bounded soak of both programs as emulated services against the cloud simulator, through the
run command (scripts/run.sh on a built tree): while it runs, the ingress drops the link, sends
canary pings and cloud requests, and the module version document alternates between Sondrel
installed and uninstalled (berthwick is asked to poll often); every interval it prints each
program's resident memory, threads, descriptors and CPU time, and at the end one line per program
saying whether they stayed flat. Before the soak, once the module is installed and the run has
settled, both programs are left idle (the shell linked) for a measuring window, and it prints
each one's CPU use as a percentage of one core and its wake-ups per second (voluntary context
switches of all its threads), the shell's beside berthwick's.

  /usr/bin/python3 bench/soak/soak.py [--build DIR] [--minutes N] [--interval S] [--settle M] [--window S]

SOAK_MINUTES sets the length too (default 30 minutes; 0: the idle figures alone). Run it in a
network namespace of its own when other runs may hold the simulator's ports."""

import argparse
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PROGRAMS = (("shell", "Corvel Wayfield"), ("berthwick", "Corvel Berthwick Service"))
TICK = os.sysconf("SC_CLK_TCK")


def ctl(control, method, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(control + path, data=data, method=method, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.loads(r.read() or b"null")


def pid_of(data, service):
    try:
        with open(os.path.join(data, "platform", "services", service, "status.json")) as f:
            s = json.load(f)
        return s["pid"] if s.get("state") == "RUNNING" else None
    except (OSError, ValueError, KeyError):
        return None


def sample(pid):
    """(resident KiB, threads, descriptors, CPU seconds) of a process, or None when it is gone."""
    try:
        fields = {}
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                k, _, v = line.partition(":")
                fields[k] = v.split()
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read().rsplit(")", 1)[1].split()
        fds = len(os.listdir("/proc/%d/fd" % pid))
        return int(fields["VmRSS"][0]), int(fields["Threads"][0]), fds, (int(stat[11]) + int(stat[12])) / TICK
    except (OSError, KeyError, IndexError, ValueError):
        return None


def idle_counters(pid):
    """(CPU seconds, voluntary context switches of all threads) of a process, or None when it is
    gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read().rsplit(")", 1)[1].split()
        switches = 0
        for tid in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                    switches += next(int(line.split()[1]) for line in f if line.startswith("voluntary_ctxt_switches:"))
            except (OSError, StopIteration):  # a thread that ended meanwhile
                pass
        return (int(stat[11]) + int(stat[12])) / TICK, switches
    except (OSError, IndexError, ValueError):
        return None


def memory_by_mapping(pid):
    """A process's resident and proportional memory (KiB) by what is mapped: each shared library
    and the program's own file by name, anonymous memory (heap, thread stacks, arenas) as one;
    None when it is gone."""
    groups = {}
    name = None
    try:
        with open("/proc/%d/smaps" % pid) as f:
            for line in f:
                head = line.split()
                if not head:
                    continue
                if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                    path = head[5] if len(head) > 5 else ""
                    name = os.path.basename(path) if path.startswith("/") else "anonymous (heap, stacks)"
                elif head[0] in ("Rss:", "Pss:") and name is not None:
                    rss, pss = groups.get(name, (0, 0))
                    groups[name] = (rss + int(head[1]), pss) if head[0] == "Rss:" else (rss, pss + int(head[1]))
    except (OSError, ValueError):
        return None
    return groups


def print_memory(name, pid):
    groups = memory_by_mapping(pid) if pid else None
    if not groups:
        return
    rss, pss = sum(g[0] for g in groups.values()), sum(g[1] for g in groups.values())
    print("idle  %-9s RSS %6d KiB, PSS %6d KiB; by mapping (RSS/PSS KiB):" % (name, rss, pss), flush=True)
    for what, (r, p) in sorted(groups.items(), key=lambda kv: -kv[1][0])[:12]:
        print("idle  %-9s   %-28s %6d %6d" % ("", what[:28], r, p), flush=True)


def open_links(control):
    """The ids of the ingress connections open now, and how many were ever opened."""
    report = ctl(control, "GET", "/ingress")
    return {c["id"] for c in report["connections"] if c["open"]}, len(report["connections"])


def idle(control, data, window):
    """Each program's CPU use (percent of one core) and wake-ups per second over `window` seconds
    of doing nothing, and whether the shell stayed linked on one connection throughout."""
    links0, opened0 = open_links(control)
    pids = {name: pid_of(data, service) for name, service in PROGRAMS}
    before = {name: idle_counters(pid) for name, pid in pids.items() if pid}
    begun = time.monotonic()
    time.sleep(window)
    seconds = time.monotonic() - begun
    figures = {}
    for name, service in PROGRAMS:
        # The same process at both ends of the window.
        now = idle_counters(pids[name]) if pids[name] and pid_of(data, service) == pids[name] else None
        if before.get(name) and now:
            figures[name] = ((now[0] - before[name][0]) / seconds * 100, (now[1] - before[name][1]) / seconds)
    links1, opened1 = open_links(control)
    return figures, bool(links0 & links1) and opened0 == opened1


def flat(series):
    """Whether a program stayed flat: the resident memory of the last third within 10 % (and
    2 MiB) of the first third's largest, threads and descriptors at most 2 above it."""
    if len(series) < 3:
        return False, "too few samples"
    third = max(1, len(series) // 3)
    first, last = series[:third], series[-third:]
    rss0, rss1 = max(s[0] for s in first), max(s[0] for s in last)
    thr0, thr1 = max(s[1] for s in first), max(s[1] for s in last)
    fd0, fd1 = max(s[2] for s in first), max(s[2] for s in last)
    ok = rss1 <= max(rss0 * 1.10, rss0 + 2048) and thr1 <= thr0 + 2 and fd1 <= fd0 + 2
    return ok, "RSS %d -> %d KiB, threads %d -> %d, descriptors %d -> %d" % (rss0, rss1, thr0, thr1, fd0, fd1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(TOP, "build"))
    ap.add_argument("--minutes", type=float, default=float(os.environ.get("SOAK_MINUTES", "30")))
    ap.add_argument("--interval", type=float, default=30)
    ap.add_argument("--settle", type=float, default=5, help="minutes from the start before the idle window")
    ap.add_argument("--window", type=float, default=60, help="seconds of the idle window")
    args = ap.parse_args()

    started = time.monotonic()
    with tempfile.TemporaryDirectory() as data:
        env = {k: v for k, v in os.environ.items() if not k.startswith(("PLATFORM_", "KESTLE_", "MVD_"))}
        env.pop("ProgramData", None)
        env.update(AGENT_RUN_DATA=data, AGENT_RUN_BUILD=os.path.abspath(args.build), AGENT_RUN_NO_BUILD="1",
                   AGENT_RUN_BERTHWICK_ENV="MVD_POLLINGINTERVAL=%ds" % max(10, int(args.interval)))
        run = subprocess.Popen(["bash", os.path.join(TOP, "scripts", "run.sh")], env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True)
        try:
            for line in run.stdout:
                print("run: " + line.rstrip(), flush=True)
                if line.startswith("module state patches reached the cloud"):
                    break
            else:
                sys.exit("the run ended before the module was installed")
            with open(os.path.join(data, "cloud", "ready")) as f:
                control = "http://127.0.0.1:%d" % json.load(f)["control_port"]
            held = ctl(control, "GET", "/module-versions")["answer"]["document"]
            without = dict(held, modules=[m for m in held["modules"] if m["name"] != "Sondrel"])
            time.sleep(max(0.0, started + args.settle * 60 - time.monotonic()))
            figures, linked = idle(control, data, args.window)
            print("idle %.1f minutes after the start, for %.0f s, a module installed; the shell linked throughout: %s"
                  % ((time.monotonic() - started) / 60, args.window, "yes" if linked else "NO"), flush=True)
            for name, _ in PROGRAMS:
                if name in figures:
                    print("idle  %-9s CPU %6.3f %% of a core, %7.1f wake-ups/s" % (name, *figures[name]), flush=True)
                else:
                    print("idle  %-9s not running throughout" % name, flush=True)
            for name, service in PROGRAMS:
                print_memory(name, pid_of(data, service))
            if len(figures) == len(PROGRAMS):
                (cpu, wakes), (cpu0, wakes0) = figures["shell"], figures["berthwick"]
                print("idle  ratio shell / berthwick: CPU %.2f, wake-ups %.2f (aim: the shell under 0.5 %% of a core)"
                      % (cpu / cpu0 if cpu0 else float("inf"), wakes / wakes0 if wakes0 else float("inf")), flush=True)
            series = {name: [] for name, _ in PROGRAMS}
            end = time.monotonic() + args.minutes * 60
            n = 0
            if args.minutes > 0:
                print("%8s  %-9s %10s %7s %5s %8s" % ("seconds", "program", "RSS KiB", "threads", "fds", "CPU s"))
            begun = time.monotonic()
            while time.monotonic() < end:
                # The roads, once per interval: a cloud request to a module worker that is not there
                # (answered by the shell), canary pings, a link drop every other interval, the
                # module uninstalled and installed again in turn.
                try:
                    ctl(control, "POST", "/ingress/canary", {"sequences": [n, n + 1]})
                    ctl(control, "POST", "/ingress/json", {"body": json.dumps(
                        {"serviceName": "agent-soak-worker", "messageType": "request", "payload": "ping %d" % n})})
                    if n % 2 == 1:
                        ctl(control, "POST", "/ingress/drop", {"mode": "abrupt"})
                    ctl(control, "POST", "/module-versions", {"document": without if n % 4 == 2 else held})
                except OSError as e:
                    print("drive: %s" % e, flush=True)
                time.sleep(args.interval)
                n += 1
                for name, service in PROGRAMS:
                    pid = pid_of(data, service)
                    s = sample(pid) if pid else None
                    if s:
                        series[name].append(s)
                        print("%8.0f  %-9s %10d %7d %5d %8.1f" % (time.monotonic() - begun, name, *s), flush=True)
                    else:
                        print("%8.0f  %-9s not running" % (time.monotonic() - begun, name), flush=True)
            verdicts = []
            for name, _ in PROGRAMS:
                ok, text = flat(series[name])
                verdicts.append("%s %s (%s)" % (name, "flat" if ok else "NOT flat", text))
            if args.minutes > 0:
                print("after %.1f minutes: %s" % (args.minutes, "; ".join(verdicts)), flush=True)
        finally:
            if run.poll() is None:
                # SIGTERM, not SIGINT: a program started in the background may have SIGINT ignored.
                os.killpg(run.pid, signal.SIGTERM)
                try:
                    run.wait(60)
                except subprocess.TimeoutExpired:
                    os.killpg(run.pid, signal.SIGKILL)
                    run.wait(10)
            # Whatever still runs on the emulated machine (a run that could not stop it) ends here.
            sc_env = dict(os.environ, PLATFORM_ROOT=os.path.join(data, "platform"))
            sc = os.path.join(os.path.abspath(args.build), "bin", "platform-sc")
            listed = subprocess.run([sc, "list"], env=sc_env, capture_output=True, text=True, timeout=30).stdout
            for line in listed.splitlines():
                name, _, state = line.partition("\t")
                if state != "STOPPED":
                    subprocess.run([sc, "stop", name, "--wait", "30"], env=sc_env, capture_output=True, timeout=60)


if __name__ == "__main__":
    main()

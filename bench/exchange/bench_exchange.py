#!/usr/bin/env python3
"""Request queue benchmark against devhost (one JSON line per figure, see bench/CMakeLists.txt).

- The physical floor, measured in the same run the standard way by
  exchange_floor (two renames, two inotify wakes, a read and an unlink:
  5,000 round trips, median), beside ../shared/floor.c's own figure when
  that file is there (SARNET_FLOOR_C names another), and the bridge's
  request->reply median through the queue from a direct client as lean as
  the floor's (exchange_floor --queue: C++, woken by inotify, 5,000 pings),
  as a ratio to the floor; the same from a Python client is shown beside.
  All are back-to-back trips, so all meet a warm machine; the three take
  turns three times with devhost running, and each figure is the median of
  its three medians (one run each differed by 20 % on a loaded machine).
- Where a ping's time goes: one more run of the lean client against a
  devhost of its own whose bridge keeps the moments of each queued run
  (SARNET_BRIDGE_TRACE), joined with the client's own (SARNET_TRIPS_FILE),
  all on the one monotonic clock: the median of each step.
- Fairness: two MCP servers (through the SDK's client) and one Python client,
  each as fast as it can for 60 s (SARNET_BENCH_FAIR_S): each one's share of
  the calls and its p99 / p50.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE = Path(os.environ.get("SARNET_SOURCE_DIR", HERE.parents[1]))
os.environ.setdefault("SARNET_BUILD", str(SOURCE / "build"))
sys.path.insert(0, str(SOURCE / "tests" / "system"))
sys.path.insert(0, str(SOURCE / "bench" / "bridge"))
sys.path.insert(0, str(SOURCE / "agent"))
from conftest import Host  # noqa: E402  (devhost on a private Xvfb)
from bench_bridge import Renames, figure, percentile  # noqa: E402
import sarnet_request  # noqa: E402

TRIPS = 5000
ROUNDS = 3
FAIR_SECONDS = float(os.environ.get("SARNET_BENCH_FAIR_S", "60"))


def floor(program, tmp):
    folder = Path(tmp) / "floor"
    folder.mkdir(exist_ok=True)
    done = subprocess.run([program, str(folder), str(TRIPS)], capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


def build_reference(tmp):
    """floor.c built here; None without the file or a compiler."""
    source = Path(os.environ.get("SARNET_FLOOR_C") or SOURCE.parent / "shared" / "floor.c")
    if not source.is_file():
        return None
    program = Path(tmp) / "floor_c"
    try:
        subprocess.run(["gcc", "-O2", "-pthread", str(source), "-o", str(program)], check=True, capture_output=True)
    except (OSError, subprocess.CalledProcessError):
        return None
    return program


def reference_floor(program, tmp):
    """floor.c's own median in microseconds."""
    folder = Path(tmp) / "floor_c_dir"
    folder.mkdir(exist_ok=True)
    done = subprocess.run([str(program), str(folder), str(TRIPS)], capture_output=True, text=True, check=True)
    # "... p50 0.106 ms p90 ..."
    return float(done.stdout.split(" p50 ")[1].split()[0]) * 1000


def lean_queue_trips(program, host):
    """Back-to-back pings into queue/ from exchange_floor's client; this process is their writer."""
    writer = json.dumps(sarnet_request._writer())
    done = subprocess.run([program, str(host.comm / "queue"), str(TRIPS), "--queue", writer],
                          capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


# The steps of a traced trip, between the moments the client and the bridge keep.
STEPS = (
    ("client write -> the worker's cycle starts (rename, inotify wake)", "start", "woken"),
    ("the worker's cycle -> the run queued to the main thread (folder checks, listing)", "woken", "posted"),
    ("queued -> the main thread starts the run (its wake, Qt's event loop)", "posted", "started"),
    ("the main thread's start -> taken (rename, read, the writer's check)", "started", "taken"),
    ("taken -> the Python run done (snippet, handler)", "taken", "ran"),
    ("the Python run -> the reply renamed in (the writer's check, write, rename)", "ran", "replied"),
    ("the reply renamed in -> the client has it (inotify wake, read)", "replied", "end"),
)


def traced_steps(program, tmp):
    """The lean client against a devhost of its own whose bridge keeps each run's moments."""
    trace, trips_file = Path(tmp) / "bridge_trace.txt", Path(tmp) / "trips.txt"
    host = Host(Path(tmp) / "traced", plugins="bridge", python_at_start=True, env={"SARNET_BRIDGE_TRACE": str(trace)})
    try:
        host.request({"type": "ping"})
        writer = json.dumps(sarnet_request._writer())
        subprocess.run([program, str(host.comm / "queue"), str(TRIPS), "--queue", writer], capture_output=True,
                       text=True, check=True, env=dict(os.environ, SARNET_TRIPS_FILE=str(trips_file)))
    finally:
        host.stop()
    bridge = {}
    for line in trace.read_text().splitlines():
        request_id, *moments = line.split()
        bridge[request_id] = dict(zip(("woken", "posted", "started", "taken", "ran", "replied"), map(int, moments)))
    steps = {name: [] for name, _, _ in STEPS}
    for line in trips_file.read_text().splitlines():
        request_id, start, end = line.split()
        if request_id not in bridge:
            continue
        moments = dict(bridge[request_id], start=int(start), end=int(end))
        for name, first, second in STEPS:
            steps[name].append((moments[second] - moments[first]) / 1000)
    return steps


def queue_trips(host, trips=1000):
    """Back-to-back pings written straight into queue/ by Python, each reply noticed through inotify."""
    queue = host.comm / "queue"
    renames = Renames(queue)
    writer = json.dumps(sarnet_request._writer())
    micros = []
    for i in range(trips):
        request_id = f"bench-{i}"
        text = f'{{"id": "{request_id}", "type": "ping", "params": {{}}, "writer": {writer}}}'
        started = time.monotonic()
        tmp = queue / f".{request_id}.tmp"
        tmp.write_text(text)
        os.replace(tmp, queue / f"{request_id}.json")
        noticed = renames.wait(f"{request_id}.reply", 20)
        micros.append((noticed - started) * 1e6)
        os.remove(queue / f"{request_id}.reply")
    os.close(renames.fd)
    return micros


class McpAgent(threading.Thread):
    """One MCP server driven by the SDK's client, as fast as it can."""

    def __init__(self, host, until):
        super().__init__(daemon=True)
        self.proc = subprocess.Popen(["node", str(SOURCE / "mcp" / "scripts" / "client.mjs"), "--comm", str(host.comm)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=host.env, text=True)
        self.until, self.ms, self.errors = until, [], 0

    def run(self):
        while time.monotonic() < self.until:
            self.proc.stdin.write(json.dumps({"tool": "drapix_canvas",
                                              "arguments": {"action": "at", "point": [0.2, 0.5]}, "repeat": 20}) + "\n")
            self.proc.stdin.flush()
            answer = json.loads(self.proc.stdout.readline())
            self.ms += answer["ms"]
            self.errors += len(answer.get("errors") or [])
        self.proc.stdin.close()
        self.proc.wait(10)


class PythonAgent(threading.Thread):
    def __init__(self, host, until):
        super().__init__(daemon=True)
        self.host, self.until, self.ms, self.errors = host, until, [], 0

    def run(self):
        while time.monotonic() < self.until:
            started = time.monotonic()
            try:
                self.host.request({"type": "ui_qt", "params": {"op": "canvas_at", "point": [0.2, 0.5]}}, timeout=30)
            except sarnet_request.ExchangeError:
                self.errors += 1
            self.ms.append((time.monotonic() - started) * 1000)


def fairness(host):
    until = time.monotonic() + 2 + FAIR_SECONDS
    agents = {"MCP server 1": McpAgent(host, until), "MCP server 2": McpAgent(host, until),
              "Python client": PythonAgent(host, until)}
    for agent in agents.values():
        agent.start()
    for agent in agents.values():
        agent.join(FAIR_SECONDS + 60)
    total = sum(len(a.ms) for a in agents.values())
    for name, agent in agents.items():
        figure(f"fairness over {FAIR_SECONDS:g} s: {name}'s share of {total} calls", 100 * len(agent.ms) / total, "%",
               25, better="higher")
        p50 = statistics.median(agent.ms)
        figure(f"fairness: {name}'s p99 / p50 ({p50:.1f} ms median)", percentile(agent.ms, 99) / p50, "x", 10)
        if agent.errors:
            figure(f"fairness: {name}'s failed calls", agent.errors, "calls", 0)


# Figures of an earlier run, printed beside this run's for comparison.
EARLIER = (
    "earlier runs, 2026-12-19, beside other engineers' builds, with the benchmark's own floor (fresh names each "
    "trip, both sides reading; it differed from floor.c's by up to 50 % in one run) and a Python client: floor "
    "97 us, the queue 850 us (8.8 x: most of it the main thread's Python run, 30 us on a warm interpreter and "
    "250 us after the thread slept); fairness 32 %, 32 % and 36 % of 14,640 calls in 15 s, p99 / p50 below 4 "
    "for each; 2027-01-03 21:50 UTC, quiet, before the reply went into ID.taken itself: floor 107 us, the queue "
    "332.5 us (3.11 x)")


def main():
    program = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="bench_exchange_") as tmp:
        reference_program = build_reference(tmp)
        host = Host(Path(tmp) / "host", plugins="bridge", python_at_start=True)
        floors, references, leans = [], [], []
        try:
            host.request({"type": "ping"})  # loads the handler module once
            # Taking turns, so that all three meet the same moments of a shared machine.
            for _ in range(ROUNDS):
                floors.append(floor(program, tmp))
                if reference_program:
                    references.append(reference_floor(reference_program, tmp))
                leans.append(lean_queue_trips(program, host))
            trips = queue_trips(host)
            fairness(host)
        finally:
            host.stop()
        steps = traced_steps(program, tmp)
    physical = statistics.median(f["median_us"] for f in floors)
    median = statistics.median(q["median_us"] for q in leans)
    figure(f"physical floor of a file exchange, median (median of {ROUNDS} runs)", physical, "us")
    figure("physical floor of a file exchange, p99", statistics.median(f["p99_us"] for f in floors), "us")
    if references:
        reference = statistics.median(references)
        figure(f"floor.c's round trip, median (same run, median of {ROUNDS} runs)", reference, "us")
        ratio = physical / reference
        print(json.dumps({"bench": "this floor / floor.c's (within 10 %)", "value": round(ratio, 4), "unit": "x",
                          "holds": 0.9 <= ratio <= 1.1}), flush=True)
    figure(f"bridge request->reply through the queue, median (median of {ROUNDS} runs)", median, "us")
    figure("bridge request->reply through the queue, p99", statistics.median(q["p99_us"] for q in leans), "us")
    figure("the same from a Python client, median", statistics.median(trips), "us")
    figure("bridge request->reply median / physical floor", median / physical, "x", 3)
    for name, _, _ in STEPS:
        if steps[name]:
            figure(f"where a queued ping's time goes (traced run, {len(steps[name])} trips): {name}, median",
                   statistics.median(steps[name]), "us")
    print(EARLIER, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

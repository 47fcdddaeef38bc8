#!/usr/bin/env python3
"""Bridge benchmark against devhost (one JSON line per figure, see bench/CMakeLists.txt).

- 200 trivial requests written at random moments: request->reply latency
  (median, p99) beside the floor of a 100 ms polling worker (50 ms, 99 ms);
- the handler's return to the reply being readable (median);
- CPU time devhost spends over 10 idle seconds, with and without the bridge.

Replies are noticed through inotify, so the agent side adds no polling delay.
"""
import ctypes
import json
import os
import random
import select
import statistics
import struct
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE = Path(os.environ.get("SARNET_SOURCE_DIR", HERE.parents[1]))
os.environ.setdefault("SARNET_BUILD_DIR", str(SOURCE / "build"))
sys.path.insert(0, str(SOURCE / "tests" / "system"))
from conftest import Host  # noqa: E402  (devhost on a private Xvfb)

REQUESTS = 200
IDLE_SECONDS = 10
IN_MOVED_TO = 0x80


def figure(name, value, unit, target=None, better="lower"):
    line = {"bench": name, "value": round(value, 4), "unit": unit, "better": better}
    if target is not None:
        line["target"] = target
    print(json.dumps(line), flush=True)


class Renames:
    """inotify on one directory: waits for a file to be renamed into it."""

    def __init__(self, directory):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_CLOEXEC | os.O_NONBLOCK)
        if self.fd < 0 or self.libc.inotify_add_watch(self.fd, str(directory).encode(), IN_MOVED_TO) < 0:
            raise OSError(ctypes.get_errno(), "inotify")

    def wait(self, name, timeout):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                raise TimeoutError(f"{name} did not appear within {timeout} s")
            noticed = time.monotonic()
            data = os.read(self.fd, 65536)
            offset = 0
            while offset < len(data):
                _, mask, _, length = struct.unpack_from("iIII", data, offset)
                entry = data[offset + 16:offset + 16 + length].rstrip(b"\0").decode()
                offset += 16 + length
                if mask & IN_MOVED_TO and entry == name:
                    return noticed


def round_trips(host):
    comm = host.comm
    renames = Renames(comm)
    latencies, handoffs = [], []
    rng = random.Random(7)
    for i in range(REQUESTS):
        # A random moment relative to the worker's polling rhythm: the span is
        # two whole 100 ms periods, so every phase is equally likely (a span
        # that is not a whole number of periods favours some phases).
        time.sleep(rng.uniform(0.3, 0.5))
        try:
            os.remove(comm / "response.json")
        except FileNotFoundError:
            pass
        tmp = comm / ".bench.tmp"
        tmp.write_text(json.dumps({"id": str(i), "type": "ping"}))
        written = time.monotonic()
        os.replace(tmp, comm / "request.json")
        noticed = renames.wait("response.json", 20)
        readable = time.time()
        reply = json.loads((comm / "response.json").read_text())
        latencies.append(noticed - written)
        handoffs.append(readable - reply["returned"])
    os.close(renames.fd)
    return latencies, handoffs


def cpu_seconds(pid):
    """CPU time of every thread of the process so far (nanosecond counters)."""
    total = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            total += int((task / "schedstat").read_text().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total / 1e9


def idle_cpu(tmp, plugins, name):
    host = Host(Path(tmp) / name, plugins=plugins, python_at_start=True)
    try:
        time.sleep(2)  # start-up drawing settles
        before = cpu_seconds(host.pid)
        time.sleep(IDLE_SECONDS)
        return cpu_seconds(host.pid) - before
    finally:
        host.stop()


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * len(ordered) + 0.5)) - 1)]


def main():
    with tempfile.TemporaryDirectory(prefix="bench_bridge_") as tmp:
        host = Host(Path(tmp) / "trips", plugins="bridge", python_at_start=True,
                    env={"DRAPIX_MCP_HANDLER_PATH": str(HERE / "bench_handler.py")})
        try:
            host.request({"type": "warm-up"}, timeout=20)  # loads the handler module once
            latencies, handoffs = round_trips(host)
        finally:
            host.stop()
        ms = [x * 1000 for x in latencies]
        figure("bridge request->reply latency, median (polling floor 50 ms)", statistics.median(ms), "ms", 52)
        figure("bridge request->reply latency, p99 (polling floor 99 ms)", percentile(ms, 99), "ms", 105)
        # The fastest trip is the bridge's own work beyond waiting for its next poll.
        figure("bridge request->reply latency, minimum (service time)", min(ms), "ms")
        figure("bridge handler return->readable reply, median", statistics.median(handoffs) * 1000, "ms", 1)

        empty = Path(tmp) / "no_plugins"
        empty.mkdir()
        without = idle_cpu(tmp, empty, "idle_without")
        with_bridge = idle_cpu(tmp, "bridge", "idle_with")
        share = lambda seconds: seconds / IDLE_SECONDS * 100  # noqa: E731  % of one core
        figure(f"devhost idle CPU over {IDLE_SECONDS} s, without the bridge", share(without), "% core")
        figure(f"devhost idle CPU over {IDLE_SECONDS} s, with the bridge", share(with_bridge), "% core")
        figure("bridge idle cost (with - without)", share(with_bridge - without), "% core", 0.1)
    return 0


if __name__ == "__main__":
    sys.exit(main())

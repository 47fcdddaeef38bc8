#!/usr/bin/env python3
"""Bridge benchmark against devhost (one JSON line per figure, see bench/CMakeLists.txt).

Each figure is measured twice in one run: for the bridge as built (woken by
file notifications) and for a polling-only build of the same source (the
plug-in folder given as the first argument):
- 200 trivial requests written at random moments: request->reply latency
  (median, p99);
- back-to-back requests from one client: requests per second;
- the handler's return to the reply being readable (median);
- modal_info on modal-v1 while a handler holds the main thread in a dialog:
  latency (median);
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
os.environ.setdefault("SARNET_BUILD", str(SOURCE / "build"))
sys.path.insert(0, str(SOURCE / "tests" / "system"))
from conftest import Host  # noqa: E402  (devhost on a private Xvfb)

SUPPORT = Path(os.environ["SARNET_BUILD"]) / "tests" / "system" / "handlers" / "libsarnet_test_support.so"

REQUESTS = 200
BACK_TO_BACK = 400
MODAL_REQUESTS = 60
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


def exchange(comm, renames, name, request, directory=None):
    """Writes one request atomically; gives the moments written and noticed."""
    directory = directory or comm
    try:
        os.remove(directory / "response.json")
    except FileNotFoundError:
        pass
    tmp = directory / ".bench.tmp"
    tmp.write_text(json.dumps(request))
    written = time.monotonic()
    os.replace(tmp, directory / "request.json")
    return written, renames.wait("response.json", 20)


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
        written, noticed = exchange(comm, renames, "response.json", {"id": str(i), "type": "ping"})
        readable = time.time()
        reply = json.loads((comm / "response.json").read_text())
        latencies.append(noticed - written)
        handoffs.append(readable - reply["returned"])
    os.close(renames.fd)
    return latencies, handoffs


def back_to_back(host):
    """One client: each request written as soon as the previous reply is there."""
    renames = Renames(host.comm)
    started = time.monotonic()
    for i in range(BACK_TO_BACK):
        exchange(host.comm, renames, "response.json", {"id": str(i), "type": "ping"})
    elapsed = time.monotonic() - started
    os.close(renames.fd)
    return BACK_TO_BACK / elapsed


def modal_answers(host):
    """modal_info through modal-v1 while a handler holds the main thread in a dialog."""
    modal = host.comm / "modal-v1"
    modal.mkdir(exist_ok=True)
    tmp = host.comm / ".hold.tmp"
    tmp.write_text(json.dumps({"id": "hold", "type": "hold"}))
    os.replace(tmp, host.comm / "request.json")
    deadline = time.monotonic() + 10
    while (host.comm / "request.json").exists():  # taken: the dialog comes up
        assert time.monotonic() < deadline, "the hold request was never taken"
        time.sleep(0.01)
    time.sleep(0.5)
    renames = Renames(modal)
    rng = random.Random(11)
    latencies = []
    for i in range(MODAL_REQUESTS):
        time.sleep(rng.uniform(0.1, 0.3))
        written, noticed = exchange(host.comm, renames, "response.json",
                                    {"id": f"m{i}", "type": "modal_info"}, modal)
        reply = json.loads((modal / "response.json").read_text())
        assert reply["status"] == "ok" and reply["result"].get("title") == "Sticky", reply
        latencies.append(noticed - written)
    os.close(renames.fd)
    return latencies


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


def measure(tmp, plugins, label):
    """Every figure of one build of the bridge (label: "" or " (polling only)")."""
    env = {"DRAPIX_MCP_HANDLER_PATH": str(HERE / "bench_handler.py"),
           "SARNET_TEST_SUPPORT": str(SUPPORT), "SARNET_BENCH_HOLD": "40"}
    host = Host(Path(tmp) / f"trips{len(label)}", plugins=plugins, python_at_start=True, env=env)
    try:
        host.request({"type": "warm-up"}, timeout=20)  # loads the handler module once
        latencies, handoffs = round_trips(host)
        rate = back_to_back(host)
        modal = modal_answers(host)
    finally:
        host.stop()
    notified = not label
    ms = [x * 1000 for x in latencies]
    figure(f"bridge request->reply latency, median{label}", statistics.median(ms), "ms",
           2 if notified else None)
    figure(f"bridge request->reply latency, p99{label}", percentile(ms, 99), "ms", 10 if notified else None)
    # The fastest trip is the bridge's own work beyond waiting for its next cycle.
    figure(f"bridge request->reply latency, minimum (service time){label}", min(ms), "ms")
    figure(f"bridge handler return->readable reply, median{label}", statistics.median(handoffs) * 1000,
           "ms", 1)
    figure(f"bridge back-to-back requests, one client{label}", rate, "requests/s",
           200 if notified else None, better="higher")
    figure(f"bridge modal_info while a dialog holds the main thread, median{label}",
           statistics.median([x * 1000 for x in modal]), "ms", 30 if notified else None)


def main():
    polling = Path(sys.argv[1]) if len(sys.argv) > 1 else None
    with tempfile.TemporaryDirectory(prefix="bench_bridge_") as tmp:
        measure(tmp, "bridge", "")
        if polling:
            measure(tmp, polling, " (polling only)")

        empty = Path(tmp) / "no_plugins"
        empty.mkdir()
        without = idle_cpu(tmp, empty, "idle_without")
        with_bridge = idle_cpu(tmp, "bridge", "idle_with")
        share = lambda seconds: seconds / IDLE_SECONDS * 100  # noqa: E731  % of one core
        figure(f"devhost idle CPU over {IDLE_SECONDS} s, without the bridge", share(without), "% core")
        figure(f"devhost idle CPU over {IDLE_SECONDS} s, with the bridge", share(with_bridge), "% core")
        figure("bridge idle cost (with - without)", share(with_bridge - without), "% core", 0.1)
        if polling:
            with_polling = idle_cpu(tmp, polling, "idle_polling")
            figure("bridge idle cost (with - without) (polling only)", share(with_polling - without), "% core")
    return 0


if __name__ == "__main__":
    sys.exit(main())

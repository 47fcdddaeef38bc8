#!/usr/bin/env python3
"""How long devhost takes to answer one accessibility call, idle and under
load (one JSON line per figure, see bench/CMakeLists.txt). The helper's
per-call limits must sit well above the slowest answer of a loaded but live
host; these figures are what they were set from.

A bus monitor on the private accessibility bus records every call the
helper makes to the host and its reply; a call's time is from the call to
its reply as the bus saw them. Each load runs "inspect" of the main window
and "press" of the Object Browser's entries (a press rebuilds the Property
Editor, the host's heaviest answer):
- idle;
- 16 busy processes beside devhost on all cores;
- devhost, the helper and 16 busy processes on two cores, as on a small CI
  machine under load.
"""
import collections
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE = Path(os.environ.get("SARNET_SOURCE_DIR", HERE.parents[1]))
os.environ.setdefault("SARNET_BUILD", str(SOURCE / "build"))
sys.path.insert(0, str(SOURCE / "tests" / "system"))
from conftest import BUILD_DIR, Host  # noqa: E402  (devhost on a private Xvfb)

HELPER = BUILD_DIR / "drapix_ui" / "drapix_ui"
ROUNDS = 6
BUSY = 16
LINE = re.compile(r"^(method call|method return|error) time=(\S+) sender=(\S+) -> destination=(\S+) (.*)$")
FIELD = re.compile(r"(\w+)=([^ ;]+)")


def helper(env, request, prefix=()):
    started = time.monotonic()
    done = subprocess.run([*prefix, str(HELPER)], input=json.dumps(request), env=env, capture_output=True,
                          text=True, timeout=120)
    return time.monotonic() - started, done.returncode, done.stdout


def until_available(env):
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if json.loads(helper(env, {"op": "availability"})[2]).get("available"):
            return
        time.sleep(0.1)
    raise RuntimeError("devhost never became available")


class Monitor:
    """Calls and replies on the accessibility bus, with the bus's times."""

    def __init__(self, env, path):
        address = subprocess.run(["xprop", "-root", "AT_SPI_BUS"], env=env, capture_output=True,
                                 text=True).stdout.split('"')[1]
        self.path = path
        self.out = open(path, "w")
        self.proc = subprocess.Popen(["dbus-monitor", "--address", address, "type='method_call'",
                                      "type='method_return'", "type='error'"], env=env, stdout=self.out,
                                     stderr=subprocess.DEVNULL)
        time.sleep(0.5)

    def latencies(self, host_names):
        """Seconds from each call to a host name to its reply, by member."""
        time.sleep(0.3)
        self.proc.terminate()
        self.proc.wait(5)
        self.out.close()
        calls, times = {}, collections.defaultdict(list)
        for line in Path(self.path).read_text(errors="replace").splitlines():
            match = LINE.match(line)
            if not match:
                continue
            kind, at, sender, destination, rest = match.groups()
            fields = dict(FIELD.findall(rest))
            if kind == "method call" and destination in host_names:
                calls[(sender, fields.get("serial"))] = (float(at), fields.get("member", "?"))
            elif kind != "method call":
                call = calls.pop((destination, fields.get("reply_serial")), None)
                if call:
                    times[call[1]].append(float(at) - call[0])
        return times


def host_names(env):
    address = subprocess.run(["xprop", "-root", "AT_SPI_BUS"], env=env, capture_output=True,
                             text=True).stdout.split('"')[1]
    registry = subprocess.run(["gdbus", "call", "-a", address, "-d", "org.a11y.atspi.Registry", "-o",
                               "/org/a11y/atspi/accessible/root", "-m", "org.a11y.atspi.Accessible.GetChildren"],
                              env=env, capture_output=True, text=True).stdout
    return set(re.findall(r"'(:[0-9.]+)'", registry))


def measure(load):
    cores = ["taskset", "-c", "0,1"] if load == "two cores" else []
    busy = []
    with tempfile.TemporaryDirectory() as tmp:
        host = Host(tmp, dbus=True, env={"QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1"}, wrap=cores,
                    args=["--trigger", "Action Show Property Editor"])
        try:
            until_available(host.env)
            names = host_names(host.env)
            if load != "idle":
                busy = [subprocess.Popen([*cores, "sh", "-c", "while :; do :; done"]) for _ in range(BUSY)]
                time.sleep(1)
            monitor = Monitor(host.env, Path(tmp) / "monitor.txt")
            runs = collections.defaultdict(list)
            failures = []
            for round_ in range(ROUNDS):
                for request in ({"op": "inspect"}, {"op": "press", "label": "Back" if round_ % 2 else "Sleeve"}):
                    taken, status, out = helper(host.env, request, cores)
                    runs[request["op"]].append(taken)
                    if status != 0:
                        failures.append(out)
            times = monitor.latencies(names)
        finally:
            for proc in busy:
                proc.kill()
                proc.wait()
            host.stop()
    return times, runs, failures


def figure(name, value, unit, target=None, better="lower"):
    line = {"bench": name, "value": round(value, 3), "unit": unit, "better": better}
    if target is not None:
        line["target"] = target
    print(json.dumps(line), flush=True)


def quantile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def main():
    for load in ("idle", f"{BUSY} busy processes", "two cores"):
        times, runs, failures = measure(load)
        every = [t for member in times.values() for t in member]
        slowest = sorted(((max(v), m) for m, v in times.items()), reverse=True)[:3]
        print(f"drapix_ui calls, {load}: {len(every)} calls; slowest members "
              + ", ".join(f"{m} {t * 1000:.0f} ms" for t, m in slowest)
              + (f"; {len(failures)} failed runs: {failures[:2]}" if failures else ""), flush=True)
        figure(f"drapix_ui host call, {load}: median", statistics.median(every) * 1000, "ms")
        figure(f"drapix_ui host call, {load}: p99", quantile(every, 0.99) * 1000, "ms")
        figure(f"drapix_ui host call, {load}: slowest", max(every) * 1000, "ms")
        figure(f"drapix_ui press run, {load}: slowest", max(runs["press"]) * 1000, "ms")
        figure(f"drapix_ui inspect run, {load}: slowest", max(runs["inspect"]) * 1000, "ms")
        figure(f"drapix_ui runs, {load}: failed", len(failures), "runs", 0)


if __name__ == "__main__":
    main()

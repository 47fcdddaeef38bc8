#!/usr/bin/env python3
"""The real drapix_ui against devhost on a private accessibility bus (one JSON
line per figure, see bench/CMakeLists.txt): wall time of "inspect" and
"press", and the accessibility-bus calls each run makes, counted with a bus
monitor. Windows of a known size come from the "Crowd" test plug-in."""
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
CROWD = BUILD_DIR / "tests" / "fixtures" / "devhost_plugins" / "crowd"
RUNS = 5
CALL = re.compile(r"^method call time=\S+ sender=(\S+) -> destination=(\S+) serial=\d+ path=([^;]+); "
                  r"interface=([^;]*); member=(\S+)")


def helper(env, request):
    started = time.monotonic()
    done = subprocess.run([str(HELPER)], input=json.dumps(request), env=env, capture_output=True, text=True,
                          timeout=120)
    taken = time.monotonic() - started
    if done.returncode != 0:
        raise RuntimeError(f"{request}: {done.stdout}")
    return taken, json.loads(done.stdout)


def until_available(env):
    deadline = time.monotonic() + 30
    while True:
        done = subprocess.run([str(HELPER)], input='{"op":"availability"}', env=env, capture_output=True, text=True)
        if json.loads(done.stdout).get("available"):
            return
        if time.monotonic() > deadline:
            raise RuntimeError(f"devhost never became available: {done.stdout}")
        time.sleep(0.1)


def window_number(env, title):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        listing = subprocess.run(["xwininfo", "-root", "-children"], env=env, capture_output=True, text=True).stdout
        for line in listing.splitlines():
            match = re.match(r'\s*(0x[0-9a-f]+) "' + re.escape(title) + r'": \(', line)
            if match:
                return int(match.group(1), 16)
        time.sleep(0.1)
    raise RuntimeError(f"no window titled {title!r}")


class Monitor:
    """dbus-monitor on the accessibility bus: each helper run is one
    connection, so its calls are the method calls its sender made."""

    def __init__(self, env, path):
        address = subprocess.run(["xprop", "-root", "AT_SPI_BUS"], env=env, capture_output=True,
                                 text=True).stdout.split('"')[1]
        self.path = path
        self.out = open(path, "w")
        self.proc = subprocess.Popen(["dbus-monitor", "--address", address, "type='method_call'"], env=env,
                                     stdout=self.out, stderr=subprocess.DEVNULL)
        time.sleep(0.5)

    def runs(self):
        """Calls of each connection that talked to an application, in order of appearance."""
        time.sleep(0.3)
        self.proc.terminate()
        self.proc.wait(5)
        self.out.close()
        calls = collections.OrderedDict()
        for line in Path(self.path).read_text(errors="replace").splitlines():
            match = CALL.match(line)
            if match:
                calls.setdefault(match.group(1), []).append(match.groups()[1:])
        return [c for c in calls.values() if any(m == "GetChildren" for _, _, _, m in c)]


def to_host(calls):
    return [c for c in calls if c[0] not in ("org.freedesktop.DBus", "org.a11y.atspi.Registry")]


def elements(calls):
    """Elements read in a run: the objects whose children were asked for."""
    return len({path for _, path, _, member in calls if member == "GetChildren"})


def cache_items(env):
    """Items the host's org.a11y.atspi.Cache.GetItems answers."""
    address = subprocess.run(["xprop", "-root", "AT_SPI_BUS"], env=env, capture_output=True, text=True).stdout.split('"')[1]
    registry = subprocess.run(["gdbus", "call", "-a", address, "-d", "org.a11y.atspi.Registry", "-o",
                               "/org/a11y/atspi/accessible/root", "-m", "org.a11y.atspi.Accessible.GetChildren"],
                              env=env, capture_output=True, text=True).stdout
    name = re.findall(r"'(:[0-9.]+)'", registry)[0]
    answer = subprocess.run(["gdbus", "call", "-a", address, "-d", name, "-o", "/org/a11y/atspi/cache", "-m",
                             "org.a11y.atspi.Cache.GetItems"], env=env, capture_output=True, text=True).stdout
    return answer.count("objectpath") // 3  # each item names itself, its application and its parent


def measure(tmp, count):
    host = Host(tmp, plugins=CROWD, env={"QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1", "DEVHOST_CROWD_ELEMENTS": str(count)},
                args=["--trigger", "actionPlugin_Crowd"], dbus=True)
    try:
        until_available(host.env)
        number = window_number(host.env, "Crowd")
        monitor = Monitor(host.env, Path(tmp) / "monitor.txt")
        inspects = [helper(host.env, {"op": "inspect", "window_id": number}) for _ in range(RUNS)]
        presses = [helper(host.env, {"op": "press", "window_id": number, "label": "Press me"})
                   for _ in range(1 if count > 100 else RUNS)]
        runs = monitor.runs()
    finally:
        host.stop()
    inspect_calls = to_host(runs[0])
    press_calls = to_host(runs[RUNS])
    return {
        "inspect_ms": statistics.median(t for t, _ in inspects) * 1000,
        "press_ms": statistics.median(t for t, _ in presses) * 1000,
        "elements": elements(inspect_calls),
        "inspect_calls": len(inspect_calls),
        "press_calls": len(press_calls),
        "members": collections.Counter(m for _, _, _, m in inspect_calls),
    }


def figure(name, value, unit, target=None, better="lower"):
    line = {"bench": name, "value": round(value, 3), "unit": unit, "better": better}
    if target is not None:
        line["target"] = target
    print(json.dumps(line), flush=True)


def main():
    sizes = {}
    for count in (100, 1000):
        with tempfile.TemporaryDirectory() as tmp:
            sizes[count] = measure(tmp, count)
        m = sizes[count]
        print(f"drapix_ui, {count}-element window: {m['elements']} elements read, inspect {m['inspect_calls']} "
              f"bus calls ({dict(m['members'].most_common())}), press {m['press_calls']} bus calls", flush=True)
    small, large = sizes[100], sizes[1000]
    for count, m in sizes.items():
        figure(f"drapix_ui real inspect, {count}-element window: bus calls per element",
               m["inspect_calls"] / m["elements"], "calls", 4)
        figure(f"drapix_ui real inspect, {count}-element window, median of {RUNS}", m["inspect_ms"], "ms")
    figure(f"drapix_ui real press in a 100-element window, median of {RUNS}", small["press_ms"], "ms", 150)
    figure("drapix_ui real press in a 100-element window: bus calls per element",
           small["press_calls"] / small["elements"], "calls")
    # Linear growth: the time per element of the large window over the small one's.
    per_small = small["inspect_ms"] / small["elements"]
    per_large = large["inspect_ms"] / large["elements"]
    figure("drapix_ui real inspect: time per element at 1000 over at 100", per_large / per_small, "ratio", 1.5)

    # devhost's own main window.
    with tempfile.TemporaryDirectory() as tmp:
        host = Host(tmp, dbus=True, env={"QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1"})
        try:
            until_available(host.env)
            monitor = Monitor(host.env, Path(tmp) / "monitor.txt")
            times = [helper(host.env, {"op": "inspect"})[0] for _ in range(RUNS)]
            calls = to_host(monitor.runs()[0])
            items = cache_items(host.env)
        finally:
            host.stop()
    print(f"drapix_ui, devhost's main window: {elements(calls)} elements read, inspect {len(calls)} bus calls "
          f"({dict(collections.Counter(m for _, _, _, m in calls).most_common())})", flush=True)
    figure("drapix_ui real inspect of devhost's main window: bus calls per element", len(calls) / elements(calls),
           "calls", 4)
    figure(f"drapix_ui real inspect of devhost's main window, median of {RUNS}", statistics.median(times) * 1000, "ms")
    # The one call that could answer a whole tree: what Qt answers to it.
    print(f"drapix_ui: GetItems of devhost's cache interface answers {items} items", flush=True)
    figure("Qt's GetItems (cache interface) for devhost: items answered", items, "items", better="higher")


if __name__ == "__main__":
    main()

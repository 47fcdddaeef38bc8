#!/usr/bin/env python3
"""Wall time of one real drapix_ui "inspect" of devhost's main window, on a
private accessibility bus (one JSON line per figure, see bench/CMakeLists.txt)."""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE = Path(os.environ.get("SARNET_SOURCE_DIR", HERE.parents[1]))
os.environ.setdefault("SARNET_BUILD_DIR", str(SOURCE / "build"))
sys.path.insert(0, str(SOURCE / "tests" / "system"))
from conftest import BUILD_DIR, Host  # noqa: E402  (devhost on a private Xvfb)

RUNS = 5


def inspect(env):
    started = time.monotonic()
    done = subprocess.run([str(BUILD_DIR / "drapix_ui" / "drapix_ui")], input='{"op":"inspect"}', env=env,
                          capture_output=True, text=True, timeout=120)
    taken = time.monotonic() - started
    if done.returncode != 0:
        raise RuntimeError(done.stdout)
    return taken, len(json.loads(done.stdout)["controls"])


def main():
    with tempfile.TemporaryDirectory() as tmp:
        host = Host(tmp, dbus=True, env={"QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1"})
        try:
            deadline = time.monotonic() + 20
            while True:
                done = subprocess.run([str(BUILD_DIR / "drapix_ui" / "drapix_ui")], input='{"op":"availability"}',
                                      env=host.env, capture_output=True, text=True)
                if json.loads(done.stdout).get("available") or time.monotonic() > deadline:
                    break
                time.sleep(0.1)
            times = []
            for _ in range(RUNS):
                taken, controls = inspect(host.env)
                times.append(taken)
        finally:
            host.stop()
    print(f"drapix_ui inspect of devhost's main window lists {controls} controls", flush=True)
    print(json.dumps({"bench": "drapix_ui inspect of devhost's main window, median of 5", "value":
                      round(statistics.median(times) * 1000, 1), "unit": "ms", "better": "lower"}), flush=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The demo: one agent scenario against devhost, through files only.

Starts devhost with an installed plug-in folder (on a private Xvfb when there
is no display), waits for its ready line, runs every step, prints one line per
step (what was asked, what came back, how long it took), writes captures and a
short HTML report to an output folder, and shuts devhost down cleanly.

Steps come from tools/demo_steps/*.py: each module's steps() returns a list of
(title, function(client)) pairs; a step returns what it wants shown.
"""
import argparse
import html
import importlib.util
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "agent"))
import sarnet_request  # noqa: E402

# Order in which step modules run; modules not listed run after these.
ORDER = ["start", "basics", "chat", "ui_qt", "ui_qt_input", "probes", "modal", "drapix_ui", "mcp"]


class Client:
    """What a step gets: requests through the bridge, plus where things are."""

    def __init__(self, comm, out, build, env, pid):
        self.comm, self.out, self.build, self.env, self.pid = comm, out, build, env, pid

    def request(self, request, timeout=20):
        return sarnet_request.send(str(self.comm), request, timeout)

    def modal(self, request, timeout=10):
        return sarnet_request.send_modal(str(self.comm), request, timeout)

    def drapix_ui(self, request, timeout=60):
        """One run of the accessibility helper; its result, or raises with its error."""
        done = subprocess.run([str(self.build / "drapix_ui" / "drapix_ui")], input=json.dumps(request),
                              env=self.env, capture_output=True, text=True, timeout=timeout)
        answer = json.loads(done.stdout)
        if done.returncode != 0:
            raise RuntimeError(answer.get("error", answer))
        return answer

    def call(self, type_, params=None, timeout=20):
        """A handler-module request; returns its result or raises with its message."""
        reply = self.request({"type": type_, "params": params or {}}, timeout)
        if reply.get("status") != "ok":
            raise RuntimeError(reply.get("message", reply))
        return reply["result"]


def load_steps():
    folder = ROOT / "tools" / "demo_steps"
    sys.path.insert(0, str(folder))  # for their shared _common.py
    modules = sorted(p for p in folder.glob("*.py") if not p.name.startswith("_"))
    rank = {name: i for i, name in enumerate(ORDER)}
    modules.sort(key=lambda p: (rank.get(p.stem, len(ORDER)), p.stem))
    steps = []
    for path in modules:
        found = importlib.util.spec_from_file_location("demo_steps." + path.stem, path)
        module = importlib.util.module_from_spec(found)
        found.loader.exec_module(module)
        steps += [(path.stem, title, fn) for title, fn in module.steps()]
    return steps


def short(value, limit=160):
    text = value if isinstance(value, str) else json.dumps(value, ensure_ascii=False)
    return text if len(text) <= limit else text[:limit - 1] + "…"


class Spinner:
    """Shows that a long step is still waiting."""

    def __init__(self, title):
        self.title, self.done = title, threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        start = time.monotonic()
        while not self.done.wait(1.0):
            if sys.stdout.isatty():
                print(f"\r  … {self.title} ({time.monotonic() - start:.0f} s)", end="", flush=True)

    def __enter__(self):
        self.thread.start()

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()
        if sys.stdout.isatty():
            print("\r\033[K", end="")


def start_display():
    read_fd, write_fd = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1920x1080x24",
                             "-nolisten", "tcp"], pass_fds=(write_fd,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    with os.fdopen(read_fd) as r:
        number = r.readline().strip()
    if not number:
        raise SystemExit("demo: Xvfb did not start")
    return proc, ":" + number


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--out", default=str(ROOT / "out" / "demo"))
    parser.add_argument("--own-display", action="store_true", help="use a private Xvfb even if DISPLAY is set")
    args = parser.parse_args()
    build, out = Path(args.build), Path(args.out)
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    work = Path(tempfile.mkdtemp(prefix="sarnet-demo-"))
    comm = work / "comm"

    chat = (build / "plugins" / "chat" / "libsarnet_chat_dock_prototype.so").exists()
    plugins = build / "plugins" / ("chat" if chat else "bridge")
    env = dict(os.environ, DRAPIX_MCP_COMM_DIR=str(comm), HOME=str(work / "home"),
               QT_QPA_PLATFORM="xcb", SARNET_BUILD=str(build))
    env.pop("DRAPIX3D_MCP_DIR", None)
    (work / "home").mkdir()
    if os.geteuid() == 0:
        env["QTWEBENGINE_DISABLE_SANDBOX"] = "1"
    display = None
    if args.own_display or not env.get("DISPLAY"):
        display, env["DISPLAY"] = start_display()
    # A private session bus carries the host's accessibility tree to drapix_ui.
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
    env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
    command = [str(build / "devhost" / "devhost"), "--plugins", str(plugins)]
    # With the chat plug-in, the first step picks "Sarnet" in the Plug-In menu
    # from outside, and the plug-in brings up the host's Python itself.
    if not chat:
        command.append("--python-at-start")

    print(f"demo: devhost with plug-ins from {plugins} on display {env['DISPLAY']}")
    stderr = open(work / "devhost.stderr", "w")
    host = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=stderr, text=True)
    results, failed = [], 0
    try:
        line = host.stdout.readline()
        if not line.startswith("devhost ready pid="):
            raise SystemExit(f"demo: devhost did not start: {line!r}\n{(work / 'devhost.stderr').read_text()}")
        pid = int(line.split("=", 1)[1])
        print(f"demo: {line.strip()}")
        client = Client(comm, out, build, env, pid)
        for group, title, fn in load_steps():
            start = time.monotonic()
            try:
                with Spinner(title):
                    value, ok = fn(client), True
            except Exception as e:  # a failed step is shown, and the scenario goes on
                value, ok = f"{type(e).__name__}: {e}", False
                failed += 1
            ms = (time.monotonic() - start) * 1000
            results.append((group, title, value, ok, ms))
            print(f"{'ok ' if ok else 'ERR'} {ms:7.0f} ms  [{group}] {title}\n"
                  f"               → {short(value)}", flush=True)
    finally:
        host.send_signal(signal.SIGTERM)
        try:
            host.wait(15)
        except subprocess.TimeoutExpired:
            host.kill()
        stderr.close()
        bus.terminate()
        if display:
            display.terminate()
    write_report(out, results)
    print(f"demo: {len(results) - failed} steps ok, {failed} failed; devhost exited {host.returncode}")
    print(f"demo: captures and report in {out}")
    return 1 if failed else 0


def write_report(out, results):
    failed = sum(1 for *_, ok, _ in results if not ok)
    rows = []
    for group, title, value, ok, ms in results:
        text = value if isinstance(value, str) else json.dumps(value, ensure_ascii=False)
        if len(text) > 1500:
            text = text[:1499] + "…"
        rows.append(f"<tr class={'ok' if ok else 'err'}><td>{html.escape(group)}</td>"
                    f"<td>{html.escape(title)}</td><td class=ms>{ms:.0f} ms</td>"
                    f"<td><code>{html.escape(text)}</code></td></tr>")
    images = "".join(f"<figure><img src='{p.name}'><figcaption>{html.escape(p.name)}"
                     f"</figcaption></figure>" for p in sorted(out.glob("*.png")))
    (out / "report.html").write_text(
        "<!doctype html><meta charset=utf-8><title>Sarnet demo</title>"
        "<style>body{font:14px sans-serif;margin:2em}table{border-collapse:collapse;width:100%}"
        "td{vertical-align:top;border-bottom:1px solid #ddd;padding:3px 6px}"
        "td.ms{white-space:nowrap;text-align:right}code{white-space:pre-wrap;word-break:break-all;"
        "font-size:12px}.err td{background:#fdd}figure{display:inline-block;margin:8px}"
        "img{max-width:460px;max-height:340px;border:1px solid #ccc}</style>"
        f"<h1>Sarnet demo</h1><p>{len(results) - failed} steps ok, {failed} failed.</p>"
        f"<table><tr><th>group</th><th>step</th><th>time</th><th>answer</th></tr>{''.join(rows)}</table>"
        f"<h2>Captures</h2>{images}")


if __name__ == "__main__":
    sys.exit(main())

"""Fixtures for system tests: each test gets its own devhost on its own
display, with its own communication directory and home folder."""
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

SOURCE_DIR = Path(os.environ.get("SARNET_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BUILD_DIR = Path(os.environ.get("SARNET_BUILD_DIR", SOURCE_DIR / "build"))
sys.path.insert(0, str(SOURCE_DIR / "agent"))

import sarnet_request  # noqa: E402

DEVHOST = BUILD_DIR / "devhost" / "devhost"


def plugin_folder(name):
    """'bridge' or 'chat': a plug-in folder laid out by the build; a Path is used as given."""
    if isinstance(name, Path):
        return name
    return BUILD_DIR / "plugins" / name


class Display:
    """A private Xvfb server."""

    def __init__(self):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as r:
            number = r.readline().strip()
        if not number:
            self.proc.kill()
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()


class Host:
    def __init__(self, tmp, plugins="bridge", args=(), env=None, python_at_start=True,
                 comm=None, ready_timeout=30):
        self.tmp = Path(tmp)
        self.home = self.tmp / "home"
        self.home.mkdir(parents=True, exist_ok=True)
        self.comm = Path(comm) if comm else self.tmp / "comm"
        self.display = Display()
        full_env = dict(os.environ)
        full_env.update({
            "DISPLAY": self.display.name,
            "QT_QPA_PLATFORM": "xcb",
            "HOME": str(self.home),
            "DRAPIX_MCP_COMM_DIR": str(self.comm),
            "PYTHONDONTWRITEBYTECODE": "1",
        })
        full_env.pop("DRAPIX3D_MCP_DIR", None)
        if os.geteuid() == 0:
            full_env["QTWEBENGINE_DISABLE_SANDBOX"] = "1"
        full_env.update(env or {})
        command = [str(DEVHOST), "--plugins", str(plugin_folder(plugins))]
        if python_at_start:
            command.append("--python-at-start")
        command += list(args)
        self.stderr_path = self.tmp / "devhost.stderr"
        self._stderr = open(self.stderr_path, "w")
        self.proc = subprocess.Popen(command, env=full_env, stdout=subprocess.PIPE,
                                     stderr=self._stderr, text=True)
        self._wait_ready(ready_timeout)

    def _wait_ready(self, timeout):
        deadline = time.monotonic() + timeout
        os.set_blocking(self.proc.stdout.fileno(), False)
        buffered = ""
        while time.monotonic() < deadline:
            chunk = self.proc.stdout.read()
            if chunk:
                buffered += chunk
                for line in buffered.splitlines():
                    if line.startswith("devhost ready pid="):
                        self.pid = int(line.split("=", 1)[1])
                        return
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        self.stop()
        raise RuntimeError(f"devhost did not report ready (exit {self.proc.returncode}); "
                           f"stdout: {buffered!r}; stderr:\n{self.stderr()}")

    def stderr(self):
        return self.stderr_path.read_text(errors="replace") if self.stderr_path.exists() else ""

    def request(self, request, timeout=20):
        return sarnet_request.send(str(self.comm), request, timeout)

    def modal(self, request, timeout=10):
        return sarnet_request.send_modal(str(self.comm), request, timeout)

    def log(self):
        path = self.comm / "bridge.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def wait_log(self, text, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.log():
                return True
            time.sleep(0.05)
        raise AssertionError(f"{text!r} not in bridge.log after {timeout} s:\n{self.log()}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._stderr.close()
        self.display.stop()
        return self.proc.returncode


@pytest.fixture
def devhost(tmp_path):
    hosts = []

    def start(**kwargs):
        host = Host(tmp_path / f"host{len(hosts)}", **kwargs)
        hosts.append(host)
        return host

    yield start
    for host in hosts:
        host.stop()

"""Fixtures for system tests: each test gets its own devhost on its own
display, with its own communication directory and home folder.

    host = devhost(plugins="bridge"|"chat"|Path, args=[...], env={...}, python_at_start=True,
                   wrap=[...])   (wrap: a prefix devhost runs under, e.g. nsenter)
    host.request(dict, timeout=20) / host.modal(dict, timeout=10)   through the bridge
    host.comm, host.home, host.log(), host.wait_log(text, timeout)  bridge.log
    host.state(), host.wait_state(predicate, timeout, what)         devhost's --state-file
    host.click(x, y), host.drag((x, y), (x, y))                     real X pointer input
    host.stderr(), host.stdout(), host.proc, host.pid, host.stop()
"""
import ctypes
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

SOURCE_DIR = Path(os.environ.get("SARNET_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BUILD_DIR = Path(os.environ.get("SARNET_BUILD") or SOURCE_DIR / "build")
sys.path.insert(0, str(SOURCE_DIR / "agent"))

import sarnet_request  # noqa: E402

DEVHOST = BUILD_DIR / "devhost" / "devhost"


def plugin_folder(name):
    """'bridge' or 'chat': a plug-in folder laid out by the build; a Path is used as given."""
    if isinstance(name, Path):
        return name
    return BUILD_DIR / "plugins" / name


def bridge_with_fixture(tmp_path, fixture):
    """A copy of the bridge's plug-in folder with one devhost test plug-in of
    tests/fixtures/devhost_plugins beside it, e.g. "dependent_rows"."""
    folder = tmp_path / f"bridge_with_{fixture}"
    shutil.copytree(plugin_folder("bridge"), folder)
    for library in (BUILD_DIR / "tests" / "fixtures" / "devhost_plugins" / fixture).glob("*.so"):
        shutil.copy(library, folder)
    return folder


class Display:
    """A private Xvfb server on the first free display number."""

    def __init__(self, timeout=20, screen="1920x1080x24"):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", screen, "-nolisten", "tcp", "-s", "0"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        number = ""
        with os.fdopen(read_fd) as r:
            # Xvfb writes its display number once it accepts clients.
            if select.select([r], [], [], timeout)[0]:
                number = r.readline().strip()
        if not number:
            self.stop()
            raise RuntimeError(f"Xvfb did not start within {timeout} s")
        self.name = ":" + number

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Pointer:
    """Real pointer input on one X display through the XTEST extension, as a
    user's mouse would give it (spontaneous events, window-system routing)."""

    def __init__(self, display_name):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                                   ctypes.c_int, ctypes.c_ulong]
        self.xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                                   ctypes.c_ulong]
        self.dpy = self.x11.XOpenDisplay(display_name.encode())
        if not self.dpy:
            raise RuntimeError(f"cannot open X display {display_name}")

    def move(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.dpy, 0, int(x), int(y), 0)
        self.x11.XSync(self.dpy, 0)

    def button(self, number, down):
        self.xtst.XTestFakeButtonEvent(self.dpy, number, 1 if down else 0, 0)
        self.x11.XSync(self.dpy, 0)

    def close(self):
        if self.dpy:
            self.x11.XCloseDisplay(self.dpy)
            self.dpy = None


class Host:
    def __init__(self, tmp, plugins="bridge", args=(), env=None, python_at_start=True,
                 comm=None, ready_timeout=30, dbus=False, wm=False, wrap=(), screen="1920x1080x24"):
        """dbus: a private session bus (the accessibility bus needs one);
        wm: openbox on the display (window activation needs a window manager);
        wrap: a command devhost runs under (it must exec its arguments), such
        as nsenter into a network namespace; screen: Xvfb's screen, WxHxDEPTH.
        host.env is the environment devhost got, for helpers run beside it."""
        self.tmp = Path(tmp)
        self._dbus = self._wm = None
        self.home = self.tmp / "home"
        self.home.mkdir(parents=True, exist_ok=True)
        self.comm = Path(comm) if comm else self.tmp / "comm"
        self.state_path = self.tmp / "state.json"
        self._pointer = None
        self.display = Display(screen=screen)
        full_env = dict(os.environ)
        full_env.update({
            "DISPLAY": self.display.name,
            "QT_QPA_PLATFORM": "xcb",
            "HOME": str(self.home),
            "XDG_RUNTIME_DIR": str(self.tmp),
            "DRAPIX_MCP_COMM_DIR": str(self.comm),
            "PYTHONDONTWRITEBYTECODE": "1",
        })
        full_env.pop("DRAPIX3D_MCP_DIR", None)
        if os.geteuid() == 0:
            full_env["QTWEBENGINE_DISABLE_SANDBOX"] = "1"
        full_env.update(env or {})
        if not DEVHOST.exists():
            self.display.stop()
            raise RuntimeError(f"{DEVHOST} is not built")
        if dbus:
            self._dbus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                          env=full_env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                          stderr=subprocess.DEVNULL, text=True)
            full_env["DBUS_SESSION_BUS_ADDRESS"] = self._dbus.stdout.readline().strip()
        if wm:
            self._wm_log = self.tmp / "openbox.log"
            with open(self._wm_log, "w") as log:
                self._wm = subprocess.Popen(["openbox", "--sm-disable"], env=full_env, stdin=subprocess.DEVNULL,
                                            stdout=log, stderr=subprocess.STDOUT)
            self._wait_window_manager(full_env)
        self.env = full_env
        command = [str(a) for a in wrap] + [str(DEVHOST), "--plugins", str(plugin_folder(plugins)),
                   "--state-file", str(self.state_path)]
        if python_at_start:
            command.append("--python-at-start")
        command += [str(a) for a in args]
        # Files, not pipes: a host that prints a lot (Python's print) must
        # never block on a full pipe nobody reads.
        self.stdout_path = self.tmp / "devhost.stdout"
        self.stderr_path = self.tmp / "devhost.stderr"
        self._stdout = open(self.stdout_path, "w")
        self._stderr = open(self.stderr_path, "w")
        self.proc = subprocess.Popen(command, env=full_env, stdin=subprocess.DEVNULL,
                                     stdout=self._stdout, stderr=self._stderr)
        self._wait_ready(ready_timeout)

    def _wait_window_manager(self, env, timeout=60):
        # Waits for openbox to claim the screen or to exit; the bound only
        # catches a hang, since a loaded machine can take well over 10 s.
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self._wm.poll() is None:
            probe = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env,
                                   capture_output=True, text=True)
            if "window id" in probe.stdout:
                return
            time.sleep(0.05)
        exited = self._wm.poll()
        self._stop_helpers()
        self.display.stop()
        how = f"exited with status {exited}" if exited is not None else f"did not start within {timeout} s"
        raise RuntimeError(f"openbox {how}: {self._wm_log.read_text(errors='replace')[-2000:]!r}")

    def _wait_ready(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for line in self.stdout().splitlines():
                if line.startswith("devhost ready pid="):
                    self.pid = int(line.split("=", 1)[1])
                    return
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        exited = self.proc.poll()
        self.stop()
        how = f"exited with status {exited}" if exited is not None else f"not ready after {timeout} s"
        raise RuntimeError(f"devhost {how}; stdout: {self.stdout()!r}; stderr:\n{self.stderr()}")

    def stdout(self):
        return self.stdout_path.read_text(errors="replace") if self.stdout_path.exists() else ""

    def stderr(self):
        return self.stderr_path.read_text(errors="replace") if self.stderr_path.exists() else ""

    def request(self, request, timeout=20, **options):
        """options: sarnet_request.send's (progress, dialog_check)."""
        return sarnet_request.send(str(self.comm), request, timeout, **options)

    def request_file(self, request, timeout=20, channel=""):
        """Through request.json (or modal-v1/request.json) itself, for tests
        of that file's own rules; the reply, or None after timeout."""
        from handlers.reliability_client import Exchange
        return Exchange(self, channel).send(request, timeout)

    def modal(self, request, timeout=10):
        return sarnet_request.send_modal(str(self.comm), request, timeout)

    def wait_modal(self, title, timeout=10):
        """modal_info through modal-v1 until the active modal dialog has this title."""
        deadline = time.monotonic() + timeout
        while True:
            info = self.modal({"type": "modal_info"})
            if info["status"] == "ok" and info["result"].get("title") == title:
                return info["result"]
            assert time.monotonic() < deadline, f"no modal {title!r}: {info}"
            time.sleep(0.1)

    def chat_event_log(self):
        """The chat plug-in's event log in the host's home folder."""
        path = self.home / ".sarnet" / "plugin" / "python_start.log"
        return path.read_text() if path.exists() else ""

    def chat_servers(self):
        """Process ids of the stand-in chat servers whose parent is the host."""
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                ppid = int(Path(f"/proc/{entry}/stat").read_text().rsplit(")", 1)[1].split()[1])
                command = Path(f"/proc/{entry}/cmdline").read_bytes()
            except (OSError, IndexError, ValueError):
                continue
            if ppid == self.pid and b"chat_server.py" in command:
                found.append(int(entry))
        return found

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

    def state(self):
        """devhost's own view of itself (its keys: devhost/README.md, "State file")."""
        return json.loads(self.state_path.read_text())

    def wait_state(self, predicate, timeout=10, what="the expected host state"):
        """The first state for which predicate(state) is true; fails showing the last one."""
        deadline = time.monotonic() + timeout
        state = None
        while True:
            state = self.state()
            if predicate(state):
                return state
            if time.monotonic() > deadline:
                break
            time.sleep(0.05)
        raise AssertionError(f"devhost never showed {what} within {timeout} s; last state:\n"
                             f"{json.dumps(state, indent=1)}\nstderr:\n{self.stderr()}")

    @property
    def pointer(self):
        if self._pointer is None:
            self._pointer = Pointer(self.display.name)
        return self._pointer

    def click(self, x, y, button=1):
        """A real click at global screen coordinates."""
        self.pointer.move(x, y)
        self.pointer.button(button, True)
        self.pointer.button(button, False)

    def drag(self, start, end, steps=10):
        """A real left-button drag from start to end (global coordinates)."""
        self.pointer.move(*start)
        self.pointer.button(1, True)
        for k in range(1, steps + 1):
            self.pointer.move(start[0] + (end[0] - start[0]) * k / steps,
                              start[1] + (end[1] - start[1]) * k / steps)
        self.pointer.button(1, False)

    def stop(self):
        """SIGTERM (devhost quits cleanly), then kill after 10 s. Returns the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self._pointer is not None:
            self._pointer.close()
        self._stdout.close()
        self._stderr.close()
        self._stop_helpers()
        self.display.stop()
        return self.proc.returncode

    def _stop_helpers(self):
        for helper in (self._wm, self._dbus):
            if helper is not None and helper.poll() is None:
                helper.terminate()
                try:
                    helper.wait(5)
                except subprocess.TimeoutExpired:
                    helper.kill()
                    helper.wait()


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

"""The chat dock plug-in in devhost, with real QtWebEngine and the stand-in chat
server as the host's child process: picking "Sarnet", the server supervision and
its failure dialogs, the compatibility gate, and the dock's control functions."""
import http.server
import json
import os
import shutil
import subprocess
import threading
import time

import pytest

from conftest import BUILD_DIR, plugin_folder

PICK = ["--trigger", "actionPlugin_Sarnet"]


def chat_folder(tmp_path, server=None, version="2025.1.0", with_bridge=False):
    """A copy of the chat folder; server is the server.json object, or "absent"."""
    folder = tmp_path / "chat"
    shutil.copytree(plugin_folder("chat"), folder)
    if server == "absent":
        (folder / "sarnet_chat" / "server.json").unlink()
    elif server is not None:
        (folder / "sarnet_chat" / "server.json").write_text(json.dumps(server))
    (folder / "drapix-version.txt").write_text(version + "\n")
    if with_bridge:  # the bridge plug-in itself, started with the host
        shutil.copy(BUILD_DIR / "plugins" / "bridge" / "libdrapix_mcp_bridge.so", folder)
    return folder


def chat(host, call, timeout=20, **params):
    reply = host.request({"type": "chat", "params": dict(params, call=call)}, timeout)
    assert reply["status"] == "ok", reply
    return reply["result"]


def wait_status(host, ready, timeout=20):
    deadline = time.monotonic() + timeout
    while True:
        status = chat(host, "status")
        if ready(status):
            return status
        assert time.monotonic() < deadline, f"status never ready: {status}"
        time.sleep(0.1)


def evaluate(host, script):
    assert chat(host, "evaluate", script=script) == 1
    return wait_status(host, lambda s: "evaluation" in s)["evaluation"]


def wait_event(host, text, timeout=20):
    deadline = time.monotonic() + timeout
    while text not in host.chat_event_log():
        assert time.monotonic() < deadline, f"{text!r} not in the event log:\n{host.chat_event_log()}"
        time.sleep(0.1)


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def close_modal(host):
    assert host.modal({"type": "modal_click", "params": {"button": "OK"}})["status"] == "ok"


class Page:
    """A local page outside the chat server, for the address override."""

    def __init__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = b"<title>Elsewhere</title>"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()


@pytest.fixture
def page():
    p = Page()
    yield p
    p.server.shutdown()


def test_pick_opens_the_chat_once_and_quitting_ends_its_server(devhost, tmp_path):
    host = devhost(plugins=chat_folder(tmp_path), args=PICK, python_at_start=False)
    wait_event(host, "chat server: http://127.0.0.1:")
    address = host.chat_event_log().split("chat server: ", 1)[1].split()[0]
    status = wait_status(host, lambda s: s.get("url") == address and s.get("loaded"))
    assert status["open"] and status["visible"] and status["dock_area"] == 2
    assert status["plugin_action_connected"] and status["host_title"] == "Drapix"
    assert evaluate(host, "document.title") == "Sarnet chat"
    assert (host.comm / "chat_server.log").read_text().startswith(
        f"Sarnet chat (developer install): {address}\n")

    # The host's Python was brought up through its own action, its editor hidden and closed.
    wait_event(host, "Py_IsInitialized=1 after ")
    assert "closed 1 hidden window(s)" in host.chat_event_log()

    # A second pick shows the same address and launches no second server.
    servers = host.chat_servers()
    assert len(servers) == 1
    assert chat(host, "trigger_plugin") == 1
    assert chat(host, "status")["url"] == address
    time.sleep(0.5)
    assert host.chat_servers() == servers
    assert host.chat_event_log().count("chat server: http://") == 1

    # The page never leaves the announced origin, not even through a link.
    assert evaluate(host, "const a = document.createElement('a'); a.href = 'http://127.0.0.1:1/';"
                          "document.body.appendChild(a); a.click(); 1") == 1
    time.sleep(1)
    assert evaluate(host, "location.href") == address

    assert host.stop() == 0
    deadline = time.monotonic() + 5
    while alive(servers[0]):
        assert time.monotonic() < deadline, "the chat server outlived the host"
        time.sleep(0.1)


def test_address_override_is_shown_without_a_server(devhost, tmp_path, page):
    host = devhost(plugins=chat_folder(tmp_path), args=PICK, env={"SARNET_CHAT_URL": page.url})
    status = wait_status(host, lambda s: s.get("url") == page.url and s.get("loaded"))
    assert status["open"]
    assert evaluate(host, "document.title") == "Elsewhere"
    assert not (host.comm / "chat_server.log").exists()
    assert host.chat_servers() == []


def test_without_a_server_description_the_fixed_port_is_shown(devhost, tmp_path):
    host = devhost(plugins=chat_folder(tmp_path, server="absent"), args=PICK)
    wait_status(host, lambda s: s.get("url") == "http://127.0.0.1:8776/")
    assert not (host.comm / "chat_server.log").exists()
    assert host.chat_servers() == []


NO_COMMAND = "sarnet_chat/server.json names no command. Reinstall the chat plugin."


@pytest.mark.parametrize("server, env, summary, detailed", [
    ({"command": []}, {}, NO_COMMAND, False),
    ({"command": ["/bin/sh", "-c", "echo starting; exit 3"], "bundled": True}, {},
     "its server exited with code 3 before it was ready.", True),
    ({"command": ["/bin/sh", "-c", "echo 'Sarnet chat (x): https://127.0.0.1:5/'"], "bundled": True}, {},
     "its server exited with code 0 before it was ready.", True),
    ({"command": ["/nonexistent/sarnet-chat-server"], "bundled": True}, {},
     "its server could not be run.", True),
    ({"command": ["/bin/true"]}, {"SHELL": ""}, "its server could not be run.", True),
], ids=["no command", "exit before ready", "https readiness line", "program missing", "empty login shell"])
def test_each_failure_to_start_shows_its_dialog(devhost, tmp_path, server, env, summary, detailed):
    host = devhost(plugins=chat_folder(tmp_path, server=server), args=PICK, env=env)
    info = host.wait_modal("Sarnet", timeout=20)
    text = "The Sarnet chat could not start: " + summary
    if detailed:
        text += f"\n\nDetails: {host.comm}/chat_server.log"
    # The bridge's reply escaping writes line feeds as spaces.
    assert text.replace("\n", " ") in info["text"].split(" | ")
    assert info["buttons"] == ["OK"]
    close_modal(host)
    wait_event(host, "chat server: " + summary)
    assert chat(host, "status")["url"] == ""  # still the starting page


def answer_in_thread(host, call):
    """A chat call whose dialog blocks the main thread; the answer arrives later."""
    box = {}
    thread = threading.Thread(target=lambda: box.update(reply=chat(host, call, timeout=30)))
    thread.start()
    return thread, box


def test_compatibility_gate_refuses_a_host_outside_the_range(devhost, tmp_path):
    folder = chat_folder(tmp_path)
    host = devhost(plugins=folder, args=PICK)  # 2025.1.0 is supported: the bridge loads
    wait_status(host, lambda s: s["open"])

    cases = [
        ("2024.1.0", None, "This Sarnet release supports Drapix 2024.1.0. You opened Drapix 2025.1.0. "
                           "Open a supported Drapix version or install a compatible Sarnet release."),
        ("2025.2.0", "2025.1.1", "This Sarnet release supports Drapix 2025.1.1 through 2025.2.0. You opened "
                                 "Drapix 2025.1.0. Open a supported Drapix version or install a compatible "
                                 "Sarnet release."),
        ("1.2", None, "Sarnet's Drapix compatibility information is missing or invalid. Reinstall Sarnet."),
    ]
    for maximum, minimum, message in cases:
        (folder / "drapix-version.txt").write_text(maximum + "\n")
        if minimum:
            (folder / "drapix-min-version.txt").write_text(minimum)
        thread, box = answer_in_thread(host, "trigger_plugin")
        info = host.wait_modal("Sarnet compatibility", timeout=20)
        assert message in info["text"].split(" | ")
        close_modal(host)
        thread.join(30)
        assert box["reply"] == 1
        (folder / "drapix-min-version.txt").unlink(missing_ok=True)


def window_titles(display):
    tree = subprocess.run(["xwininfo", "-root", "-tree"], env=dict(os.environ, DISPLAY=display),
                          capture_output=True, text=True, check=True).stdout
    return tree


def test_unidentified_host_version_loads_nothing(devhost, tmp_path):
    host = devhost(plugins=chat_folder(tmp_path), args=PICK + ["--app-version", "2025.1.0 (build 17)"])
    deadline = time.monotonic() + 20
    while '"Sarnet compatibility"' not in window_titles(host.display.name):
        assert time.monotonic() < deadline, "no compatibility dialog"
        time.sleep(0.2)
    time.sleep(1)
    # Neither the bridge copy nor the chat server was started.
    assert not (host.comm / "bridge.log").exists()
    assert host.chat_servers() == []


def settled_width(host):
    """The dock's width once the queued placement on the right is done."""
    last = None
    for _ in range(30):
        width = wait_status(host, lambda s: s["width"] > 0)["width"]
        if width == last:
            return width
        last = width
        time.sleep(0.3)
    raise AssertionError(f"the dock's width never settled (last {last})")


def test_control_functions_as_an_agent_uses_them(devhost, tmp_path, page):
    # The bridge plug-in of its own answers before anyone picks "Sarnet".
    host = devhost(plugins=chat_folder(tmp_path, with_bridge=True))
    status = chat(host, "status")
    assert status["open"] is False and "url" not in status
    assert status["width"] == status["height"] == status["dock_area"] == 0 and status["host_title"] == ""
    assert chat(host, "open", address="https://127.0.0.1:5/") == 0
    assert chat(host, "open", address="http://localhost:5/") == 0
    assert chat(host, "status")["open"] is False

    assert chat(host, "open", address=page.url) == 1
    wait_status(host, lambda s: s["url"] == page.url and s["loaded"])
    assert evaluate(host, "document.title") == "Elsewhere"

    # Widen first, so there is room to narrow by 120.
    width = settled_width(host)
    assert chat(host, "drag_separator", dx=-200) == 1
    wait_status(host, lambda s: s["width"] > width + 150)  # the host's other docks give way
    width = settled_width(host)
    assert chat(host, "drag_separator", dx=301) == 0
    assert chat(host, "drag_separator", dx=120) == 1
    wait_status(host, lambda s: s["width"] == width - 120)

    assert chat(host, "double_click_title") == 1
    assert wait_status(host, lambda s: s["floating"])["resize_grip_visible"] is False
    assert chat(host, "double_click_title") == 1
    assert wait_status(host, lambda s: not s["floating"])["dock_area"] == 2

    assert chat(host, "capture", path=str(tmp_path / "dock.png")) == 1
    assert chat(host, "capture_host", path=str(tmp_path / "host.png")) == 1
    assert (tmp_path / "host.png").stat().st_size > 0
    assert chat(host, "close") == 1
    assert chat(host, "toggle") == 0  # the dock button is hidden with the dock

    assert chat(host, "dispose") == 1
    status = chat(host, "status")
    assert status["open"] is False and status["plugin_action_connected"] is False
    assert chat(host, "capture", path=str(tmp_path / "gone.png")) == 0

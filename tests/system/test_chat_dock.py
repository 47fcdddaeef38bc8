"""The chat dock plug-in in devhost, with real QtWebEngine and the stand-in chat
server as the host's child process: picking "Sarnet", the server supervision and
its failure dialogs, the compatibility gate, and the dock's control functions;
what a dead server, another local user or the page itself can no longer do."""
import http.client
import http.server
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from conftest import BUILD_DIR, SOURCE_DIR, plugin_folder

PICK = ["--trigger", "actionPlugin_Sarnet"]
CHAT_SERVER = str(SOURCE_DIR / "agent" / "chat_server.py")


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


def shown_text(host, text, timeout=20):
    """The page's text once it shows `text`: a page still loading has no body
    for a moment, and an evaluation then answers nothing."""
    deadline = time.monotonic() + timeout
    while True:
        shown = evaluate(host, "document.body ? document.body.innerText : ''") or ""
        if text in shown:
            return shown
        assert time.monotonic() < deadline, f"{text!r} never shown; the page shows {shown!r}"
        time.sleep(0.1)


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

    def __init__(self, body=b"<title>Elsewhere</title>"):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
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


def test_pick_opens_the_chat_once_and_quitting_ends_its_server(devhost, tmp_path, listeners):
    host = devhost(plugins=chat_folder(tmp_path), args=PICK, python_at_start=False)
    wait_event(host, "chat server: http://127.0.0.1:")
    address = host.chat_event_log().split("chat server: ", 1)[1].split()[0]
    status = wait_status(host, lambda s: s.get("url") == address and s.get("loaded"))
    assert status["open"] and status["visible"] and status["dock_area"] == 2
    assert status["plugin_action_connected"] and status["host_title"] == "Drapix"
    assert evaluate(host, "document.title") == "Sarnet chat"
    assert (host.comm / "chat_server.log").read_text().startswith(
        f"Sarnet chat (developer install): {address}\n")
    # The page's own requests carry the server's token, which neither the
    # server's command line nor its log shows.
    assert evaluate(host, "window.reply = null; fetch('/api/message', {method: 'POST', body: "
                          "JSON.stringify({text: 'hello'})}).then(r => r.json()).then(j => window.reply = j.reply); 1") == 1
    deadline = time.monotonic() + 10
    while (reply := evaluate(host, "window.reply")) is None:
        assert time.monotonic() < deadline, "the page's message got no reply"
        time.sleep(0.1)
    assert reply == "(stand-in agent) I read: hello"
    [server] = host.chat_servers()
    token = server_token(server)
    assert len(token) == 64
    assert token.encode() not in Path(f"/proc/{server}/cmdline").read_bytes()
    assert token not in (host.comm / "chat_server.log").read_text()
    # A request of the page to another origin goes without it.
    elsewhere = listeners(tmp_path)
    assert evaluate(host, f"new Image().src = 'http://127.0.0.1:{elsewhere.port}/pixel'; 1") == 1
    deadline = time.monotonic() + 10
    while not elsewhere.connections():
        assert time.monotonic() < deadline, "the page's request to another origin never came"
        time.sleep(0.1)
    assert "GET /pixel" in elsewhere.connections()[0]
    assert "sarnet-token" not in elsewhere.connections()[0].lower()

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


def server_token(pid):
    environ = Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
    [token] = [entry.split(b"=", 1)[1] for entry in environ if entry.startswith(b"SARNET_CHAT_TOKEN=")]
    return token.decode()


# The launch contract's readiness line, as a chat plug-in of any version reads it.
READINESS = re.compile(r"^Sarnet chat \([^)]*\): (http://127\.0\.0\.1:\d+/)\s*$")
TOKEN = "0123456789abcdef" * 4


@pytest.fixture(scope="module")
def chat_server():
    """The stand-in chat server on its own, started as the chat plug-in starts it."""
    proc = subprocess.Popen(["/usr/bin/python3", CHAT_SERVER, "--port", "0", "--parent", str(os.getpid())],
                            env=dict(os.environ, SARNET_CHAT_TOKEN=TOKEN), stdout=subprocess.PIPE, text=True)
    match = READINESS.match(proc.stdout.readline())
    assert match, "no readiness line"
    yield int(match.group(1).rsplit(":", 1)[1].strip("/"))
    proc.kill()
    proc.wait()


def ask(port, method, path, headers):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    connection.putrequest(method, path, skip_host=True)
    for name, value in headers:
        connection.putheader(name, value)
    body = b'{"text": "hi"}' if method == "POST" else b""
    connection.putheader("Content-Length", str(len(body)))
    connection.endheaders(body)
    status = connection.getresponse().status
    connection.close()
    return status


@pytest.mark.parametrize("headers, status", [
    (lambda port: [("Host", f"127.0.0.1:{port}"), ("X-Sarnet-Token", TOKEN)], 200),
    (lambda port: [("Host", "rebind.attacker.example"), ("X-Sarnet-Token", TOKEN)], 403),
    (lambda port: [("Host", f"localhost:{port}"), ("X-Sarnet-Token", TOKEN)], 403),
    (lambda port: [("Host", "127.0.0.1"), ("X-Sarnet-Token", TOKEN)], 403),
    (lambda port: [("X-Sarnet-Token", TOKEN)], 403),
    (lambda port: [("Host", f"127.0.0.1:{port}")], 403),
    (lambda port: [("Host", f"127.0.0.1:{port}"), ("X-Sarnet-Token", TOKEN[:-1] + "0")], 403),
    (lambda port: [("Host", f"127.0.0.1:{port}"), ("X-Sarnet-Token", TOKEN), ("X-Sarnet-Token", TOKEN)], 403),
], ids=["its own address with the token", "a rebound name", "localhost", "no port", "no Host",
        "no token", "a wrong token", "two tokens"])
@pytest.mark.parametrize("method, path", [("GET", "/"), ("POST", "/api/message")])
def test_the_chat_server_answers_only_its_own_address_with_its_token(chat_server, headers, status, method, path):
    assert ask(chat_server, method, path, headers(chat_server)) == status


def test_the_chat_server_logs_a_strangers_requests_as_a_count_and_its_own_lines_escaped_and_cut(tmp_path):
    # Its log goes to chat_server.log: a request of someone else's must not be
    # able to write there at all (only a count), and even a request with the
    # token neither a terminal escape, nor a line of its own, nor a long one.
    log = tmp_path / "server.err"
    with open(log, "w") as err:
        proc = subprocess.Popen(["/usr/bin/python3", CHAT_SERVER, "--port", "0"],
                                env=dict(os.environ, SARNET_CHAT_TOKEN=TOKEN), stdout=subprocess.PIPE, stderr=err,
                                text=True)
    try:
        port = int(READINESS.match(proc.stdout.readline()).group(1).rsplit(":", 1)[1].strip("/"))
        for _ in range(3):
            with socket.create_connection(("127.0.0.1", port), timeout=10) as connection:
                connection.sendall(b"GET /\x1b]0;title\x07\x1b[2J\rforged line\x7f HTTP/1.0\r\nHost: x\r\n\r\n")
                assert connection.recv(100).startswith(b"HTTP/1.0 403")
        with socket.create_connection(("127.0.0.1", port), timeout=10) as connection:
            connection.sendall(b"GET /\x1b[2J\rown line" + b"x" * 1000 + b" HTTP/1.0\r\nHost: 127.0.0.1:%d\r\n"
                               b"X-Sarnet-Token: %s\r\n\r\n" % (port, TOKEN.encode()))
            assert connection.recv(100).startswith(b"HTTP/1.0 400")
        # Refusals are counted for a while, then logged as one line.
        deadline = time.monotonic() + 30
        while b"refused 3 requests" not in log.read_bytes():
            assert time.monotonic() < deadline, log.read_bytes()
            time.sleep(0.1)
    finally:
        proc.kill()
        proc.wait()
    text = log.read_bytes().decode()
    assert not re.search(r"[\x00-\x09\x0b-\x1f\x7f]", text), repr(text)
    assert "forged line" not in text and "title" not in text, text
    assert 'GET /\\x1b[2J\\rown linexxx' in text, text
    assert all(len(line) <= 200 for line in text.splitlines()), text


def closed_by_the_server(connection):
    try:
        return connection.recv(10) == b""
    except ConnectionResetError:
        return True


def test_the_chat_server_closes_idle_connections_and_caps_those_waiting(chat_server):
    # A connection that sends nothing holds no thread and is closed after 5 s.
    idle = socket.create_connection(("127.0.0.1", chat_server), timeout=30)
    opened = time.monotonic()
    assert closed_by_the_server(idle)
    assert time.monotonic() - opened >= 4
    idle.close()
    # Past 256 waiting, each new one pushes the oldest out; the page is still served.
    many = [socket.create_connection(("127.0.0.1", chat_server), timeout=30) for _ in range(300)]
    try:
        assert ask(chat_server, "GET", "/api/info", [("Host", f"127.0.0.1:{chat_server}"),
                                                     ("X-Sarnet-Token", TOKEN)]) == 200
        assert all(closed_by_the_server(c) for c in many[:40])
    finally:
        for c in many:
            c.close()


def test_the_chat_server_needs_a_token_to_start():
    env = {k: v for k, v in os.environ.items() if k != "SARNET_CHAT_TOKEN"}
    result = subprocess.run(["/usr/bin/python3", CHAT_SERVER, "--port", "0"], env=env,
                            capture_output=True, text=True, timeout=30)
    assert result.returncode == 2
    assert "SARNET_CHAT_TOKEN" in result.stderr and result.stdout == ""


def test_address_override_is_shown_without_a_server(devhost, tmp_path, page):
    host = devhost(plugins=chat_folder(tmp_path), args=PICK, env={"SARNET_CHAT_URL": page.url})
    status = wait_status(host, lambda s: s.get("url") == page.url and s.get("loaded"))
    assert status["open"]
    assert evaluate(host, "document.title") == "Elsewhere"
    assert not (host.comm / "chat_server.log").exists()
    assert host.chat_servers() == []


# Listens on HOST PORT (0: any free port), prints the port, then one line per
# connection with what the client sent, and answers with a page of its own.
LISTENER = r"""
import socket, sys
host, port = sys.argv[1], int(sys.argv[2])
s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((host, port))
s.listen(16)
print(s.getsockname()[1], flush=True)
body = b"<title>Someone else</title><form id=form><input id=input></form>"
while True:
    c, _ = s.accept()
    c.settimeout(2)
    try:
        data = c.recv(65536)
    except OSError:
        data = b""
    print(repr(data), flush=True)
    try:
        c.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    except OSError:
        pass
    c.close()
"""


class Listener:
    """A program listening on a local port, as this user or as another one
    (uid 65534, through setpriv), that records every connection it gets."""

    def __init__(self, tmp_path, port=0, other_user=False, enter=()):
        self.record = tmp_path / f"listener-{port}-{other_user}.out"
        command = list(enter)
        if other_user:
            command += ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        command += ["/usr/bin/python3", "-c", LISTENER, "127.0.0.1", str(port)]
        with open(self.record, "w") as out:
            self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while not self.lines():
            assert self.proc.poll() is None, f"the listener ended: {self.record.read_text()}"
            assert time.monotonic() < deadline, "the listener never listened"
            time.sleep(0.05)
        self.port = int(self.lines()[0])

    def lines(self):
        return [line for line in self.record.read_text().splitlines() if line]

    def connections(self):
        return self.lines()[1:]

    def stop(self):
        self.proc.kill()
        self.proc.wait()


@pytest.fixture
def listeners():
    started = []
    yield lambda *args, **kwargs: started.append(Listener(*args, **kwargs)) or started[-1]
    for listener in started:
        listener.stop()


def needs_root_for(what):
    if os.geteuid() != 0:
        pytest.skip(f"{what} needs root (setpriv to uid 65534); these tests run as uid {os.geteuid()}")


# Brings up the loopback interface of a new network namespace, then holds the
# namespace open until its standard input closes.
HOLD_NAMESPACE = r"""
import fcntl, socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
flags = struct.unpack("16sH", fcntl.ioctl(s, 0x8913, struct.pack("16sH", b"lo", 0))[:18])[1]  # SIOCGIFFLAGS
fcntl.ioctl(s, 0x8914, struct.pack("16sH", b"lo", flags | 1))  # SIOCSIFFLAGS, IFF_UP
print("ready", flush=True)
sys.stdin.read()
"""


@pytest.fixture
def network_namespace():
    """A network namespace with only its own loopback, so a test may use the
    fixed chat port whatever else on this machine listens there. Yields the
    command prefix that runs a program inside it."""
    needs_root_for("a network namespace of its own (unshare --net)")
    holder = subprocess.Popen(["unshare", "--net", "--", "/usr/bin/python3", "-c", HOLD_NAMESPACE],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if holder.stdout.readline().strip() != "ready":
        holder.kill()
        pytest.skip(f"no network namespace could be made here: {holder.communicate()[1].strip()}")
    yield ["nsenter", f"--net=/proc/{holder.pid}/ns/net", "--"]
    holder.stdin.close()
    holder.wait(10)


FIXED = "http://127.0.0.1:8776/"


@pytest.mark.parametrize("listener, reason", [
    (None, "Nothing listens on 127.0.0.1:8776."),
    ("another user", "Another user's program listens on 127.0.0.1:8776, so the chat was not opened there."),
    ("this user", None),
], ids=["nobody listens", "another user listens", "this user listens"])
def test_the_fixed_address_opens_only_on_the_users_own_program(devhost, tmp_path, network_namespace, listeners,
                                                               listener, reason):
    program = None
    if listener:
        program = listeners(tmp_path, 8776, other_user=listener == "another user", enter=network_namespace)
    host = devhost(plugins=chat_folder(tmp_path, server="absent"), args=PICK, wrap=network_namespace)
    if reason is None:
        wait_status(host, lambda s: s.get("url") == FIXED and s.get("loaded"))
        assert evaluate(host, "document.title") == "Someone else"
        assert program.connections()
    else:
        status = wait_status(host, lambda s: s.get("stopped") == reason)
        assert status["url"] == "" and status["open"]
        time.sleep(1)
        assert chat(host, "status")["loaded"] is False
        assert shown_text(host, reason).count(reason) == 1
        if program:
            assert program.connections() == []
        wait_event(host, f"chat address {FIXED} not opened: {reason}")
    assert not (host.comm / "chat_server.log").exists()
    assert host.chat_servers() == []


def test_an_address_that_changes_hands_is_closed_while_shown(devhost, tmp_path, listeners):
    needs_root_for("another user's listener")
    own = listeners(tmp_path)
    address = f"http://127.0.0.1:{own.port}/"
    host = devhost(plugins=chat_folder(tmp_path), args=PICK, env={"SARNET_CHAT_URL": address})
    wait_status(host, lambda s: s.get("url") == address and s.get("loaded"))
    assert evaluate(host, "document.title") == "Someone else"
    time.sleep(1)  # the watch's ticks find the user's own program
    assert chat(host, "status")["url"] == address

    # The user's program stops; another user takes the port.
    own.stop()
    other = listeners(tmp_path, own.port, other_user=True)
    reasons = [f"Another user's program listens on 127.0.0.1:{own.port} now, so the chat was closed.",
               # when a tick came between the two
               f"Nothing listens on 127.0.0.1:{own.port} any more, so the chat was closed."]
    status = wait_status(host, lambda s: s.get("stopped") in reasons)
    assert status["url"] == ""
    wait_event(host, f"chat address {address} closed: ")
    assert evaluate(host, TYPE_A_MESSAGE) is False
    assert evaluate(host, "location.reload(); 1") == 1
    time.sleep(1)
    assert other.connections() == []


TYPE_A_MESSAGE = """(() => {
  const input = document.getElementById('input');
  if (!input) return false;
  input.value = 'my API key is 1234';
  document.getElementById('form').requestSubmit();
  return true;
})()"""


def test_a_dead_servers_address_is_never_trusted_again(devhost, tmp_path, listeners):
    needs_root_for("another user's listener")
    host = devhost(plugins=chat_folder(tmp_path), args=PICK)
    wait_event(host, "chat server: http://127.0.0.1:")
    address = host.chat_event_log().split("chat server: ", 1)[1].split()[0]
    wait_status(host, lambda s: s.get("url") == address and s.get("loaded"))
    [server] = host.chat_servers()

    os.kill(server, signal.SIGKILL)
    status = wait_status(host, lambda s: s.get("stopped") == "The chat server was stopped by signal 9 (SIGKILL).")
    assert status["url"] == "" and status["loaded"] is False
    wait_event(host, "chat server was stopped by signal 9 (SIGKILL)")
    # Another local user takes the port at once.
    other = listeners(tmp_path, int(address.rsplit(":", 1)[1].strip("/")), other_user=True)

    # The user types a message, then reloads: nothing reaches the other user.
    assert evaluate(host, TYPE_A_MESSAGE) is False
    shown_text(host, "To start it again, pick Sarnet")
    assert evaluate(host, "location.reload(); 1") == 1
    time.sleep(1.5)
    status = chat(host, "status")
    assert status["url"] == "" and status["loaded"] is False and "stopped" in status
    assert evaluate(host, "document.title") != "Someone else"
    assert other.connections() == []


def test_a_page_that_loops_on_alert_never_blocks_the_host(devhost, tmp_path):
    page = Page(b"<title>Alerts</title><script>setInterval(() => alert('again'), 5);"
                b"addEventListener('load', () => { window.answers = [confirm('Sure?'), prompt('Name?')]; });"
                b"</script>")
    try:
        host = devhost(plugins=chat_folder(tmp_path), args=PICK, env={"SARNET_CHAT_URL": page.url})
        wait_status(host, lambda s: s.get("url") == page.url and s.get("loaded"))
        log = host.comm / "chat_server.log"
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            assert chat(host, "status")["modal"] == ""
            assert host.request({"type": "ping"}, timeout=5)["status"] == "ok"
            assert host.modal({"type": "modal_info"})["result"]["modal"] is False
        assert evaluate(host, "JSON.stringify(window.answers)") == "[false,null]"
        text = log.read_text()
        # Twenty dialogs of the page's load are logged, then one line for the rest.
        assert text.count("chat page ") == 20
        assert text.endswith("chat page: further dialogs are not logged until the page loads again\n")
    finally:
        page.server.shutdown()


def window_id(display, title):
    """The X window whose name is exactly title (the first one listed)."""
    for line in window_titles(display).splitlines():
        if f'"{title}"' in line:
            return line.split()[0]
    return None


def test_the_plugins_own_dialog_stays_visible_while_python_comes_up(devhost, tmp_path):
    # A server that fails after 1 s, an interpreter that needs 2 s.
    server = {"command": ["/bin/sh", "-c", "sleep 1; exit 3"], "bundled": True}
    host = devhost(plugins=chat_folder(tmp_path, server=server), args=PICK + ["--python-delay", "2000"],
                   python_at_start=False)
    text = "The Sarnet chat could not start: its server exited with code 3 before it was ready."
    assert text in host.wait_modal("Sarnet", timeout=20)["text"]
    wait_event(host, "Py_IsInitialized=1 after ")
    assert "closed 1 hidden window(s)" in host.chat_event_log()
    # Still up once the start-up has closed what it hid, and never made transparent.
    assert text in host.wait_modal("Sarnet", timeout=1)["text"]
    opacity = subprocess.run(["xprop", "-id", window_id(host.display.name, "Sarnet"), "_NET_WM_WINDOW_OPACITY"],
                             env=dict(os.environ, DISPLAY=host.display.name), capture_output=True, text=True).stdout
    assert "not found" in opacity or "4294967295" in opacity, opacity
    close_modal(host)


def test_a_modal_python_editor_is_closed_once_python_is_up(devhost, tmp_path):
    host = devhost(plugins=chat_folder(tmp_path), args=PICK + ["--python-editor-modal"], python_at_start=False)
    wait_event(host, "Py_IsInitialized=1 after ")
    assert "closed 1 hidden window(s)" in host.chat_event_log()
    host.wait_state(lambda s: s["python"]["initialized"] and not s["python"]["editor_visible"] and not s["modal"],
                    what="Python up, its editor closed and no modal window")
    assert chat(host, "status")["modal"] == ""


QUEUED_WINDOW = BUILD_DIR / "tests" / "fixtures" / "devhost_plugins" / "queued_window" / \
    "libdevhost_fixture_queued_window.so"


@pytest.mark.parametrize("console_at_start", ["0", "1"],
                         ids=["a console made on the later turn", "a console made hidden at start-up"])
def test_windows_the_python_action_shows_later_are_hidden_and_closed_too(devhost, tmp_path, console_at_start):
    # devhost's editor shows while the action runs, the plug-in's console on a
    # later turn; Python comes up half a second after the action.
    folder = chat_folder(tmp_path)
    shutil.copy(QUEUED_WINDOW, folder)
    host = devhost(plugins=folder, args=PICK + ["--python-delay", "500"], python_at_start=False,
                   env={"DEVHOST_FIXTURE_CONSOLE_AT_START": console_at_start})
    wait_event(host, "Py_IsInitialized=1 after ")
    assert "closed 2 hidden window(s)" in host.chat_event_log()
    assert "queued window: Python Console shown with opacity 0\n" in host.stderr()
    deadline = time.monotonic() + 10
    while "queued window: Python Console closed" not in host.stderr():
        assert time.monotonic() < deadline, f"the console was never closed:\n{host.stderr()}"
        time.sleep(0.1)
    host.wait_state(lambda s: s["python"]["initialized"] and not s["python"]["editor_visible"],
                    what="Python up and its editor closed")
    assert window_id(host.display.name, "Python Console") is None


def group_members(group):
    """Live (not zombie) processes of a process group."""
    members = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                fields = Path(f"/proc/{entry}/stat").read_text().rsplit(")", 1)[1].split()
            except (OSError, IndexError):
                continue
            if fields[0] != "Z" and int(fields[2]) == group:
                members.append(int(entry))
    return members


@pytest.mark.parametrize("end, wrapper", [
    # A wrapper that forks the real server and something that never watches its parent.
    ("quit", '"$0" "$@" & sleep 300 & wait'),
    # PR_SET_PDEATHSIG ends the wrapper; the real server follows its parent.
    ("SIGKILL", '"$0" "$@" & wait'),
], ids=["host quits", "host is killed"])
def test_no_process_of_the_servers_group_outlives_the_host(devhost, tmp_path, end, wrapper):
    server = {"command": ["/bin/sh", "-c", wrapper, "/usr/bin/python3", CHAT_SERVER], "bundled": True}
    host = devhost(plugins=chat_folder(tmp_path, server=server), args=PICK)
    wait_event(host, "chat server: http://127.0.0.1:")
    [group] = host.chat_servers()  # the wrapper leads the group
    assert len(group_members(group)) == (3 if "sleep" in wrapper else 2)
    if end == "quit":
        assert host.stop() == 0
    else:
        host.proc.kill()
        host.proc.wait()
    deadline = time.monotonic() + 5
    while group_members(group):
        assert time.monotonic() < deadline, f"left of the server's group: {group_members(group)}"
        time.sleep(0.1)


# Calls DoFunction of the copy of the chat plug-in named in params.plugin,
# then answers with that copy's status.
COPY_HANDLER = r"""
import ctypes, json, os

def process_command(text):
    request = json.loads(text)
    copy = ctypes.CDLL(request["params"]["plugin"], mode=os.RTLD_NOLOAD)
    copy.DoFunction()
    copy.sarnet_chat_status.restype = ctypes.c_char_p
    return {"id": request.get("id"), "status": "ok", "result": json.loads(copy.sarnet_chat_status())}
"""


def test_a_second_copy_of_the_plugin_adds_nothing_but_a_log_line(devhost, tmp_path):
    folder = chat_folder(tmp_path)
    first = folder / "libsarnet_chat_dock_prototype.so"
    second = folder / "libsarnet_chat_dock_prototype_copy.so"
    shutil.copy(first, second)
    handler = tmp_path / "copy_handler.py"
    handler.write_text(COPY_HANDLER)
    host = devhost(plugins=folder, args=PICK, env={"DRAPIX_MCP_HANDLER_PATH": str(handler)})
    wait_event(host, "chat server: http://127.0.0.1:")
    reply = host.request({"id": "copy", "type": "call", "params": {"plugin": str(second)}})
    assert reply["status"] == "ok", reply
    assert reply["result"]["open"] is False
    wait_event(host, f"Sarnet chat plug-in {second} ignored: {first} already runs the chat")
    time.sleep(1)
    assert len(host.chat_servers()) == 1
    assert host.chat_event_log().count("chat server: http://") == 1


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
    wait_status(host, lambda s: s["width"] == width + 200)  # the host's other docks give way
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
    # Captures show the user's work: the user's alone.
    assert [(tmp_path / name).stat().st_mode & 0o777 for name in ("dock.png", "host.png")] == [0o600, 0o600]
    assert chat(host, "close") == 1
    assert chat(host, "toggle") == 0  # the dock button is hidden with the dock

    assert chat(host, "dispose") == 1
    status = chat(host, "status")
    assert status["open"] is False and status["plugin_action_connected"] is False
    assert chat(host, "capture", path=str(tmp_path / "gone.png")) == 0


# The logs' folders may be the communication directory another user made
# world-writable (the bridge refuses it, the chat still logs there): a link
# planted at a log's name must never be written through.
@pytest.mark.parametrize("planted, written", [
    ("comm/chat_server.log", "home/.sarnet/plugin/python_start.log"),
    ("home/.sarnet/plugin/python_start.log", "comm/chat_server.log"),
])
def test_a_link_at_a_log_is_never_written_through(devhost, tmp_path, planted, written):
    victim = tmp_path / "victim.txt"
    victim.write_bytes(b"the user's own file\n")
    (tmp_path / "host0" / "comm").mkdir(parents=True)
    (tmp_path / "host0" / "home" / ".sarnet" / "plugin").mkdir(parents=True)
    os.chmod(tmp_path / "host0" / "comm", 0o777)
    os.symlink(victim, tmp_path / "host0" / planted)
    host = devhost(plugins=chat_folder(tmp_path), args=PICK, python_at_start=False)
    assert host.tmp == tmp_path / "host0"
    deadline = time.monotonic() + 20
    log = host.tmp / written
    while not (log.exists() and "http://127.0.0.1:" in log.read_text()):
        assert time.monotonic() < deadline, f"the server's address never reached {log}"
        time.sleep(0.1)
    time.sleep(0.5)
    assert victim.read_bytes() == b"the user's own file\n"
    assert (host.tmp / planted).is_symlink()

#!/usr/bin/env python3
"""Stand-in Sarnet chat server (Python standard library only).

The chat plug-in starts it with the command of sarnet_chat/server.json plus
"--port 0 --parent <host pid>", and gives it a per-launch random token in
SARNET_CHAT_TOKEN. It listens on 127.0.0.1 only, announces its address with
one line on standard output:

    Sarnet chat (Drapix 2025.1.0): http://127.0.0.1:PORT/

and serves a small chat page that shows the host version and every
"sarnet-selection" event the dock sends it. It answers a request only when
its Host header is exactly the announced 127.0.0.1:PORT (a page elsewhere
that rebinds a name to 127.0.0.1 sends its own name) and its X-Sarnet-Token
header is the token (which the dock adds to every request of its page, and
another local user does not know); anything else gets 403. It exits when its
parent (the host) is gone. A release install passes the host version in
SARNET_DRAPIX_HOST_VERSION; a developer install does not.

Anyone on the machine can reach the port (/proc/net/tcp names it), so what a
stranger sends costs little: one thread (the gate) reads every connection's
request head without blocking, within HEAD_SECONDS and HEAD_BYTES, checks
Host and token there and answers a refusal itself; only a request that
passed reaches one of WORKERS threads. At most MAX_WAITING connections wait
for their head (a new one pushes the oldest out), the listen backlog is
BACKLOG, refusals are logged as one count every REFUSED_EVERY seconds, and a
logged line is cut to LOG_LINE characters.

    SARNET_CHAT_TOKEN=$(python3 -c 'import secrets; print(secrets.token_hex(32))') \
        python3 agent/chat_server.py --port 0 --parent $$
"""
import argparse
import collections
import hmac
import html
import http.client
import io
import json
import os
import queue
import selectors
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Sarnet chat</title>
<style>
body {{ margin: 0; background: #141416; color: #dedede; font: 13px sans-serif;
       display: flex; flex-direction: column; height: 100vh; }}
header {{ padding: 8px 10px; color: #a1a1aa; border-bottom: 1px solid #1e1e21; }}
#log {{ flex: 1; overflow-y: auto; padding: 8px 10px; }}
#log p {{ margin: 0 0 6px; }}
.you {{ color: #9ec1ff; }} .agent {{ color: #b5d99c; }} .event {{ color: #7c9383; font-style: italic; }}
form {{ display: flex; border-top: 1px solid #1e1e21; }}
input {{ flex: 1; background: #1e1e21; color: #dedede; border: none; padding: 8px; }}
</style></head>
<body>
<header>Sarnet chat · <span id="host">{host}</span> ·
  selection events: <span id="selections">0</span></header>
<div id="log"></div>
<form id="form"><input id="input" placeholder="Message Sarnet" autocomplete="off"></form>
<script>
const log = document.getElementById("log");
function say(kind, text) {{
  const p = document.createElement("p");
  p.className = kind;
  p.textContent = text;
  log.appendChild(p);
  log.scrollTop = log.scrollHeight;
}}
window.sarnetSelections = [];
window.addEventListener("sarnet-selection", () => {{
  const at = new Date().toLocaleTimeString();
  window.sarnetSelections.push(at);
  document.getElementById("selections").textContent = window.sarnetSelections.length;
  say("event", "selection may have changed (" + at + ")");
}});
document.getElementById("form").addEventListener("submit", async (e) => {{
  e.preventDefault();
  const input = document.getElementById("input");
  const text = input.value.trim();
  if (!text) return;
  input.value = "";
  say("you", text);
  const reply = await fetch("/api/message", {{method: "POST", body: JSON.stringify({{text}})}});
  say("agent", (await reply.json()).reply);
}});
</script>
</body></html>
"""


def host_label():
    version = os.environ.get("SARNET_DRAPIX_HOST_VERSION", "")
    # The readiness line's parenthesised part may hold no closing parenthesis.
    label = f"Drapix {version}" if version else "developer install"
    return label.replace(")", "")


TOKEN_HEADER = "X-Sarnet-Token"
# As the bridge escapes its log.
LOG_ESCAPES = {c: f"\\x{c:02x}" for c in [*range(32), 127]} | {10: "\\n", 13: "\\r", 9: "\\t"}
LOG_LINE = 200            # characters of one logged line, escapes included
HEAD_SECONDS = 5          # a connection's whole request head, from its accept
HEAD_BYTES = 16 * 1024
MAX_WAITING = 256         # connections waiting for their head
WORKERS = 8               # threads answering checked requests
BACKLOG = 1024
REFUSED_EVERY = 10        # seconds between two counts of refused requests
FORBIDDEN = (b"HTTP/1.0 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\n"
             b"Content-Length: 10\r\nCache-Control: no-store\r\nConnection: close\r\n\r\nforbidden\n")


def log_line(text):
    """One line on stderr (the chat's server log): no control character, at most LOG_LINE characters."""
    text = text.translate(LOG_ESCAPES)
    if len(text) > LOG_LINE:
        text = text[:LOG_LINE - 3] + "..."
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


def allowed(head, announced_host, token):
    """Only the announced address, and only with this launch's token (head: the request's head, bytes)."""
    try:
        headers = http.client.parse_headers(io.BytesIO(head.split(b"\r\n", 1)[1]))
    except (IndexError, http.client.HTTPException):
        return False
    hosts = headers.get_all("Host") or []
    tokens = headers.get_all(TOKEN_HEADER) or []
    if hosts != [announced_host] or len(tokens) != 1:
        return False
    return hmac.compare_digest(tokens[0].encode("utf-8", "replace"), token)


class _Prefixed(io.RawIOBase):
    """The connection's bytes, starting with those the gate already read."""

    def __init__(self, prefix, connection):
        self.prefix = prefix
        self.connection = connection

    def readable(self):
        return True

    def readinto(self, buffer):
        if self.prefix:
            n = min(len(buffer), len(self.prefix))
            buffer[:n] = self.prefix[:n]
            self.prefix = self.prefix[n:]
            return n
        return self.connection.recv_into(buffer)


class ChatHandler(BaseHTTPRequestHandler):
    """Answers one request the gate let through (prefix: what it read of it)."""
    server_version = "SarnetChat/1"
    timeout = HEAD_SECONDS

    def __init__(self, connection, address, server, prefix):
        self.prefix = prefix
        super().__init__(connection, address, server)

    def setup(self):
        super().setup()
        self.rfile.close()
        self.rfile = io.BufferedReader(_Prefixed(self.prefix, self.connection))

    def _allowed(self):
        """Checked again on what was parsed here, which the gate's check must agree with."""
        hosts = self.headers.get_all("Host") or []
        tokens = self.headers.get_all(TOKEN_HEADER) or []
        if hosts != [self.server.announced_host] or len(tokens) != 1:
            return False
        return hmac.compare_digest(tokens[0].encode("utf-8", "replace"), self.server.token)

    def _forbidden(self):
        self._send(403, "forbidden\n", "text/plain; charset=utf-8")

    def _send(self, status, body, content_type):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if not self._allowed():
            self._forbidden()
        elif self.path == "/":
            self._send(200, PAGE.format(host=html.escape(host_label())), "text/html; charset=utf-8")
        elif self.path == "/api/info":
            info = {"host_version": os.environ.get("SARNET_DRAPIX_HOST_VERSION", ""), "pid": os.getpid()}
            self._send(200, json.dumps(info), "application/json")
        else:
            self._send(404, "not found\n", "text/plain; charset=utf-8")

    def do_POST(self):
        if not self._allowed():
            self._forbidden()
            return
        if self.path != "/api/message":
            self._send(404, "not found\n", "text/plain; charset=utf-8")
            return
        try:
            length = min(int(self.headers.get("Content-Length", "0")), 64 * 1024)
            text = str(json.loads(self.rfile.read(length) or b"{}").get("text", ""))
        except (ValueError, AttributeError):
            self._send(400, json.dumps({"reply": "That message was not understood."}), "application/json")
            return
        reply = f"(stand-in agent) I read: {text[:500]}"
        self._send(200, json.dumps({"reply": reply}), "application/json")

    def log_message(self, format, *args):
        # A request line is anyone's to choose: no control character of it
        # reaches the log (a line of its own, a terminal escape), nor more than a line's worth.
        log_line("chat server: " + (format % args))


class Gate:
    """The listening socket and every connection until its request head is checked."""

    def __init__(self, listener, announced_host, token):
        self.listener = listener
        self.announced_host = announced_host
        self.token = token
        self.selector = selectors.DefaultSelector()
        self.waiting = collections.OrderedDict()  # socket -> (accepted at, address, bytes read), oldest first
        self.checked = queue.Queue(maxsize=64)
        self.refused = 0

    def serve(self):
        for _ in range(WORKERS):
            threading.Thread(target=self._work, daemon=True).start()
        self.listener.setblocking(False)
        self.selector.register(self.listener, selectors.EVENT_READ)
        report = time.monotonic() + REFUSED_EVERY
        while True:
            for key, _ in self.selector.select(timeout=0.5):
                try:
                    if key.fileobj is self.listener:
                        self._accept()
                    else:
                        self._read(key.fileobj)
                except Exception as e:  # one connection's failure never ends the server
                    log_line(f"chat server: a connection failed: {type(e).__name__}: {e}")
            now = time.monotonic()
            while self.waiting:
                connection, (accepted, _, _) = next(iter(self.waiting.items()))
                if now - accepted < HEAD_SECONDS:
                    break
                self._refuse(connection)
            if now >= report:
                if self.refused:
                    log_line(f"chat server: refused {self.refused} requests in the last {REFUSED_EVERY} s "
                             "(another address or no token, malformed, too slow, or too many at once)")
                    self.refused = 0
                report = now + REFUSED_EVERY

    def _accept(self):
        for _ in range(64):  # a batch, so a flood of connections never starves the reads
            try:
                connection, address = self.listener.accept()
            except (BlockingIOError, InterruptedError):
                return
            except OSError:  # out of descriptors: those waiting make room as they end
                return
            connection.setblocking(False)
            if len(self.waiting) >= MAX_WAITING:
                self._refuse(next(iter(self.waiting)))
            self.waiting[connection] = (time.monotonic(), address, b"")
            self.selector.register(connection, selectors.EVENT_READ)

    def _read(self, connection):
        if connection not in self.waiting:  # pushed out by an accept of the same round
            return
        accepted, address, head = self.waiting[connection]
        try:
            data = connection.recv(4096)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            data = b""
        if not data:
            self._refuse(connection)
            return
        head += data
        if b"\r\n\r\n" not in head:
            if len(head) > HEAD_BYTES:
                self._refuse(connection)
            else:
                self.waiting[connection] = (accepted, address, head)
            return
        self._forget(connection)
        if not allowed(head.split(b"\r\n\r\n", 1)[0], self.announced_host, self.token):
            self.refused += 1
            try:
                connection.send(FORBIDDEN)
            except OSError:
                pass
            connection.close()
            return
        try:
            self.checked.put_nowait((connection, address, head))
        except queue.Full:
            connection.close()

    def _forget(self, connection):
        self.selector.unregister(connection)
        del self.waiting[connection]

    def _refuse(self, connection):
        self._forget(connection)
        self.refused += 1
        connection.close()

    def _work(self):
        while True:
            connection, address, head = self.checked.get()
            try:
                connection.setblocking(True)
                ChatHandler(connection, address, self, head)
            except Exception as e:  # one request's failure never ends the worker
                log_line(f"chat server: a request failed: {type(e).__name__}: {e}")
            finally:
                try:
                    connection.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                connection.close()


def watch_parent(parent):
    """Exits the whole process once the host is gone."""
    first_ppid = os.getppid()
    while True:
        time.sleep(0.5)
        if os.getppid() != first_ppid:
            os._exit(0)
        if parent > 0:
            try:
                os.kill(parent, 0)
            except ProcessLookupError:
                os._exit(0)
            except PermissionError:
                pass  # alive, owned by someone else


def main(argv=None):
    parser = argparse.ArgumentParser(description="Stand-in Sarnet chat server")
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1; 0 picks a free one")
    parser.add_argument("--parent", type=int, default=0, help="exit when this process is gone")
    args = parser.parse_args(argv)
    token = os.environ.get("SARNET_CHAT_TOKEN", "")
    if len(token) < 32:
        parser.error("SARNET_CHAT_TOKEN must hold this launch's token (at least 32 characters)")

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(BACKLOG)
    port = listener.getsockname()[1]
    gate = Gate(listener, f"127.0.0.1:{port}", token.encode("utf-8"))
    threading.Thread(target=watch_parent, args=(args.parent,), daemon=True).start()
    print(f"Sarnet chat ({host_label()}): http://127.0.0.1:{port}/", flush=True)
    try:
        gate.serve()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())

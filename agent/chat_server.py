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

    SARNET_CHAT_TOKEN=$(python3 -c 'import secrets; print(secrets.token_hex(32))') \
        python3 agent/chat_server.py --port 0 --parent $$
"""
import argparse
import hmac
import html
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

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


class ChatHandler(BaseHTTPRequestHandler):
    server_version = "SarnetChat/1"

    def _allowed(self):
        """Only the announced address, and only with this launch's token."""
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
        # reaches the log (a line of its own, a terminal escape).
        sys.stderr.write("chat server: " + (format % args).translate(LOG_ESCAPES) + "\n")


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

    server = ThreadingHTTPServer(("127.0.0.1", args.port), ChatHandler)
    server.daemon_threads = True
    port = server.server_address[1]
    server.announced_host = f"127.0.0.1:{port}"
    server.token = token.encode("utf-8")
    threading.Thread(target=watch_parent, args=(args.parent,), daemon=True).start()
    print(f"Sarnet chat ({host_label()}): http://127.0.0.1:{port}/", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())

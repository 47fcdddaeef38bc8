"""The agent's side of the file exchange, for the reliability tests: every
reply that appears is recorded, so a reply with another request's id, a
duplicate or a lost request is seen rather than skipped."""
import json
import os
import sys
import time
from pathlib import Path

HANDLERS = Path(__file__).resolve().parent
sys.path.insert(0, str(HANDLERS))
from bridge_files import BUILD_DIR, sarnet_request, write_whole  # noqa: E402


def reliability_env():
    """Environment for a devhost whose bridge loads the fault handler module,
    which hands ordinary requests to the installed one."""
    installed = BUILD_DIR / "plugins" / "bridge" / "sarnet_bridge" / "plugin" / "drapix_handlers.py"
    return {"DRAPIX_MCP_HANDLER_PATH": str(HANDLERS / "reliability_handler.py"),
            "SARNET_RELIABILITY_DELEGATE": str(installed)}


class HostExited(AssertionError):
    pass


def resident_kib(pid):
    """Resident set size of a process, in KiB."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError(f"no VmRSS for {pid}")


class Exchange:
    """One agent talking to one host through request.json and response.json."""

    def __init__(self, host, channel=""):
        self.host = host
        self.dir = Path(host.comm) / channel if channel else Path(host.comm)
        self.request_path = self.dir / "request.json"
        self.response_path = self.dir / "response.json"
        self.foreign = []  # (expected id, reply) for replies that carry another id

    def _alive(self):
        code = self.host.proc.poll()
        if code is not None:
            raise HostExited(f"devhost exited with status {code}; stderr:\n{self.host.stderr()[-2000:]}")

    def post(self, data):
        """Writes a request (dict, str or bytes, see write_whole) after removing
        the old reply, as the agent does, and returns at once."""
        self.dir.mkdir(parents=True, exist_ok=True)
        if isinstance(data, dict):
            data = json.dumps(data)
        sarnet_request.remove_quietly(str(self.response_path))
        write_whole(self.request_path, data)

    def wait(self, request_id, timeout):
        """The reply carrying request_id, or None after timeout. Replies with
        another id are recorded in `foreign` and waited past."""
        deadline = time.monotonic() + timeout
        seen = None
        while time.monotonic() < deadline:
            self._alive()
            try:
                text = self.response_path.read_bytes()
            except FileNotFoundError:
                time.sleep(0.005)
                continue
            if text != seen:
                seen = text
                reply = json.loads(text)  # replies arrive by rename: never partial
                # The snippet's own error replies carry no id; they answer
                # whatever was asked, as the agent's client takes them.
                if not isinstance(reply, dict) or "id" not in reply or reply["id"] == request_id:
                    return reply
                self.foreign.append((request_id, reply))
            time.sleep(0.005)
        self._alive()
        return None

    def send(self, request, timeout=20):
        request = dict(request)
        request.setdefault("id", sarnet_request.new_id("reliability"))
        self.post(request)
        return self.wait(request["id"], timeout)

    def wait_gone(self, timeout):
        """True once the request file has been taken."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self._alive()
            if not self.request_path.exists():
                return True
            time.sleep(0.005)
        return False

"""Raw file access to the bridge's communication directory, for tests that
need exact bytes or must not wait for a reply."""
import os
import sys
import time
from pathlib import Path

HANDLERS = Path(__file__).resolve().parent
BUILD_DIR = Path(os.environ.get("SARNET_BUILD_DIR", HANDLERS.parents[2] / "build"))
SUPPORT = BUILD_DIR / "tests" / "system" / "handlers" / "libsarnet_test_support.so"


def handler_env(name="host_handler.py"):
    """Environment for a devhost whose bridge loads one of the test handlers."""
    return {"DRAPIX_MCP_HANDLER_PATH": str(HANDLERS / name), "SARNET_TEST_SUPPORT": str(SUPPORT)}


def post(directory, text, name="request.json"):
    """Writes a request as the agent does (temporary file, then rename) and
    returns at once. `text` is bytes or str."""
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    data = text if isinstance(text, bytes) else text.encode("utf-8")
    tmp = directory / f".{name}.{os.getpid()}.tmp"
    tmp.write_bytes(data)
    os.replace(tmp, directory / name)
    return time.monotonic()


def wait_file(path, timeout):
    """The bytes of `path` once it exists (replies arrive by rename)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            return Path(path).read_bytes()
        except FileNotFoundError:
            time.sleep(0.01)
    raise AssertionError(f"{path} did not appear within {timeout} s")


def clear(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


def wait_reply(path, request_id, timeout):
    """The reply in `path` that carries `request_id`; other replies that pass
    through the same file meanwhile are skipped."""
    import json
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = json.loads(Path(path).read_bytes())
            if isinstance(last, dict) and last.get("id") == request_id:
                return last
        except (FileNotFoundError, ValueError):
            pass
        time.sleep(0.01)
    raise AssertionError(f"no reply {request_id!r} in {path} within {timeout} s; last: {last!r}")

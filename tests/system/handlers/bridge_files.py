"""Raw file access to the bridge's communication directory, for tests that
need exact bytes or must not wait for a reply."""
import os
import sys
import time
from pathlib import Path

HANDLERS = Path(__file__).resolve().parent
BUILD_DIR = Path(os.environ.get("SARNET_BUILD") or HANDLERS.parents[2] / "build")
sys.path.insert(0, str(HANDLERS.parents[2] / "agent"))
import sarnet_request  # noqa: E402
SUPPORT = BUILD_DIR / "tests" / "system" / "handlers" / "libsarnet_test_support.so"


def handler_env(name="host_handler.py"):
    """Environment for a devhost whose bridge loads one of the test handlers."""
    return {"DRAPIX_MCP_HANDLER_PATH": str(HANDLERS / name), "SARNET_TEST_SUPPORT": str(SUPPORT)}


def write_whole(path, data):
    """Writes a request file whole (temporary file, then rename): text with
    the agent's own writer, bytes exactly as given, for files no agent would
    write (empty, not UTF-8, hostile ids)."""
    if isinstance(data, str):
        sarnet_request.write_atomic(str(path), data)
        return
    path = Path(path)
    tmp = path.with_name(f".{path.name}.{os.getpid()}.tmp")
    tmp.write_bytes(data)
    os.replace(tmp, path)


def post(directory, text, name="request.json"):
    """Writes a request (str or bytes, see write_whole) and returns at once."""
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    write_whole(directory / name, text)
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


def fill_disk(folder):
    """Fills the file system holding `folder` (a small one of the test's own)."""
    fd = os.open(Path(folder) / "filler", os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        while os.write(fd, b"x" * 4096):
            pass
    except OSError:
        pass
    finally:
        os.close(fd)

"""A handler module that fails to load: one log line, and requests left for
the worker's blocked reply, whose 12 s count restarts for a replaced file."""
import json
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "handlers"))
from bridge_files import handler_env, post, wait_file  # noqa: E402

GENERIC = ("Drapix's main thread is blocked and not processing requests -- most likely a modal "
           "dialog (e.g. an unsaved-changes or warning prompt) or a long main-thread operation. "
           "Dismiss any open Drapix dialog to continue.")


def test_failed_handler_load_leaves_requests_to_the_blocked_reply(devhost):
    host = devhost(env=handler_env("broken_handler.py"))
    first = post(host.comm, json.dumps({"id": "first", "type": "ping"}))
    host.wait_log("[py] load failed: Traceback", timeout=5)
    time.sleep(max(0.0, first + 5 - time.monotonic()))  # let the first one wait 5 s
    # A new file (a new inode) in place of the waiting one.
    second = post(host.comm, json.dumps({"id": "second", "type": "ping"}))
    reply = json.loads(wait_file(host.comm / "response.json", 20))
    answered = time.monotonic()
    assert reply == {"id": "second", "status": "error", "message": GENERIC}
    assert answered - second > 12.0
    assert not (host.comm / "request.json").exists()
    log = host.log()
    # The snippet ran all along, and never tried to load the module again.
    assert log.count("[py] load failed: ") == 1
    assert "SyntaxError" in log
    assert log.count("replyBlocked: ") == 1

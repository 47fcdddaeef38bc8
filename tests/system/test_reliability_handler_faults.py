"""Handler faults: the host stays up, and every request gets its reply or the
blocked reply."""
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent / "handlers"))
from reliability_client import Exchange, reliability_env  # noqa: E402

GENERIC_BLOCKED = ("Drapix's main thread is blocked and not processing requests -- most likely a modal "
                   "dialog (e.g. an unsaved-changes or warning prompt) or a long main-thread operation. "
                   "Dismiss any open Drapix dialog to continue.")


def faulty_host(devhost):
    return devhost(plugins="bridge", env=reliability_env())


def assert_serving(agent, tag):
    reply = agent.send({"id": f"ping-{tag}", "type": "ping"}, timeout=10)
    assert reply is not None and reply["id"] == f"ping-{tag}" and reply["status"] == "ok", reply


def test_raising_and_unserialisable_handlers_get_error_replies(devhost):
    host = faulty_host(devhost)
    agent = Exchange(host)
    for round in range(3):
        raised = agent.send({"id": f"raise-{round}", "type": "raise"}, timeout=10)
        assert raised["status"] == "error"
        assert raised["message"].startswith("handler raised: Traceback")
        assert "reliability: deliberate failure" in raised["message"]
        assert_serving(agent, f"after-raise-{round}")

        refused = agent.send({"id": f"object-{round}", "type": "unserialisable"}, timeout=10)
        assert refused["status"] == "error"
        assert "not JSON-serialisable" in refused["message"]
        assert_serving(agent, f"after-object-{round}")
    assert agent.foreign == []
    assert "tick failed" not in host.log()


def test_hang_past_the_blocked_reply_answers_both_requests(devhost, capsys):
    host = faulty_host(devhost)
    hanging, waiting = Exchange(host), Exchange(host)
    started = time.monotonic()
    hanging.post({"id": "hang", "type": "hang", "params": {"seconds": 14}})
    assert hanging.wait_gone(5), "the hanging request was never taken"
    # Another request while the main thread is stuck in the handler.
    waiting.post({"id": "during-hang", "type": "ping"})
    posted = time.monotonic()
    blocked = waiting.wait("during-hang", timeout=20)
    blocked_after = time.monotonic() - posted
    assert blocked == {"id": "during-hang", "status": "error", "message": GENERIC_BLOCKED}
    assert blocked_after > 12.0
    assert not waiting.request_path.exists()

    answer = hanging.wait("hang", timeout=20)
    hang_after = time.monotonic() - started
    assert answer == {"id": "hang", "status": "ok", "result": {"hung": 14}}
    assert hang_after >= 14.0
    assert_serving(hanging, "after-hang")
    with capsys.disabled():
        print(f"\nreliability hang: blocked reply after {blocked_after:.1f} s, "
              f"hung handler's reply after {hang_after:.1f} s")
    assert host.log().count("replyBlocked: ") == 1


@pytest.mark.parametrize("kind", ["system_exit", "thread_exit", "interrupt"])
def test_handler_leaving_the_interpreter_gets_an_error_reply(devhost, kind):
    host = faulty_host(devhost)
    agent = Exchange(host)
    assert_serving(agent, "before")
    # The request file is taken before the handler runs, so no blocked reply
    # can stand in for a missing answer: the snippet itself must answer.
    reply = agent.send({"id": kind, "type": kind}, timeout=14)
    assert reply is not None, f"no reply to {kind}; log tail:\n{host.log()[-1500:]}"
    assert reply["status"] == "error"
    assert reply["message"].startswith("handler raised: ")
    assert_serving(agent, "after")

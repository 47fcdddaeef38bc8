"""Faults in the communication directory: request files that are empty, not
JSON, 10 MB or replaced while waiting, and the directory itself deleted and
recreated while the host runs. The host stays up and keeps answering."""
import json
import os
import shutil
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent / "handlers"))
from bridge_files import write_whole  # noqa: E402
from reliability_client import Exchange, reliability_env  # noqa: E402

TEN_MB = 10 * 1024 * 1024
GENERIC_BLOCKED = ("Drapix's main thread is blocked and not processing requests -- most likely a modal "
                   "dialog (e.g. an unsaved-changes or warning prompt) or a long main-thread operation. "
                   "Dismiss any open Drapix dialog to continue.")


def assert_serving(agent, tag):
    reply = agent.send({"id": f"ping-{tag}", "type": "ping"}, timeout=10)
    assert reply is not None and reply["id"] == f"ping-{tag}" and reply["status"] == "ok", reply


def test_bad_request_files_are_taken_and_the_host_keeps_serving(devhost, capsys):
    host = devhost(plugins="bridge", env=reliability_env())
    agent = Exchange(host)
    figures = []

    # Empty: taken and dropped without a reply (there is nothing to answer to).
    agent.post(b"")
    assert agent.wait_gone(5), "the empty request file was never taken"
    assert_serving(agent, "after-empty")

    # Not JSON: the handler module answers it.
    for text in ("this is not JSON {", '{"id": "cut", "type": "pi', "[1, 2, 3]", "null"):
        agent.post(text)
        reply = agent.wait(None, timeout=10)
        assert reply is not None and reply["status"] == "error", (text, reply)
        assert_serving(agent, "after-not-json")

    # 10 MB, as a request with a large parameter and as 10 MB of text that is not JSON.
    started = time.monotonic()
    big = {"id": "big", "type": "echo", "params": {"pad": "x" * TEN_MB}}
    reply = agent.send(big, timeout=30)
    assert reply is not None and reply["id"] == "big" and reply["result"]["params"]["pad"] == "x" * TEN_MB
    figures.append(f"10 MB request and its 10 MB reply in {time.monotonic() - started:.2f} s")
    started = time.monotonic()
    agent.post(b"z" * TEN_MB)
    reply = agent.wait(None, timeout=30)
    assert reply is not None and reply["status"] == "error"
    figures.append(f"10 MB of text that is not JSON refused in {time.monotonic() - started:.2f} s")
    assert_serving(agent, "after-big")

    # The modal side channel serves whatever its file holds as a modal command.
    modal = Exchange(host, channel="modal-v1")
    for text in (b"", b"not json", b"q" * TEN_MB):
        modal.post(text)
        reply = modal.wait("", timeout=10)
        assert reply == {"id": "", "status": "ok", "result": {"modal": False}}, (text[:20], reply)
    assert_serving(agent, "after-modal")

    # Text beyond ASCII reads and writes back whatever the host's locale.
    reply = agent.send({"id": "text", "type": "echo", "params": {"text": "caf\u00e9 \u2713 \u4e2d"}})
    assert reply == {"id": "text", "status": "ok", "result": {"params": {"text": "caf\u00e9 \u2713 \u4e2d"}}}

    assert agent.foreign == []
    assert host.proc.poll() is None
    assert "tick failed" not in host.log()
    with capsys.disabled():
        print("\nreliability files: " + "; ".join(figures))


NOT_UTF8 = b'{"id": "bytes", "type": "ping", "params": {"text": "\xff\xfe"}}'


def test_request_that_is_not_utf8_gets_a_reply(devhost):
    # Bytes that do not decode must still end in a reply, never in silence.
    host = devhost(plugins="bridge", env=reliability_env())
    agent = Exchange(host)
    agent.post(NOT_UTF8)
    assert agent.wait("bytes", timeout=15) is not None
    assert not agent.request_path.exists()
    assert_serving(agent, "after-bytes")


def test_request_that_is_not_utf8_is_refused_at_once(devhost):
    host = devhost(plugins="bridge", env=reliability_env())
    agent = Exchange(host)
    agent.post(NOT_UTF8)
    reply = agent.wait("bytes", timeout=5)
    assert reply is not None and reply.get("message") != GENERIC_BLOCKED, reply
    assert "tick failed" not in host.log()


@pytest.mark.parametrize("how", ["renamed over", "rewritten in place"])
def test_request_replaced_while_waiting_answers_the_replacement(devhost, how):
    host = devhost(plugins="bridge", env=reliability_env())
    busy, agent = Exchange(host), Exchange(host)
    # Keep the main thread busy so the next request waits.
    busy.post({"id": "busy", "type": "hang", "params": {"seconds": 3}})
    assert busy.wait_gone(5)
    agent.post({"id": "first", "type": "ping"})
    time.sleep(0.5)  # several worker cycles: the first request is classified and waiting
    second = json.dumps({"id": "second", "type": "ping"})
    if how == "renamed over":
        write_whole(agent.request_path, second)
    else:
        with open(agent.request_path, "r+") as f:
            f.truncate(0)
            f.write(second)
    reply = agent.wait("second", timeout=20)
    assert {"id": reply["id"], "status": reply["status"], "pong": reply["result"]["pong"]} == {
        "id": "second", "status": "ok", "pong": True}
    assert busy.wait("busy", timeout=1) is None  # its answer came and was replaced meanwhile
    assert [r for _, r in agent.foreign if r.get("id") == "first"] == []
    assert_serving(agent, "after-replace")


def delete_at_once(directory):
    """Takes the directory away in one step, then empties it: the bridge may
    recreate modal-v1 or its log inside it while rmtree walks it."""
    gone = directory.with_name(directory.name + ".gone")
    os.rename(directory, gone)
    shutil.rmtree(gone)


def test_communication_directory_deleted_and_recreated_while_running(devhost):
    host = devhost(plugins="bridge", env=reliability_env())
    agent, modal = Exchange(host), Exchange(host, channel="modal-v1")
    assert_serving(agent, "before")

    # Deleted while idle, then recreated: both channels work again.
    delete_at_once(host.comm)
    host.comm.mkdir()
    assert_serving(agent, "recreated")
    reply = modal.send({"id": "modal", "type": "modal_info"}, timeout=10)
    assert reply == {"id": "modal", "status": "ok", "result": {"modal": False}}

    # Deleted while a handler runs: that reply has nowhere to go, but the
    # host survives and serves the next request once the agent is back.
    agent.post({"id": "orphan", "type": "hang", "params": {"seconds": 2}})
    assert agent.wait_gone(5)
    delete_at_once(host.comm)
    time.sleep(2.5)  # the handler returns into a directory that is gone
    assert host.proc.poll() is None
    assert_serving(agent, "after-orphan")

    # Deleted and left for the agent to recreate.
    delete_at_once(host.comm)
    assert_serving(agent, "agent-recreated")
    reply = modal.send({"id": "modal-again", "type": "modal_info"}, timeout=10)
    assert reply == {"id": "modal-again", "status": "ok", "result": {"modal": False}}
    assert "handleModalRequest: modal_info answered" in host.log()  # the log comes back too

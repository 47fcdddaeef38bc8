"""sarnet_request's exchange rules against devhost: a request is withdrawn
rather than left behind, a blocking dialog is reported, writers share the
queue without waiting on each other, and a dead writer's request never runs."""
import json
import os
import signal
import subprocess
import threading
import time

import pytest

import sarnet_request
from handlers.bridge_files import handler_env, post

def leftovers(comm):
    names = [name for name in ("request.json", "modal-v1/request.json") if (comm / name).exists()]
    for folder in ("queue", "modal-v1/queue"):
        if (comm / folder).is_dir():
            names += [f"{folder}/{name}" for name in sorted(os.listdir(comm / folder))]
    return names


def queued(comm):
    return (comm / "queue").is_dir() and any(n.endswith(".json") for n in os.listdir(comm / "queue"))


def test_without_a_host_the_request_is_withdrawn_and_a_later_host_runs_nothing(devhost, tmp_path):
    comm = tmp_path / "comm"
    started = time.monotonic()
    with pytest.raises(sarnet_request.NoBridge, match="nothing took the request"):
        sarnet_request.send(str(comm), {"type": "ui_qt", "params": {"op": "trigger", "name": "actionAbout"}})
    assert time.monotonic() - started < 2.0
    assert leftovers(comm) == []
    # The CLI says so too, with its own exit status.
    cli = subprocess.run(["/usr/bin/python3", sarnet_request.__file__, "--comm", str(comm), '{"type": "ping"}'],
                         capture_output=True, text=True)
    assert cli.returncode == 2 and "no Drapix bridge answers" in cli.stderr
    host = devhost(comm=comm)
    time.sleep(1.5)
    assert host.state()["modal"] is None  # the About box never opened
    assert host.request({"type": "ping"})["status"] == "ok"


@pytest.mark.parametrize("stop", [signal.SIGINT, signal.SIGTERM], ids=["Ctrl-C", "SIGTERM"])
def test_a_client_stopped_while_its_request_waits_untaken_leaves_nothing_to_run_later(devhost, tmp_path, stop):
    comm = tmp_path / "comm"
    cli = subprocess.Popen(["/usr/bin/python3", sarnet_request.__file__, "--comm", str(comm),
                            json.dumps({"type": "ui_qt", "params": {"op": "trigger", "name": "actionAbout"}})],
                           stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 5
    while not queued(comm) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert queued(comm), "the request waits to be taken"
    cli.send_signal(stop)
    cli.wait(10)
    assert leftovers(comm) == []
    host = devhost(comm=comm)
    time.sleep(1.5)
    assert host.state()["modal"] is None  # the About box never opened


def test_a_dialog_that_blocks_the_host_is_reported_and_nothing_runs(devhost):
    host = devhost(env=handler_env(), args=["--modified"])
    # The prompt runs inside the snippet, so the main thread takes nothing else.
    post(host.comm, json.dumps({"id": "user", "type": "trigger", "params": {"action": "actionNew"}}))
    host.wait_state(lambda s: s["modal"] is not None, what="the unsaved-changes prompt")
    with pytest.raises(sarnet_request.DialogOpen) as raised:
        host.request({"type": "ping"})
    assert raised.value.taken is False
    assert raised.value.dialog["buttons"] == ["Save As", "No", "Cancel"]
    time.sleep(2.5)  # past the bridge's 2 s rule
    assert host.state()["modified"] is True and "Tier2" not in host.log()
    assert leftovers(host.comm) == []
    host.modal({"type": "modal_click", "params": {"button": "Cancel"}})


def test_a_dialog_inside_a_taken_request_is_reported_and_its_reply_kept(devhost):
    host = devhost(env=handler_env())
    started = time.monotonic()
    with pytest.raises(sarnet_request.DialogOpen) as raised:
        host.request({"type": "trigger", "params": {"action": "actionAbout"}})
    assert raised.value.taken is True and raised.value.dialog["title"] == "About Drapix"
    assert time.monotonic() - started < 4.5
    with pytest.raises(sarnet_request.StillRunning):
        host.request({"type": "ping"})
    host.modal({"type": "modal_click", "params": {"button": "OK"}})
    deadline = time.monotonic() + 5
    late = None
    while late is None and time.monotonic() < deadline:
        late = sarnet_request.late_reply(str(host.comm))
        time.sleep(0.05)
    assert late["id"] == raised.value.request_id and late["result"]["triggered"] == 1
    assert host.request({"type": "where"})["status"] == "ok"  # the directory is free again
    assert leftovers(host.comm) == []


def test_a_thread_beside_a_request_kept_on_a_dialog_hears_of_the_dialog_and_runs_nothing(devhost):
    host = devhost(env=handler_env())
    outcome = {}

    def beside():
        host.wait_state(lambda s: s["modal"] is not None, what="the About dialog")
        started = time.monotonic()
        try:
            host.request({"type": "count", "params": {"file": str(host.comm.parent / "count.txt")}})
        except sarnet_request.ExchangeError as e:
            outcome["error"], outcome["took"] = e, time.monotonic() - started

    thread = threading.Thread(target=beside)
    thread.start()
    with pytest.raises(sarnet_request.DialogOpen):
        host.request({"type": "trigger", "params": {"action": "actionAbout"}})
    thread.join(30)
    # Queued behind the dialog it is withdrawn untaken; after the first was kept, refused at once.
    assert isinstance(outcome.get("error"), (sarnet_request.DialogOpen, sarnet_request.StillRunning)), outcome
    assert outcome["took"] < 2.5 and not outcome["error"].taken
    host.modal({"type": "modal_click", "params": {"button": "OK"}})
    time.sleep(0.5)
    assert not (host.comm.parent / "count.txt").exists()


def test_a_host_that_dies_inside_a_taken_request_is_given_up(devhost):
    host = devhost(env=handler_env())
    with pytest.raises(sarnet_request.DialogOpen):
        host.request({"type": "trigger", "params": {"action": "actionAbout"}})
    os.kill(host.pid, signal.SIGKILL)
    deadline = time.monotonic() + 10
    late = None
    while late is None and time.monotonic() < deadline:
        late = sarnet_request.late_reply(str(host.comm))
        time.sleep(0.05)
    assert late is not None and late["status"] == "error"
    assert "went away without answering" in late["message"]
    assert leftovers(host.comm) == []
    with pytest.raises(sarnet_request.NoBridge):
        sarnet_request.send(str(host.comm), {"type": "ping"})


def test_writers_share_the_queue_and_each_gets_its_own_reply(devhost):
    host = devhost()
    answers, errors = [], []

    def agent(n):
        try:
            for i in range(40):
                request_id = f"a{n}-{i}"
                answers.append((request_id, host.request({"id": request_id, "type": "ping"})["id"]))
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=agent, args=(n,)) for n in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert len(answers) == 120 and all(sent == got for sent, got in answers)
    assert leftovers(host.comm) == []


def test_a_request_whose_writer_is_gone_is_never_run(devhost, tmp_path):
    host = devhost(env=handler_env())
    dead = subprocess.Popen(["/bin/true"])
    dead.wait()
    marker = tmp_path / "ran.txt"
    for request_id, writer in (("dead-1", {"pid": dead.pid, "start": None}),
                               # a live pid that started at another time: its pid was reused
                               ("reused-1", {"pid": os.getpid(), "start": "1"})):
        post(host.comm / "queue", json.dumps({"id": request_id, "type": "count", "writer": writer,
                                              "params": {"file": str(marker), "tag": request_id}}),
             name=f"{request_id}.json")
        host.wait_log(f"queue: {request_id} not run: its writer (pid {writer['pid']}) is gone")
    assert host.request({"id": "after", "type": "ping"})["id"] == "after"
    assert not marker.exists() and leftovers(host.comm) == []


@pytest.mark.parametrize("bad_id", ["a b", 'q"', "../x", "", "é"])
def test_unsafe_ids_are_refused_before_anything_is_written(tmp_path, bad_id):
    with pytest.raises(sarnet_request.ExchangeError, match="letters, digits"):
        sarnet_request.send(str(tmp_path), {"id": bad_id, "type": "ping"})
    assert leftovers(tmp_path) == []

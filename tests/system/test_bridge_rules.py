"""The modal watch's rules that act at once: the AddFile dialog and the
low-memory warning whoever opened them, the meshing warning inside a snippet."""
import json
import os
import stat
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "handlers"))
from bridge_files import handler_env  # noqa: E402

ADD_FILE = "load auto-accept: clicked 'OK' on garment AddFile dialog"
LOW_MEMORY = "load auto-accept: clicked 'Proceed' on low-memory warning"
MESHING = ("meshing_warning_acknowledged Pattern Boundary is intersected while meshing. "
           "Please decrease the particle distance. Pattern Name: Front")


def test_add_file_and_low_memory_warning_are_accepted_without_a_request(devhost):
    host = devhost(args=["--trigger", "actionAdd_File", "--trigger", "actionCheck_Memory"])
    # Add File asks for the file first, in Qt's own file dialog; the options
    # dialog after it is accepted with no request in flight.
    lining = host.home / "lining.proj"
    lining.write_text("Drapix project\n")
    host.wait_modal("Choose File to Add")
    reply = host.request({"type": "ui_qt", "params": {"op": "file_dialog", "path": str(lining)}})
    assert reply["status"] == "ok" and reply["result"]["queued"], reply
    host.wait_log(ADD_FILE, timeout=5)
    host.wait_log(LOW_MEMORY, timeout=5)
    assert host.modal({"type": "modal_info"})["result"] == {"modal": False}
    log = host.log()
    assert log.count(ADD_FILE) == 1 and log.count(LOW_MEMORY) == 1
    assert "Tier2" not in log
    assert [(a["seq"], a["rule"], a["dialog"], a["answer"]) for a in automatic_answers(host)["answers"]] == [
        (1, "add_file_ok", "Add File", "OK"), (2, "low_memory_proceed", "Warning", "Proceed")]


def automatic_answers(host):
    """automatic_answers.json, believed only as the agent side would."""
    path = host.comm / "automatic_answers.json"
    st = os.lstat(path)
    assert stat.S_ISREG(st.st_mode) and st.st_uid == os.geteuid() and st.st_nlink == 1
    assert stat.S_IMODE(st.st_mode) == 0o600
    answers = json.loads(path.read_text())
    assert answers["bridge_pid"] == host.pid
    return answers


def test_the_low_memory_answer_is_recorded_with_the_dialog_and_its_text(devhost):
    host = devhost(args=["--trigger", "actionCheck_Memory"])
    host.wait_log(LOW_MEMORY, timeout=5)
    [answer] = automatic_answers(host)["answers"]
    assert abs(answer["at"] - time.time()) < 120
    assert {k: answer[k] for k in ("seq", "rule", "dialog", "text", "answer")} == {
        "seq": 1, "rule": "low_memory_proceed", "dialog": "Warning", "text": "Available memory is low.",
        "answer": "Proceed"}


def test_add_file_is_pressed_within_half_a_second_and_not_again_within_one(devhost):
    # A dialog of the AddFile class whose OK leaves it open, for 3.2 s.
    host = devhost(env=handler_env())
    # The handler opens the dialog on purpose: no dialog report for it.
    reply = host.request({"type": "sticky", "params": {"add_file": True, "seconds": 3.2}}, timeout=15,
                         dialog_check=False)
    clicks = reply["result"]["clicks_ms"]
    assert len(clicks) >= 2, clicks
    assert clicks[0] < 1000, clicks  # one tick of the 0.5 s watch, give or take
    assert all(b - a >= 950 for a, b in zip(clicks, clicks[1:])), clicks
    assert host.log().count(ADD_FILE) == len(clicks)


def test_meshing_warning_is_acknowledged_while_a_snippet_runs(devhost):
    host = devhost(env=handler_env())
    # No request waits meanwhile, so only the meshing rule can close it. The
    # simulation's progress dialog runs first inside the request, on purpose:
    # no dialog report for it.
    reply = host.request({"type": "trigger", "params": {"action": "actionSimulate"}}, timeout=15,
                         dialog_check=False)
    assert reply["result"]["triggered"] == 1
    log = host.log()
    assert log.count(MESHING) == 1
    assert "Tier2" not in log

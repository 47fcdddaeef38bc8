"""modal_info and modal_click through request.json and modal-v1 while the
host's main thread is inside a modal dialog opened by a running handler."""
import json
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "handlers"))
from bridge_files import handler_env, post, wait_file, wait_reply, clear  # noqa: E402


def test_modal_commands_inside_a_dialog_opened_by_a_handler(devhost):
    host = devhost(env=handler_env())
    post(host.comm, json.dumps({"id": "opener", "type": "sticky", "params": {"seconds": 60}}))
    info = host.wait_modal("Sticky")
    window = info["window_id"]
    assert info["modal"] is True and info["class"] == "sarnet_test::StickyDialog"
    assert info["text"] == "A dialog that stays open."
    assert info["buttons"] == ["OK", "Apply", "Cancel"]

    # request.json keeps serving the two native commands meanwhile.
    assert host.request_file({"id": "i", "type": "modal_info"}, timeout=6)["result"] == info
    assert host.request_file({"id": "k", "type": "modal_click",
                              "params": {"button": "ok", "window_id": window}}, timeout=6) == \
        {"id": "k", "status": "ok", "result": {"clicked": "ok"}}

    refusals = [
        ({"button": "Apply"}, "The button labeled 'Apply' on the active modal is disabled; it was not clicked."),
        ({"button": "OK", "window_id": window + 1}, "The inspected Drapix dialog changed. Inspect again."),
        ({}, "modal_click needs a 'button' label."),
        ({"button": "&OK"}, 'No button labeled \'&OK\' on the active modal; buttons: ["OK", "Apply", "Cancel"]'),
    ]
    for params, message in refusals:
        reply = host.modal({"id": "r", "type": "modal_click", "params": params})
        assert reply == {"id": "r", "status": "error", "message": message}

    # Whatever the side-channel file holds is a modal command, even nothing.
    clear(host.comm / "modal-v1" / "response.json")
    post(host.comm / "modal-v1", b"")
    empty = json.loads(wait_file(host.comm / "modal-v1" / "response.json", 6))
    assert empty == {"id": "", "status": "ok", "result": info}

    # The handler was waiting inside the dialog all along: its answer comes
    # once the dialog closes, and counts the one press it saw.
    assert json.loads((host.comm / "response.json").read_text())["id"] == "k"
    assert host.modal({"id": "c", "type": "modal_click",
                       "params": {"button": "CANCEL", "window_id": window}})["result"] == {"clicked": "CANCEL"}
    answer = wait_reply(host.comm / "response.json", "opener", 6)
    assert len(answer["result"]["clicks_ms"]) == 1
    assert host.modal({"type": "modal_info"})["result"] == {"modal": False}
    log = host.log()
    assert "modal_click: clicked 'ok'" in log and "modal_click: clicked 'CANCEL'" in log
    assert "modal_click: clicked 'Apply'" not in log


def test_modal_command_times_out_while_the_main_thread_is_stuck(devhost):
    host = devhost(env=handler_env())
    post(host.comm, json.dumps({"id": "sleeper", "type": "sleep", "params": {"seconds": 6}}))
    host.wait_log("handler loaded from", timeout=5)
    started = time.monotonic()
    reply = host.modal({"id": "t", "type": "modal_info"}, timeout=10)
    assert reply == {"id": "t", "status": "error",
                     "message": "modal watch timer did not respond (bridge not fully started?)"}
    assert time.monotonic() - started >= 3.0
    # The worker goes on serving: the sleeping handler's answer arrives.
    answer = wait_reply(host.comm / "response.json", "sleeper", 10)
    assert answer == {"id": "sleeper", "status": "ok", "result": {"slept": 6}}

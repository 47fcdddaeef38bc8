"""The unsaved-changes and information-only rules act only once a request has
waited more than 2 s for the main thread; until then the user decides."""
import json
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "handlers"))
from bridge_files import handler_env, post, wait_reply  # noqa: E402


def test_prompts_are_left_for_the_user_while_no_request_waits(devhost):
    host = devhost(args=["--modified", "--trigger", "actionNew", "--trigger", "actionAbout",
                         "--trigger", "actionSimulate"])
    for title, close in (("Drapix", "Cancel"), ("About Drapix", "OK"), ("Simulation", "OK")):
        opened = host.wait_modal(title)
        # Longer than the 2 s a request would have to wait, plus a watch tick.
        time.sleep(2.7)
        still = host.modal({"type": "modal_info"})["result"]
        assert still["window_id"] == opened["window_id"], (title, still)
        reply = host.modal({"type": "modal_click",
                            "params": {"button": close, "window_id": opened["window_id"]}})
        assert reply["result"] == {"clicked": close}
    log = host.log()
    assert "Tier2" not in log and "meshing_warning" not in log


def test_prompts_are_dismissed_once_a_request_has_waited_two_seconds(devhost):
    host = devhost(args=["--modified"], env=handler_env())
    for action, title, line in (
            ("actionNew", "Drapix", "Tier2 auto-dismiss: clicked 'No' on unsaved-changes prompt"),
            ("actionAbout", "About Drapix", "Tier2 auto-dismiss: clicked 'OK' on info-only dialog")):
        post(host.comm, json.dumps({"id": action, "type": "trigger", "params": {"action": action}}))
        host.wait_modal(title)
        posted = time.time()
        post(host.comm, json.dumps({"id": "waiter-" + action, "type": "where"}))
        served = wait_reply(host.comm / "response.json", "waiter-" + action, 12)
        # The dialog went only after the request had waited its 2 s.
        assert served["result"]["time"] - posted > 2.0
        assert host.log().count(line) == 1
    assert host.modal({"type": "modal_info"})["result"] == {"modal": False}
    # Both answers are recorded for the agent side, in order.
    answers = json.loads((host.comm / "automatic_answers.json").read_text())
    assert answers["bridge_pid"] == host.pid
    assert [(a["seq"], a["rule"], a["dialog"], a["answer"]) for a in answers["answers"]] == [
        (1, "unsaved_changes_no", "Drapix", "No"), (2, "info_only_ok", "About Drapix", "OK")]

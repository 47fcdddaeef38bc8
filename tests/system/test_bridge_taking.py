"""A request runs at most once: only the party whose move of request.json
succeeded has taken it and runs it. A directory the host can read but not
change from leaves requests untaken: nothing runs, one log line."""
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent / "handlers"))
from bridge_files import handler_env, post  # noqa: E402


def set_untakable(path, on):
    """request.json that this host cannot move or remove: immutable as root
    (root ignores modes), else its directory read-only."""
    if os.geteuid() == 0:
        try:
            done = subprocess.run(["chattr", "+i" if on else "-i", str(path)], capture_output=True)
        except FileNotFoundError:
            pytest.skip("chattr is not installed (Debian package e2fsprogs)")
        if done.returncode != 0:
            pytest.skip(f"chattr cannot make a file immutable here: {done.stderr.decode().strip()}")
    else:
        os.chmod(path.parent, 0o500 if on else 0o700)


def post_untakable(host, directory, request):
    """Posts while the host is stopped, so it first sees the file untakable."""
    host.proc.send_signal(signal.SIGSTOP)
    try:
        post(directory, json.dumps(request))
        set_untakable(directory / "request.json", True)
    finally:
        host.proc.send_signal(signal.SIGCONT)


def runs(counter):
    return counter.read_text().splitlines() if counter.exists() else []


def test_a_request_that_cannot_be_taken_never_runs_and_is_logged_once(devhost, tmp_path):
    host = devhost(env=handler_env())
    counter = tmp_path / "runs.txt"
    request = host.comm / "request.json"
    try:
        post_untakable(host, host.comm, {"id": "stuck", "type": "count",
                                          "params": {"file": str(counter), "tag": "stuck"}})
        time.sleep(2.5)  # some 25 worker cycles
        assert runs(counter) == []
        assert request.exists()
        assert host.log().count("[py] request.json could not be taken, so it was not run: ") == 1
        assert "tick failed" not in host.log()
    finally:
        set_untakable(request, False)
    # Still the same untaken file: left alone. The agent writes it anew.
    time.sleep(0.5)
    assert runs(counter) == []
    request.unlink()
    reply = host.request({"id": "fresh", "type": "count", "params": {"file": str(counter), "tag": "fresh"}})
    assert reply["status"] == "ok"
    assert runs(counter) == ["fresh"]


def test_a_modal_click_that_cannot_be_taken_is_never_pressed(devhost):
    host = devhost(env=handler_env(), args=["--trigger", "actionAbout"])
    host.wait_state(lambda s: s["modal"] is not None, 10, "the About dialog")
    modal = host.comm / "modal-v1"
    modal.mkdir(exist_ok=True)
    request = modal / "request.json"
    try:
        post_untakable(host, modal, {"id": "c1", "type": "modal_click", "params": {"button": "OK"}})
        time.sleep(2.5)
        assert host.state()["modal"] is not None  # not pressed
        assert not (modal / "response.json").exists()
        assert host.log().count("could not be taken, so it was not answered") == 1
    finally:
        set_untakable(request, False)
    time.sleep(0.5)
    assert host.log().count("could not be taken, so it was not answered") == 1
    request.unlink()
    reply = host.modal({"id": "c2", "type": "modal_click", "params": {"button": "OK"}})
    assert reply == {"id": "c2", "status": "ok", "result": {"clicked": "OK"}}
    host.wait_state(lambda s: s["modal"] is None, 5, "the About dialog closed")
    assert host.log().count("modal_click: clicked 'OK'") == 1

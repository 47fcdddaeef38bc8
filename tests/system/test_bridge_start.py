"""Bridge start-up: once per loaded copy, the handler found beside the plug-in
folder, and an interpreter the host has not initialised yet."""
import re
import shutil
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "handlers"))
import bridge_files  # noqa: E402
from bridge_files import post, wait_file  # noqa: E402

BRIDGE = bridge_files.BUILD_DIR / "plugins" / "bridge"


def bridge_lines(log):
    """The bridge's own lines (the snippet's "[py] " lines carry no time stamp)."""
    lines = []
    for line in log.splitlines():
        if line.startswith("[py] "):
            continue
        m = re.match(r"^\[\d+\] (.*)$", line)
        assert m, f"not a time-stamped line: {line!r}"
        lines.append(m.group(1))
    return lines


def test_start_up_then_menu_click_starts_the_bridge_once(devhost):
    host = devhost(plugins="bridge", args=["--trigger", "actionPlugin_Sarnet"])
    host.wait_log("startBridge: already started")
    lines = bridge_lines(host.log())
    library = BRIDGE / "libdrapix_mcp_bridge.so"
    assert lines[:6] == [
        "DoFunctionStartUp called",
        "--- startBridge (sarnet) ---",
        f"handler path: {BRIDGE}/sarnet_bridge/plugin/drapix_handlers.py",
        "startBridge: CPython symbols resolved",
        f"pinSelf: {library} ok",
        "installModalWatch: run-loop timer scheduled (common + modal modes)",
    ]
    # The worker's first line may come at any time after its thread began
    # (under load, even after the menu click); the main thread's lines keep
    # their order.
    assert lines.count("worker thread started") == 1
    assert lines.index("worker thread started") >= 6
    main_thread = [line for line in lines if line != "worker thread started"]
    assert main_thread[6] == "startBridge: worker thread launched"
    assert lines.count("--- startBridge (sarnet) ---") == 1
    # The menu click only logs.
    clicked = main_thread.index("DoFunction clicked")
    assert main_thread[clicked + 1] == "startBridge: already started"
    assert host.request({"type": "ping"})["status"] == "ok"


def test_copy_inside_sarnet_chat_finds_the_handler_in_the_parent(devhost, tmp_path):
    # The chat plug-in's copy of the bridge lies in sarnet_chat/; the host
    # here loads it straight from that folder.
    top = tmp_path / "plugins"
    chat = top / "sarnet_chat"
    chat.mkdir(parents=True)
    shutil.copy(BRIDGE / "libdrapix_mcp_bridge.so", chat / "libdrapix_mcp_backend.so")
    shutil.copytree(BRIDGE / "sarnet_bridge", top / "sarnet_bridge")
    host = devhost(plugins=chat)
    handler = top / "sarnet_bridge" / "plugin" / "drapix_handlers.py"
    assert host.request({"id": "c", "type": "ping"})["result"]["pong"] is True
    assert f"handler path: {handler}\n" in host.log()
    assert f"[py] handler loaded from {handler}\n" in host.log()


def test_request_before_the_host_python_gets_the_blocked_reply_then_is_served(devhost):
    # Preferences opens first; the host's Python Script action follows once it
    # is closed, as a user would do it.
    host = devhost(python_at_start=False,
                   args=["--trigger", "actionPreferences", "--trigger", "action_Python_Script_Drapix"])
    # An id holding an escaped backslash, a raw tab, a raw control byte and an
    # escaped quote (where the textual scan stops).
    written = post(host.comm, b'{"id": "q\\\\b\tc\x01d\\"e", "type": "ping"}')
    reply = wait_file(host.comm / "response.json", 20)
    waited = time.monotonic() - written
    assert reply == (b'{"id": "q\\\\\\\\b cd\\\\", "status": "error", "message": '
                     b'"Drapix is blocked by a modal dialog: \\"Preferences\\". '
                     b'Dismiss it in Drapix to continue."}')
    assert waited > 12.0
    assert not (host.comm / "request.json").exists()
    log = host.log()
    # Refused on every cycle while it waited.
    assert log.count("runOnMain: Python not initialized -- open Drapix's Script Editor and run "
                     "any Python statement, then retry") > 20
    assert 'replyBlocked: Drapix is blocked by a modal dialog: "Preferences". ' in log

    closed = host.modal({"type": "modal_click", "params": {"button": "Cancel"}})
    assert closed["result"] == {"clicked": "Cancel"}
    host.wait_state(lambda s: s["python"]["initialized"], 10, "the interpreter initialised")
    assert host.request({"id": "after", "type": "ping"}, timeout=20)["status"] == "ok"

"""libdrapix_ui_qt's input operations through the bridge, against devhost:
pointer steps on the 2D canvas, pressing a dialog's button, deleting the
newest custom view and the recording layout, with devhost's state file as the
host's own word on what changed."""
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent / "handlers"))
from bridge_files import BUILD_DIR, handler_env  # noqa: E402

UI_QT = BUILD_DIR / "plugins" / "bridge" / "sarnet_bridge" / "lib" / "libdrapix_ui_qt.so"


def ui(host, params):
    """One sarnet_ui_qt request through the handler module; its answer."""
    reply = host.request({"type": "ui_qt", "params": params})
    assert reply["status"] == "ok", reply
    return reply["result"]


def window_point(state, fx, fy):
    """The window point of a point given in fractions of the 2D canvas, from
    devhost's state (no window manager: the frame is the client area)."""
    wx, wy, ww, wh = state["window"]
    cx, cy, cw, ch = state["view2d"]["geometry"]
    return [(cx + fx * cw - wx) / (ww - 1), (cy + fy * ch - wy) / (wh - 1)]


def canvas_point(canvas, fx, fy):
    """The same from a "canvas_at" description: the layout as it is now."""
    left, top, width, height = canvas["bounds"]
    ww, wh = canvas["window_size"]
    return [(left + fx * width) / (ww - 1), (top + fy * height) / (wh - 1)]


def pattern(state, name):
    return next(o for o in state["objects"] if o["name"] == name)


def centre(rect):
    left, top, right, bottom = rect
    return (left + right) / 2, (top + bottom) / 2


def test_a_click_selects_a_pattern_and_a_drag_moves_it(devhost):
    host = devhost(args=["--trigger", "action_TransformShape"])
    state = host.wait_state(lambda s: s["actions"]["action_TransformShape"], what="the Transform tool")
    assert state["selection"] == "Front"
    back = pattern(state, "Back")
    canvas = ui(host, {"op": "canvas_at", "point": window_point(state, 0.5, 0.5)})
    assert canvas["canvas"] == "widget2d"
    fx, fy = centre(back["rect2d"])
    point = canvas_point(canvas, fx, fy)
    assert ui(host, {"op": "canvas_at", "point": point}) == canvas

    click = {"op": "mouse", "steps": [["press", point], ["release", point]], "expected_canvas": canvas}
    assert ui(host, click) == {"queued": 2, "target": "QOpenGLWidget", "target_name": "widget2d"}
    host.wait_state(lambda s: s["selection"] == "Back", what="Back selected")
    rows = ui(host, {"op": "property_editor"})["rows"]
    assert next(r for r in rows if r["label"] == "Name")["value"] == "Back"

    # A drag in small moves; it ends outside the pattern's old place.
    moves = [["move", canvas_point(canvas, fx + 0.01 * k, fy)] for k in range(1, 11)]
    end = canvas_point(canvas, fx + 0.1, fy)
    drag = {"op": "mouse", "steps": [["press", point], *moves, ["release", end]]}
    assert ui(host, drag)["queued"] == 12
    moved = host.wait_state(lambda s: pattern(s, "Back")["offset"][0] > 0.05, what="Back moved")
    assert abs(pattern(moved, "Back")["offset"][0] - 0.1) < 0.01
    assert abs(pattern(moved, "Back")["offset"][1]) < 1e-9
    assert pattern(moved, "Front")["offset"] == [0, 0]


def test_the_chat_panel_and_bad_steps_are_refused(devhost):
    host = devhost()
    state = host.state()
    point = window_point(state, 0.5, 0.5)
    reply = host.request({"type": "ui_qt", "params": {"op": "mouse", "steps": [["tap", point]]}})
    assert reply == {"id": reply["id"], "status": "ok", "result": {"error": "Unknown pointer step: tap"}}
    assert ui(host, {"op": "canvas_at", "point": [1.5, 0]}) == \
        {"error": "Coordinates must be fractions of the Drapix window."}
    assert ui(host, {"op": "key", "key": "F13"}) == {"error": "Unsupported key."}


def test_press_closes_a_dialog_by_its_label(devhost):
    host = devhost()
    ui(host, {"op": "trigger", "name": "actionAbout", "queued": True})
    host.wait_state(lambda s: s["modal"] == "About Drapix", what="the About box")
    assert ui(host, {"op": "press", "label": "Cancel", "modal_only": True}) == \
        {"error": "Expected one enabled Drapix control with that label; inspect again."}
    assert ui(host, {"op": "press", "label": "OK", "modal_only": True}) == {"pressed": "OK"}
    state = host.wait_state(lambda s: s["modal"] is None, what="the About box closed")
    assert state["dialogs"].get("About Drapix") == "OK"


def ui_after_close(host, request, close_first=None):
    """sarnet_ui_qt through the test handler: the user closes `close_first`
    (an object name, "" for the active modal) just before the request's own
    deferred work runs."""
    reply = host.request({"type": "ui_qt", "params": {
        "library": str(UI_QT), "request": request, "close_first": close_first}})
    assert reply["status"] == "ok", reply
    return reply["result"]


def unsaved_changes_box(host):
    ui_after_close(host, {"op": "trigger", "name": "actionNew", "queued": True})
    host.wait_state(lambda s: s["modal"] == "Drapix", what="the unsaved-changes box")
    return {"op": "press", "label": "No", "modal_only": True}


def click_on_back(host):
    state = host.wait_state(lambda s: s["actions"]["action_TransformShape"], what="the Transform tool")
    point = window_point(state, *centre(pattern(state, "Back")["rect2d"]))
    return {"op": "mouse", "steps": [["press", point], ["release", point]]}


def custom_view_list(host):
    ui_after_close(host, {"op": "trigger", "name": "action_Custom_View"})
    host.wait_state(lambda s: s["custom_views"] == ["Default", "Side", "Detail"], what="the custom views")
    return {"op": "remove_custom_view", "count": 3, "name": "Detail"}


# What the agent asked for, what the user closed before it ran, and the
# host's state showing that nothing happened.
CLOSED_IN_BETWEEN = [
    pytest.param(["--modified"], unsaved_changes_box, "",
                 lambda s: s["modal"] is None and s["dialogs"]["Drapix"] == "" and s["modified"],
                 "cancelled: press 'No'", id="press No after the user cancelled the unsaved-changes box"),
    pytest.param(["--trigger", "action_TransformShape"], click_on_back, "2D Pattern Window",
                 lambda s: not s["docks"]["2D Pattern Window"] and s["selection"] == "Front",
                 "cancelled: mouse", id="a click on Back after the user closed the 2D view"),
    pytest.param([], custom_view_list, "DialogCustomView",
                 lambda s: s["custom_views"] == ["Default", "Side", "Detail"] and s["modal"] is None,
                 "cancelled: remove_custom_view", id="deleting a view after the user closed the list"),
]


@pytest.mark.parametrize("args, prepare, closed, unchanged, logged", CLOSED_IN_BETWEEN)
def test_deferred_work_does_nothing_once_the_user_closed_its_target(devhost, args, prepare, closed,
                                                                    unchanged, logged):
    host = devhost(args=args, env=handler_env())
    request = prepare(host)
    result = ui_after_close(host, request, close_first=closed)
    assert result["closed"] is True and "error" not in result["answer"], result
    host.wait_state(unchanged, what="the host unchanged")
    # The library logs through Qt's messages, which devhost writes to stderr.
    deadline = time.monotonic() + 5
    while logged not in host.stderr() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert logged in host.stderr()
    assert unchanged(host.state())


def test_remove_custom_view_deletes_only_the_newest_view(devhost):
    host = devhost()
    ui(host, {"op": "trigger", "name": "action_Custom_View"})
    host.wait_state(lambda s: s["custom_views"] == ["Default", "Side", "Detail"], what="the custom views")
    expected_refusal = {"error": "The Custom View list is not as expected; nothing was deleted."}
    assert ui(host, {"op": "remove_custom_view", "count": 4, "name": "Detail"}) == expected_refusal
    assert ui(host, {"op": "remove_custom_view", "count": 3, "name": "Side"}) == expected_refusal
    assert host.state()["custom_views"] == ["Default", "Side", "Detail"]

    assert ui(host, {"op": "remove_custom_view", "count": 3, "name": "Detail"}) == {"queued": True}
    state = host.wait_state(lambda s: s["custom_views"] == ["Default", "Side"], what="Detail deleted")
    assert state["modal"] is None
    assert ui(host, {"op": "inspect"})["title"] == "Drapix"  # no menu left open


def test_recording_layout_on_and_off_restores_the_layout(devhost):
    host = devhost(args=["--layout", "3d"])
    before = host.wait_state(lambda s: s["layout"] == "3d", what="the 3D layout")
    assert before["docks"]["Property Editor"]

    on = ui(host, {"op": "recording_layout", "owner": "demo", "active": True})
    assert on["active"] is True
    during = host.wait_state(lambda s: s["layout"] == "split", what="both views")
    assert not during["docks"]["Property Editor"] and not during["docks"]["Object Browser"]
    assert during["docks"]["MVStatusBar"] == before["docks"]["MVStatusBar"]
    assert during["window"] == on["window"]
    assert on["window"][2] > before["window"][2]
    assert ui(host, {"op": "recording_layout", "owner": "other", "active": False}) == \
        {"error": "Another recording owns this Drapix layout: demo"}
    assert ui(host, {"op": "recording_window"})["window_id"] > 0

    off = ui(host, {"op": "recording_layout", "owner": "demo", "active": False})
    assert off == {"active": False, "window": before["window"]}
    after = host.wait_state(lambda s: s["layout"] == "3d", what="the 3D layout again")
    assert after["docks"] == before["docks"]
    assert after["window"] == before["window"]

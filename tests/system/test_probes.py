"""The three probes in devhost, through the bridge and the handler module: the
viewport probe's wheel reaches the 2D view, a capture receipt turns ready once
the canvas has drawn, and Pressure is written through the Property Editor."""
import time

import pytest

from conftest import bridge_with_fixture


def call(host, type_, **params):
    reply = host.request({"type": type_, "params": params})
    assert reply["status"] == "ok", reply
    return reply["result"]


def centre(rect):
    x, y, w, h = rect
    return x + w // 2, y + h // 2


def inspected(host, op, point):
    """A mutation request carrying the identity the viewport probe reported at point."""
    seen = call(host, "viewport_event", op="inspect", x=point[0], y=point[1])
    assert seen["ok"], seen
    return {"op": op, "x": point[0], "y": point[1], "expected_class": seen["class"],
            "expected_name": seen["name"], "expected_bounds": seen["bounds"]}


def front_pressure(state):
    return next(o for o in state["objects"] if o["name"] == "Front")["properties"]["pressure"]


def test_wheel_through_the_viewport_probe_zooms_the_2d_view(devhost):
    host = devhost()
    state = host.state()
    point, before = centre(state["view2d"]["geometry"]), state["view2d"]["zoom"]

    wheel = dict(inspected(host, "wheel", point), delta_y=120)
    answer = call(host, "viewport_event", **wheel)
    assert answer["ok"] and answer["event_dispatched"] and answer["name"] == "widget2d", answer
    zoomed = host.wait_state(lambda s: s["view2d"]["zoom"] != before, what="a zoom change")["view2d"]["zoom"]
    assert zoomed == pytest.approx(before * 1.15)

    # One inspect covers one mutation.
    assert call(host, "viewport_event", **wheel) == \
        {"ok": False, "error": "Target changed since inspect", "write_uncertain": False}
    assert host.state()["view2d"]["zoom"] == zoomed


def test_capture_receipt_turns_ready_after_the_canvas_draws(devhost):
    host = devhost(args=["--layout", "3d"])
    assert host.state()["docks"]["2D Pattern Window"] is False

    observed = call(host, "focus_2d", op="bounds")
    assert observed["status"] == "observed", observed
    # "bounds" brought the 2D tab forward; its rectangle matches the viewport probe's.
    host.wait_state(lambda s: s["docks"]["2D Pattern Window"], what="the 2D dock shown")
    windows = call(host, "viewport_event", op="windows")["windows"]
    frame = next(w["frame"] for w in windows if w["class"] == "DrapixMainWindow")
    x, y, w, h = observed["viewport"]
    seen = call(host, "viewport_event", op="inspect", x=frame[0] + x + w // 2, y=frame[1] + y + h // 2)
    assert seen["name"] == "widget2d"
    assert seen["bounds"] == [frame[0] + x, frame[1] + y, w, h]
    assert observed["window_size"] == frame[2:]

    token = observed["capture_token"]
    deadline = time.monotonic() + 10
    while (status := call(host, "focus_2d", op="capture_status", capture_token=token))["status"] != "ready":
        assert status["status"] == "pending", status
        assert time.monotonic() < deadline, status
        time.sleep(0.05)
    assert status["frame"] >= 1

    renewed = call(host, "focus_2d", op="bounds")["capture_token"]
    assert renewed != token
    assert call(host, "focus_2d", op="capture_status", capture_token=token) == \
        {"status": "blocked", "reason": "Capture expired or Drapix viewport is no longer visible"}


def test_pressure_is_set_through_the_property_editor_and_stored_in_the_scene(devhost):
    host = devhost()
    assert host.state()["selection"] == "Front"

    refused = call(host, "pattern_pressure", expected_name="Back", write=True, pressure=42.5)
    assert refused == {"ok": False, "error": "Selected pattern name does not match expected name"}

    written = call(host, "pattern_pressure", expected_name="Front", write=True, pressure=42.5)
    assert written["ok"] and written["wrote"] and written["write_attempted"], written
    assert written["value"] == 42.5 and written["control_class"] == "QDoubleSpinBox"
    state = host.wait_state(lambda s: front_pressure(s) == 42.5, what="Front's pressure stored")
    assert state["modified"] is True

    no_value = host.request({"type": "pattern_pressure", "params": {"expected_name": "Front", "write": True}})
    assert no_value["status"] == "error" and "pressure" in no_value["message"], no_value
    out_of_range = call(host, "pattern_pressure", expected_name="Front", write=True, pressure=100.5)
    assert out_of_range["error"] == "Pressure outside native control range"
    read = call(host, "pattern_pressure", expected_name="Front", write=False)
    assert (read["before"], read["value"], read["wrote"]) == (42.5, 42.5, False)
    assert front_pressure(host.state()) == 42.5

    probe = call(host, "pattern_property_probe")
    assert probe["Pressure"][0]["controls"][-1] == {"class": "QDoubleSpinBox", "object": "", "value": 42.5}


def test_pressure_is_reported_written_when_the_host_also_changes_a_derived_row(devhost, tmp_path):
    # A test plug-in makes each Pressure commit also change the shown Particle Distance.
    host = devhost(plugins=bridge_with_fixture(tmp_path, "dependent_rows"))
    written = call(host, "pattern_pressure", expected_name="Front", write=True, pressure=40)
    assert written["ok"] and written["wrote"] and written["value"] == 40, written
    state = host.wait_state(lambda s: front_pressure(s) == 40, what="Front's pressure stored")
    assert state["undo_steps"] == 1 and state["modified"] is True
    rows = call(host, "ui_qt", op="property_editor")["rows"]
    assert {r["label"]: r.get("value") for r in rows}["Particle Distance"] == 18


def test_sewing_display_is_restored_and_finish_returns_to_standard_tools(devhost):
    host = devhost()
    before = host.state()["actions"]
    names = ["action_ShowClothSeamLine", "actionShow_Seam_Spring", "actionEdit_Sewing_3D"]

    for _ in range(2):
        observed = call(host, "focus_2d", op="sewing_bounds_3d")
        assert observed["status"] == "observed" and observed["view"] == "3d", observed
    host.wait_state(lambda s: all(s["actions"][n] for n in names), what="sewing display on")
    restored = call(host, "focus_2d", op="restore_display_3d")
    assert restored["status"] == "restored"
    host.wait_state(lambda s: s["actions"] == before, what="the display as before")

    call(host, "focus_2d", op="sewing_bounds_3d")
    assert call(host, "focus_2d", op="finish_editing") == {"status": "ready"}
    state = host.wait_state(lambda s: not s["actions"]["actionEdit_Sewing_3D"], what="Edit Sewing left")
    assert state["actions"]["action_TransformShape"] and state["actions"]["actionMove_Pattern"]
    assert not state["actions"]["action_ShowClothSeamLine"] and not state["actions"]["actionShow_Seam_Spring"]

"""libdrapix_ui_qt's input operations: find the 2D canvas, click and drag a
pattern with pointer steps, press a dialog's button by its label, delete the
newest custom view, and switch the recording layout on and off."""
import time

from _common import eventually, expect, ui


# What the steps learn about the canvas, shared between them.
seen = {}


def canvas_point(fx, fy):
    """A window point from fractions of the 2D canvas, as "canvas_at" described it."""
    left, top, width, height = seen["canvas"]["bounds"]
    ww, wh = seen["canvas"]["window_size"]
    return [(left + fx * width) / (ww - 1), (top + fy * height) / (wh - 1)]


def find_canvas(c):
    # As an agent looking at a screenshot would: try points across the window.
    for k in range(1, 20):
        r = ui(c, {"op": "canvas_at", "point": [k / 20, 0.5]})
        if r.get("canvas") == "widget2d":
            seen["canvas"] = r
            return r
    raise RuntimeError("no 2D canvas found across the window")


def selected_name(c):
    rows = ui(c, {"op": "property_editor"}).get("rows", [])
    return next((row.get("value") for row in rows if row["label"] == "Name"), None)


def click_back(c):
    # devhost draws pattern 2 of 3 ("Back") across the middle third of the canvas.
    point = canvas_point(0.5, 0.5)
    r = ui(c, {"op": "mouse", "steps": [["press", point], ["release", point]],
               "expected_canvas": seen["canvas"]})
    expect(r.get("queued") == 2, r)
    return {"mouse": r, "selected": eventually(lambda: selected_name(c), lambda n: n == "Back")}


def transform_tool(c):
    state = ui(c, {"op": "actions", "names": ["action_TransformShape"]})["actions"]["action_TransformShape"]
    if not state["checked"]:
        state = ui(c, {"op": "trigger", "name": "action_TransformShape"})
    return expect(state["checked"], state)


def drag_back(c):
    before = c.out / "drag_before.png"
    after = c.out / "drag_after.png"
    ui(c, {"op": "inspect", "screenshot": str(before)})
    steps = [["press", canvas_point(0.5, 0.5)]]
    steps += [["move", canvas_point(0.5 + 0.015 * k, 0.5 + 0.01 * k)] for k in range(1, 11)]
    steps += [["release", canvas_point(0.65, 0.6)]]
    r = ui(c, {"op": "mouse", "steps": steps})
    expect(r.get("queued") == 12, r)
    time.sleep(0.5)  # the steps are delivered after the answer; let the canvas repaint
    ui(c, {"op": "inspect", "screenshot": str(after)})
    changed = before.read_bytes() != after.read_bytes()
    return {"mouse": r, "captures": [before.name, after.name], "scene_changed": changed}


def press_ok(c):
    # Preferences: the bridge's automatic rules leave it to the user (Add File
    # they would accept by themselves within half a second).
    ui(c, {"op": "trigger", "name": "actionPreferences", "queued": True})
    dialog = eventually(lambda: ui(c, {"op": "inspect"}), lambda r: r.get("modal") is True)
    pressed = ui(c, {"op": "press", "label": "OK", "modal_only": True, "window_id": dialog["window_id"]})
    eventually(lambda: ui(c, {"op": "inspect"}), lambda r: r.get("modal") is False)
    return {"dialog": dialog["title"], "buttons": [x["title"] for x in dialog["controls"]
                                                   if x["role"] == "AXButton"], "answer": pressed}


def remove_newest_view(c):
    ui(c, {"op": "trigger", "name": "action_Custom_View"})
    guard = ui(c, {"op": "remove_custom_view", "count": 4, "name": "Detail"})
    expect("error" in guard, guard)
    queued = ui(c, {"op": "remove_custom_view", "count": 3, "name": "Detail"})
    expect(queued == {"queued": True}, queued)
    time.sleep(0.5)  # the menu opens and "Delete" is chosen after the answer
    # The list has changed: the same expectation is now refused, nothing more is deleted.
    again = ui(c, {"op": "remove_custom_view", "count": 3, "name": "Detail"})
    expect("error" in again, again)
    return {"wrong_count": guard, "queued": queued, "afterwards": again}


def recording_on(c):
    before = c.out / "recording_before.png"
    ui(c, {"op": "inspect", "screenshot": str(before)})
    r = ui(c, {"op": "recording_layout", "owner": "demo", "active": True})
    expect(r.get("active") is True, r)
    path = c.out / "recording_on.png"
    ui(c, {"op": "inspect", "screenshot": str(path)})
    return {"layout": r, "window": ui(c, {"op": "recording_window"}), "capture": path.name}


def recording_off(c):
    other = ui(c, {"op": "recording_layout", "owner": "someone else", "active": False})
    r = ui(c, {"op": "recording_layout", "owner": "demo", "active": False})
    expect(r.get("active") is False, r)
    path = c.out / "recording_off.png"
    ui(c, {"op": "inspect", "screenshot": str(path)})
    return {"other_owner": other, "layout": r, "capture": path.name}


def steps():
    return [
        ("find the 2D canvas under a window point", find_canvas),
        ("click the Back pattern; the Property Editor shows it", click_back),
        ("turn on the Transform Pattern tool", transform_tool),
        ("drag Back with pointer steps; captures before and after", drag_back),
        ("open Preferences and press its OK button by label", press_ok),
        ("delete the newest custom view through its context menu", remove_newest_view),
        ("recording layout on: both views, filling the screen", recording_on),
        ("recording layout off: everything put back", recording_off),
    ]

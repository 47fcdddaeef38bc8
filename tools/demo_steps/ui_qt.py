"""libdrapix_ui_qt through the bridge: inspection, capture, the Property
Editor with its selection token, and the action catalogue."""
from _common import eventually, expect, ui


def inspect_main(c):
    r = ui(c, {"op": "inspect"})
    expect(r.get("title") == "Drapix", r)
    return {"title": r["title"], "window_id": r["window_id"], "size": [r["width"], r["height"]],
            "controls": len(r["controls"]), "first": r["controls"][:3]}


def open_about(c):
    # Queued: the box runs its own event loop after this request has returned.
    return ui(c, {"op": "trigger", "name": "actionAbout", "queued": True})


def inspect_about(c):
    r = eventually(lambda: ui(c, {"op": "inspect"}), lambda r: r.get("modal") is True)
    return {k: r[k] for k in ("title", "window_id", "modal", "visible_text", "controls")}


def close_about(c):
    pressed = ui(c, {"op": "press", "label": "OK", "modal_only": True})
    eventually(lambda: ui(c, {"op": "inspect"}), lambda r: r.get("modal") is False)
    return pressed


def capture(c):
    path = c.out / "main_window.png"
    r = ui(c, {"op": "inspect", "screenshot": str(path)})
    expect(path.exists() and r.get("screenshot") == str(path), r)
    return {"screenshot": path.name, "bytes": path.stat().st_size}


def read_editor(c):
    r = ui(c, {"op": "property_editor"})
    expect(r.get("status") == "visible", r)
    return {"rows": [(row["label"], row.get("value")) for row in r["rows"]],
            "selection_token": r["selection_token"], "chosen": r["chosen"]}


def pressure(c):
    rows = ui(c, {"op": "property_editor"})["rows"]
    return next(row["value"] for row in rows if row["label"] == "Pressure")


def write_pressure(c):
    token = ui(c, {"op": "property_editor"})["selection_token"]
    r = ui(c, {"op": "set_inspected_number", "selection_token": token, "label": "Pressure",
               "section": "Pattern Properties", "value": 37.5})
    expect(r.get("value") == 37.5, r)
    return {"written": r, "read_back": expect(pressure(c) == 37.5, pressure(c))}


def catalogue(c):
    r = ui(c, {"op": "action_catalog"})
    expect(r.get("actions"), r)
    return {"window_id": r["window_id"], "actions": len(r["actions"]), "some": r["actions"][:4]}


def zoom_to_fit(c):
    return ui(c, {"op": "trigger", "name": "actionShow_All_Patterns_in_Window"})


def stale_token(c):
    token = ui(c, {"op": "property_editor"})["selection_token"]
    # An empty spot of the 3D view, wherever the layout put it.
    candidates = [[x / 20, 0.25] for x in range(4, 16)]
    point = next((p for p in candidates
                  if ui(c, {"op": "canvas_at", "point": p}).get("canvas") == "widget3d"), None)
    expect(point, "no point of the 3D view found")
    ui(c, {"op": "mouse", "steps": [["press", point], ["release", point]]})
    eventually(lambda: ui(c, {"op": "property_editor"}), lambda r: r.get("selection_token") != token)
    r = ui(c, {"op": "set_inspected_number", "selection_token": token, "label": "Pressure",
               "section": "Pattern Properties", "value": 99})
    expect(r == {"error": "Property Editor selection changed. Inspect the selection again."}, r)
    return {"refused": r["error"], "pressure_still": pressure(c)}


def steps():
    return [
        ("inspect the main window", inspect_main),
        ("open About Drapix through the bridge", open_about),
        ("inspect the About box while it is open", inspect_about),
        ("close it by pressing OK", close_about),
        ("capture the main window with its two canvases", capture),
        ("read the Property Editor for the selected pattern", read_editor),
        ("set its Pressure with the selection token and read it back", write_pressure),
        ("list the action catalogue of the main window", catalogue),
        ("trigger Zoom to Fit All", zoom_to_fit),
        ("a click in the host makes the old selection token refuse", stale_token),
    ]

"""libdrapix_ui_qt through the bridge: inspection, capture, the Property Editor
and named actions, observed as an agent sees them, with devhost's state file
as the host's own word on what changed."""
import struct
import time
import zlib

from conftest import bridge_with_fixture


def ui(host, params):
    """One sarnet_ui_qt request through the handler module; its answer."""
    reply = host.request({"type": "ui_qt", "params": params})
    assert reply["status"] == "ok", reply
    return reply["result"]


def eventually(read, done, timeout=10):
    """read() until done(value) holds; the last value either way."""
    deadline = time.monotonic() + timeout
    value = read()
    while not done(value) and time.monotonic() < deadline:
        time.sleep(0.05)
        value = read()
    return value


def png_pixels(path):
    """(width, height, rows of (r, g, b)) of an 8-bit, non-interlaced PNG,
    decoded here, apart from Qt: every chunk's CRC and the zlib checksum are
    checked, and the file ends with its IEND chunk."""
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, kind = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        assert struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])[0] == zlib.crc32(kind + body), kind
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and interlace == 0 and colour in (2, 6)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    assert kind == b"IEND" and pos == len(data)
    channels = 3 if colour == 2 else 4
    raw, stride = zlib.decompress(idat), width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up, corner = previous[i], previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
        rows.append([tuple(line[x * channels:x * channels + 3]) for x in range(width)])
        previous = line
    return width, height, rows


def test_inspect_the_main_window_then_the_about_box_a_handler_opened(devhost):
    host = devhost()
    main = ui(host, {"op": "inspect"})
    assert (main["title"], main["modal"]) == ("Drapix", False)
    assert "visible_text" not in main
    assert {"role": "AXRadioButton", "title": "Property Editor", "value": "1"} in main["controls"]
    assert ui(host, {"op": "target_window", "window_op": "inspect",
                     "window_id": main["window_id"]})["window_id"] == main["window_id"]

    # The trigger runs after the handler has returned: the box's own event
    # loop then serves the next requests.
    assert ui(host, {"op": "trigger", "name": "actionAbout", "queued": True}) == \
        {"name": "actionAbout", "enabled": True, "checked": False}
    host.wait_state(lambda s: s["modal"] == "About Drapix", what="the About box")
    about = ui(host, {"op": "inspect", "modal_only": True})
    assert (about["title"], about["modal"]) == ("About Drapix", True)
    assert about["window_id"] != main["window_id"]
    assert about["visible_text"].startswith("Drapix, a stand-in host for Sarnet.")
    assert {"role": "AXButton", "title": "OK", "value": ""} in about["controls"]

    stale = ui(host, {"op": "inspect", "window_id": main["window_id"]})
    assert stale == {"error": "The inspected Drapix window is no longer current (current: QMessageBox "
                              f"'About Drapix', window_id={about['window_id']}). Inspect again."}
    assert ui(host, {"op": "target_window", "window_op": "inspect",
                     "window_id": about["window_id"]})["title"] == "About Drapix"

    ui(host, {"op": "press", "label": "OK", "modal_only": True})
    host.wait_state(lambda s: s["modal"] is None, what="the About box closed")
    assert ui(host, {"op": "inspect", "window_id": main["window_id"]})["title"] == "Drapix"


def test_capture_of_the_main_window_holds_both_canvases(devhost, tmp_path):
    host = devhost(args=["--trigger", "action_TransformShape"])
    host.wait_state(lambda s: s["actions"]["action_TransformShape"], what="the Transform tool")
    # Where the canvases lie, as the library itself sees the window.
    view2d = ui(host, {"op": "canvas_at", "point": [0.1, 0.5]})
    view3d = ui(host, {"op": "canvas_at", "point": [0.55, 0.5]})
    assert (view2d["canvas"], view3d["canvas"]) == ("widget2d", "widget3d")

    # Front dragged down, so the 2D view is no longer the same upside down.
    left, top, right, bottom = next(o for o in host.state()["objects"] if o["name"] == "Front")["rect2d"]
    fx, fy = left + 0.1 * (right - left), (top + bottom) / 2

    def at(x, y):
        left, top, w, h = view2d["bounds"]
        ww, wh = view2d["window_size"]
        return [(left + x * w) / (ww - 1), (top + y * h) / (wh - 1)]

    steps = [["press", at(fx, fy)], *[["move", at(fx, fy + 0.015 * k)] for k in range(1, 11)],
             ["release", at(fx, fy + 0.15)]]
    assert ui(host, {"op": "mouse", "steps": steps})["queued"] == 12
    moved = host.wait_state(lambda s: next(o for o in s["objects"] if o["name"] == "Front")["offset"][1] > 0.1,
                            what="Front moved down")
    left, top, right, bottom = next(o for o in moved["objects"] if o["name"] == "Front")["rect2d"]
    assert bottom > 0.9 and 1 - (bottom - 0.03) < top

    path = tmp_path / "main.png"
    result = ui(host, {"op": "inspect", "screenshot": str(path)})
    assert result["screenshot"] == str(path)
    width, height, rows = png_pixels(path)
    assert (width, height) == (result["width"], result["height"])

    def pixel(view, fx, fy):
        left, top, w, h = view["bounds"]
        return rows[round(top + fy * (h - 1))][round(left + fx * (w - 1))]

    # Inside Front near its new lower edge; the point mirrored top to bottom
    # lies above Front, on the empty canvas.
    background = pixel(view2d, 0.5, 0.97)
    assert pixel(view2d, fx, bottom - 0.03) != background
    assert pixel(view2d, fx, 1 - (bottom - 0.03)) == background
    assert pixel(view3d, 0.5, 0.5) != (30, 30, 30)

    assert ui(host, {"op": "inspect", "screenshot": str(tmp_path / "missing" / "x.png")}) == \
        {"error": "Could not write the window image."}


def png_size(path):
    """(width, height) from a PNG's header."""
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR"
    return struct.unpack(">II", data[16:24])


def test_max_size_limits_both_captures_an_agent_can_ask_for(devhost, tmp_path):
    host = devhost()
    whole = ui(host, {"op": "inspect", "screenshot": str(tmp_path / "whole.png")})
    assert "screenshot_scale" not in whole
    width, height = png_size(tmp_path / "whole.png")
    for params in ({"op": "inspect"}, {"op": "property_editor"}):
        path = tmp_path / f"{params['op']}.png"
        result = ui(host, dict(params, screenshot=str(path), max_size=640))
        assert result["screenshot"] == str(path)
        scaled = png_size(path)
        assert max(scaled) == 640 and result["screenshot_scale"] == 640 / max(width, height)
        assert abs(scaled[0] / scaled[1] - width / height) < 0.01
    assert ui(host, {"op": "inspect", "screenshot": str(tmp_path / "no.png"), "max_size": "640"}) == \
        {"error": "Supply max_size as a positive whole number of pixels."}
    assert not (tmp_path / "no.png").exists()


def select_in_object_browser(host, name):
    ui(host, {"op": "press", "label": "Object Browser"})
    ui(host, {"op": "press", "label": name})
    host.wait_state(lambda s: s["selection"] == name, what=f"{name} selected")


def pressure_of(state, name):
    return next(o for o in state["objects"] if o["name"] == name)["properties"]["pressure"]


def test_read_the_property_editor_and_write_pressure_with_its_token(devhost):
    host = devhost()
    select_in_object_browser(host, "Sleeve")
    editor = ui(host, {"op": "property_editor"})
    assert editor["status"] == "visible" and editor["opened"] == "tab"
    assert {"label": "Name", "section": "Pattern Properties", "value": "Sleeve", "kind": "text",
            "writable": False} in editor["rows"]
    assert all(0 <= f <= 1 for f in editor["bounds"])

    written = ui(host, {"op": "set_inspected_number", "selection_token": editor["selection_token"],
                        "label": "Pressure", "section": "Pattern", "value": 42.5})
    assert written["value"] == 42.5 and written["maximum"] == 100
    assert pressure_of(host.wait_state(lambda s: pressure_of(s, "Sleeve") == 42.5), "Sleeve") == 42.5

    # A real click in the host between the read and the write spends the token.
    again = ui(host, {"op": "property_editor"})
    assert again["selection_token"] != editor["selection_token"]
    x, y = host.state()["window"][:2]
    frame = ui(host, {"op": "inspect"})
    host.click(x + again["bounds"][0] * frame["width"] + 4, y + again["bounds"][1] * frame["height"] + 4)
    # The click reaches the host on its own; the token shows when it has.
    after = eventually(lambda: ui(host, {"op": "property_editor"}),
                       lambda r: r["selection_token"] != again["selection_token"])
    assert after["selection_token"] != again["selection_token"]
    refused = ui(host, {"op": "set_inspected_number", "selection_token": again["selection_token"],
                        "label": "Pressure", "section": "Pattern", "value": 10})
    assert refused == {"error": "Property Editor selection changed. Inspect the selection again."}
    assert pressure_of(host.state(), "Sleeve") == 42.5

    # A value that is not a number is refused rather than written as 0.
    assert ui(host, {"op": "set_property", "label": "Pressure", "value": "42"}) == \
        {"error": "Supply a finite numeric value."}
    assert pressure_of(host.state(), "Sleeve") == 42.5


def row(editor, label):
    return next(r for r in editor["rows"] if r["label"] == label)


def properties_of(state, name):
    return next(o for o in state["objects"] if o["name"] == name)["properties"]


def test_writes_are_reported_when_the_host_also_changes_a_derived_row(devhost, tmp_path):
    # A test plug-in makes each Pressure commit also change the shown
    # Particle Distance, as hosts with dependent rows do.
    host = devhost(plugins=bridge_with_fixture(tmp_path, "dependent_rows"))
    editor = ui(host, {"op": "property_editor"})
    assert row(editor, "Particle Distance")["value"] == 20
    assert host.state()["undo_steps"] == 0

    written = ui(host, {"op": "set_property", "label": "Pressure", "value": 40})
    assert written == {"label": "Pressure", "before": 0, "minimum": 0, "maximum": 100, "value": 40}
    state = host.wait_state(lambda s: pressure_of(s, "Front") == 40, what="Front's pressure stored")
    assert state["modified"] and state["undo_steps"] == 1
    editor = ui(host, {"op": "property_editor"})
    assert row(editor, "Pressure")["value"] == 40 and row(editor, "Particle Distance")["value"] == 18

    written = ui(host, {"op": "set_inspected_number", "selection_token": editor["selection_token"],
                        "label": "Pressure", "value": 12.5})
    assert written["value"] == 12.5
    state = host.wait_state(lambda s: pressure_of(s, "Front") == 12.5, what="Front's pressure stored again")
    assert state["undo_steps"] == 2 and state["selection"] == "Front"
    assert row(ui(host, {"op": "property_editor"}), "Particle Distance")["value"] == 12.5


def test_one_field_of_shrinkage_is_listed_and_written_under_the_token(devhost):
    host = devhost()
    editor = ui(host, {"op": "property_editor"})
    shrinkage = row(editor, "Shrinkage")
    assert shrinkage["kind"] == "multi" and shrinkage["writable"] is True
    assert [(f["field"], f["value"], f["minimum"], f["maximum"], f["decimals"]) for f in shrinkage["fields"]] == \
        [("weft", 100, 50, 150, 1), ("warp", 98, 50, 150, 1)]
    assert row(editor, "Layer") == {"label": "Layer", "section": "Pattern Properties", "value": 0,
                                    "kind": "integer", "minimum": 0, "maximum": 10, "decimals": 0,
                                    "writable": True}

    refused = ui(host, {"op": "set_inspected_number", "selection_token": editor["selection_token"],
                        "label": "Shrinkage", "value": 97})
    assert refused == {"error": "Property Editor field is not unique: Shrinkage"}
    explained = ui(host, {"op": "set_number", "selection_token": editor["selection_token"],
                          "label": "Shrinkage", "value": 97})
    assert explained == {"error": "Property Editor field is not unique: Shrinkage; its fields are weft, warp: "
                                  "name one as \"field\"."}
    written = ui(host, {"op": "set_inspected_number", "selection_token": editor["selection_token"],
                        "label": "Shrinkage", "field": "warp", "value": 97})
    assert written["field"] == "warp" and written["value"] == 97
    state = host.wait_state(lambda s: properties_of(s, "Front")["shrinkage_warp"] == 97, what="warp stored")
    assert properties_of(state, "Front")["shrinkage_weft"] == 100 and state["undo_steps"] == 1

    # The fixed refusals, and the explained ones naming the real cause; nothing is written.
    assert ui(host, {"op": "set_property", "label": "Layer", "value": 2.7}) == \
        {"error": "Value is outside the range Drapix accepts for Layer"}
    assert ui(host, {"op": "set_property", "label": "pressure", "value": 1}) == \
        {"error": "Select one target; Property Editor row is not unique: pressure"}
    token = ui(host, {"op": "property_editor"})["selection_token"]
    assert ui(host, {"op": "set_number", "selection_token": token, "label": "Layer", "value": 2.7}) == \
        {"error": "Layer takes whole numbers; 2.7 is not one."}
    wrong_case = ui(host, {"op": "set_number", "selection_token": token, "label": "pressure", "value": 1})["error"]
    assert wrong_case.startswith('Select one target; Property Editor has no row "pressure" '
                                 '(did you mean "Pressure"?); rows are: Name, Pressure, Layer,'), wrong_case
    assert host.state()["undo_steps"] == 1


def test_trigger_named_from_an_open_menu(devhost):
    # "New" on a modified project asks the unsaved-changes question, which no
    # automatic rule of the bridge answers while no request waits.
    host = devhost(args=["--modified"])
    catalog = ui(host, {"op": "action_catalog"})
    names = [entry[0] for entry in catalog["actions"]]
    assert "actionAdd_File" in names and "actionRecent_1" not in names and "actionRecent_2" not in names
    assert ["actionSave_And_Close", "Save & Close"] in [entry[:2] for entry in catalog["actions"]]

    x, y, _, _ = host.state()["window"]
    host.click(x + 14, y + 10)  # "File" on the menu bar
    menu = eventually(lambda: ui(host, {"op": "action_catalog"}),
                      lambda r: r["window_id"] != catalog["window_id"])
    assert [entry[0] for entry in menu["actions"]][:2] == ["actionNew", "actionAdd_File"]

    queued = ui(host, {"op": "trigger_named", "window_id": menu["window_id"], "action_id": "actionNew"})
    assert queued == {"queued": "actionNew", "window_id": menu["window_id"]}
    host.wait_state(lambda s: s["modal"] == "Drapix", what="the unsaved-changes question")
    dialog = ui(host, {"op": "action_catalog"})
    assert dialog["actions"] == [] and dialog["window_id"] != menu["window_id"]
    ui(host, {"op": "press", "label": "Cancel", "modal_only": True})
    host.wait_state(lambda s: s["modal"] is None, what="the dialog closed")


def test_parameters_of_the_wrong_type_are_refused_and_change_nothing(devhost):
    host = devhost()
    assert ui(host, {"op": "trigger", "name": "Action Show Property Editor"})["checked"] is False
    before = host.wait_state(lambda s: not s["docks"]["Property Editor"], what="the editor closed")
    point = [0.5, 0.5]
    # Each request and the reply the agent gets.
    cases = [
        ({"op": "key", "text": 5}, {"error": "Supply the text to type as a string."}),
        ({"op": "key", "text": None}, {"error": "Supply the text to type as a string."}),
        ({"op": "property_editor", "open": 0}, {"error": 'Supply "open" as true or false.'}),
        ({"op": "property_editor", "open": "no"}, {"error": 'Supply "open" as true or false.'}),
    ]
    for params, refusal in cases:
        assert ui(host, params) == refusal, params
    # JSON has no NaN: the handler module refuses it, naming the parameter,
    # where it used to reach the library as unreadable text.
    for params, where in [({"op": "mouse", "steps": [["press", [float("nan"), 0.5]], ["release", point]]},
                           "params.steps[0][1][0]"),
                          ({"op": "canvas_at", "point": [0.5, float("inf")]}, "params.point[1]")]:
        reply = host.request({"type": "ui_qt", "params": params})
        assert reply == {"id": reply["id"], "status": "error",
                         "message": f"{where} must be a finite number, not NaN or Infinity"}
    after = host.state()
    assert after["docks"]["Property Editor"] is False
    assert after["selection"] == before["selection"]

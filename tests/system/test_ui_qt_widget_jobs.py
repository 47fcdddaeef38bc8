"""The jobs of a design application's widget kinds, through libdrapix_ui_qt's
element model against devhost: item views (the Scene tree, the Fabric
Library, the Measurements tables), Preferences' slider, radio group and
editable combo box, the Python editor's code box, drag and drop, and Qt's
file, colour and progress dialogs; each judged by devhost's state file."""
import json

from test_ui_qt import eventually, ui

ADD_FILE = "load auto-accept: clicked 'OK' on garment AddFile dialog"


def snapshot(host, windows="all"):
    """Every element of the host's windows, the first window's key included."""
    shot = ui(host, {"op": "snapshot", "windows": windows})
    found = list(shot["elements"])
    for window in shot.get("windows", []):
        found += window["elements"]
    return shot, found


def element(host, role, label, windows="all"):
    matches = [e for e in snapshot(host, windows)[1] if e["role"] == role and e.get("label") == label]
    assert len(matches) == 1, (role, label, matches)
    return matches[0]


def act(host, **params):
    """One action; its effect once settled."""
    answer = ui(host, {"op": "act", **params})
    effect = eventually(lambda: ui(host, {"op": "effect", "effect_id": answer["effect_id"]}),
                        lambda e: e.get("settled") is not False)
    assert effect["settled"] is True, effect
    return answer, effect


def refused(host, params):
    reply = host.request({"type": "ui_qt", "params": params})
    assert reply["status"] == "ok" and "error" in reply["result"], reply
    return reply["result"]["error"]


def show_dock(host, action, dock):
    ui(host, {"op": "trigger", "name": action})
    host.wait_state(lambda s: s["docks"].get(dock), what=f"the {dock} dock shown")


def find(host, view, **how):
    return ui(host, {"op": "find_row", "widget": view, **how})["row"]


def pattern(state, name):
    return next(o for o in state["objects"] if o["name"] == name)


def test_scene_tree_expand_select_then_the_fold_angle(devhost):
    host = devhost()
    show_dock(host, "actionShow_Scene", "Scene")
    tree = element(host, "tree", "SceneTree", "current")
    assert tree["rows"] == 3 and tree["columns"] == ["Name", "Kind"]
    front = find(host, "SceneTree", path="Front")
    assert "collapsed" in front["states"] and "selected" in front["states"]
    act(host, do="expand", ref=front["ref"])
    dart = find(host, "SceneTree", path="Front/Dart_1")
    assert dart["path"] == "Front/Dart_1" and dart["cells"] == ["line"]
    act(host, do="select", ref=dart["ref"])
    # A row that is not there is refused, never a look-alike.
    assert "has no row 'Front/Dart_9'" in refused(host, {"op": "find_row", "widget": "SceneTree",
                                                          "path": "Front/Dart_9"})
    state = host.wait_state(lambda s: s["selection"] == "Dart_1", what="Dart_1 selected")
    assert state["scene_tree"] == {"selection": ["Dart_1"], "expanded": ["Front"]}
    # The Property Editor is behind the Scene's tab: its own tab shows it.
    act(host, do="press", ref=element(host, "tab", "Property Editor", "current")["ref"])
    shot, _ = snapshot(host, "current")
    act(host, do="set", label="Fold Angle", value=90, selection_token=shot["selection_token"])
    host.wait_state(lambda s: pattern(s, "Dart_1")["properties"]["fold_angle"] == 90, what="the fold angle")
    # Behind another tab, the tree is not offered.
    assert "shows no list, tree or table named 'SceneTree'" in refused(
        host, {"op": "find_row", "widget": "SceneTree", "path": "Front"})


def test_a_scene_item_renamed_through_the_trees_editor(devhost):
    host = devhost()
    show_dock(host, "actionShow_Scene", "Scene")
    back = find(host, "SceneTree", path="Back")
    answer, _ = act(host, do="edit", ref=back["ref"], column="Name", value="Back_L")
    assert answer["value"] == "Back_L"
    state = host.wait_state(lambda s: any(o["name"] == "Back_L" for o in s["objects"]), what="Back renamed")
    assert state["undo_steps"] == 1
    # The kind column is not the user's to edit: the tree opens no editor for it.
    assert "opened no editor" in refused(host, {"op": "act", "do": "edit", "ref": find(host, "SceneTree", path="Back_L")["ref"],
                                            "column": "Kind", "value": "line"})


def test_fabric_library_filtered_and_assigned_by_double_click(devhost):
    host = devhost()
    show_dock(host, "actionShow_Scene", "Scene")
    act(host, do="select", ref=find(host, "SceneTree", path="Back")["ref"])
    host.wait_state(lambda s: s["selection"] == "Back", what="Back selected")
    show_dock(host, "actionShow_Fabric_Library", "Fabric Library")
    library = element(host, "list", "fabricList", "current")
    assert library["rows"] == 40
    act(host, do="set", label="Filter fabrics", value="denim")
    rows = [e["label"] for e in snapshot(host, "current")[1] if e["role"] == "listitem"]
    assert set(rows) == {"Denim", "Raw Denim", "Stretch Denim", "Washed Denim", "Black Denim"}, rows
    # A fabric filtered out is not offered.
    assert "has no row 'Cotton'" in refused(host, {"op": "find_row", "widget": "fabricList", "text": "Cotton"})
    raw = find(host, "fabricList", text="Raw Denim")
    answer, _ = act(host, do="activate", ref=raw["ref"])
    assert answer["queued"] is True
    state = host.wait_state(lambda s: pattern(s, "Back")["properties"]["fabric"] == "Raw Denim",
                            what="Raw Denim on Back")
    assert pattern(state, "Front")["properties"]["fabric"] == "Cotton"


def test_a_fabric_dragged_onto_sleeve_in_the_2d_view(devhost):
    host = devhost()
    show_dock(host, "actionShow_Fabric_Library", "Fabric Library")
    silk = find(host, "fabricList", text="Silk Charmeuse")
    canvas = element(host, "canvas", "widget2d", "current")
    # Sleeve's rectangle in the canvas, from the host's own state.
    left, top, right, bottom = pattern(host.state(), "Sleeve")["rect2d"]
    answer, _ = act(host, do="drag", ref=silk["ref"], to=canvas["ref"],
                    point=[(left + right) / 2, (top + bottom) / 2])
    assert answer["queued"] is True
    state = host.wait_state(lambda s: pattern(s, "Sleeve")["properties"]["fabric"] == "Silk Charmeuse",
                            what="Silk Charmeuse on Sleeve")
    assert pattern(state, "Back")["properties"]["fabric"] == "Cotton"


def test_measurements_cell_edited_and_the_large_table_read(devhost):
    host = devhost()
    show_dock(host, "actionShow_Measurements", "Measurements")
    sleeve = find(host, "measurementsTable", text="Sleeve")
    assert sleeve["cells"] == ["300.0", "580.0", "1740.0"] and sleeve["editable"] == [1, 2]
    answer, effect = act(host, do="edit", ref=sleeve["ref"], column="Width", value=250)
    assert (answer["column"], answer["value"]) == ("Width", "250.0")
    state = host.wait_state(lambda s: pattern(s, "Sleeve")["properties"]["width"] == 250, what="the width")
    assert not state["modal"]
    # Area is derived: read-only, refused, and nothing changes.
    sleeve = find(host, "measurementsTable", text="Sleeve")
    assert sleeve["cells"] == ["250.0", "580.0", "1450.0"]
    assert "is read-only" in refused(host, {"op": "act", "do": "edit", "ref": sleeve["ref"], "column": "Area",
                                            "value": 1})
    assert pattern(host.state(), "Sleeve")["properties"]["width"] == 250

    act(host, do="press", ref=element(host, "tab", "Large Table", "current")["ref"])
    large = eventually(lambda: [e for e in snapshot(host, "current")[1] if e.get("label") == "largeMeasurementsTable"],
                       lambda found: len(found) == 1)[0]
    assert large["rows"] == 5000 and large["columns"] == ["Pattern", "Width", "Height", "Area"]
    row = find(host, "largeMeasurementsTable", text="Row 4321")
    width, height = 100 + (37 * 4321) % 900, 100 + (53 * 4321) % 900
    assert row["cells"] == [f"{width:.1f}", f"{height:.1f}", f"{width * height / 100:.1f}"]
    page = ui(host, {"op": "view_rows", "widget": "largeMeasurementsTable", "first": 4320, "count": 2})
    assert [r["label"] for r in page["listed"]] == ["Row 4321", "Row 4322"] and page["rows"] == 5000


def test_display_preferences_by_slider_radio_group_and_editable_combo(devhost):
    host = devhost()
    ui(host, {"op": "trigger", "name": "actionPreferences", "queued": True})
    host.wait_state(lambda s: s["modal"] == "Preferences", what="Preferences")
    act(host, do="press", ref=element(host, "tab", "Display", "current")["ref"])
    slider = eventually(lambda: [e for e in snapshot(host, "current")[1] if e["role"] == "slider"],
                        lambda found: len(found) == 1)[0]
    assert (slider["label"], slider["value"], slider["range"]) == ("Seam Width", 3, [1, 10])
    units = element(host, "radiogroup", "Units", "current")
    assert (units["value"], units["choices"]) == ("mm", ["mm", "cm", "inch"])
    assert "takes whole numbers from 1 to 10" in refused(host, {"op": "act", "do": "set", "ref": slider["ref"],
                                                                 "value": 11})
    act(host, do="set", ref=slider["ref"], value=6)
    act(host, do="set", ref=units["ref"], value="cm")
    act(host, do="set", ref=element(host, "combobox", "Theme", "current")["ref"], value="Dark")
    assert host.state()["settings"]["stored_by"] == []
    act(host, do="press", label="OK")
    state = host.wait_state(lambda s: s["modal"] is None, what="Preferences closed")
    settings = state["settings"]
    assert (settings["seam_width"], settings["units"], settings["theme"], settings["stored_by"]) == (6, "cm", "Dark", ["OK"])


def test_a_script_typed_into_the_python_editor_and_run(devhost):
    host = devhost(args=["--trigger", "action_Python_Script_Drapix"])
    host.wait_state(lambda s: s["python"]["editor_visible"], what="the Python editor")
    code = element(host, "textarea", "QCodeEditor")
    act(host, do="set", ref=code["ref"], value="print(6*")
    answer, _ = act(host, do="append", ref=code["ref"], text="7)")
    assert answer["length"] == len("print(6*7)")
    assert ui(host, {"op": "read_text", "ref": code["ref"]})["text"] == "print(6*7)"
    act(host, do="press", ref=element(host, "button", "Run")["ref"])
    state = host.wait_state(lambda s: s["python"]["runs"] == [True], what="the script run")
    assert state["python"]["run_texts"] == ["print(6*7)"]
    assert "6*7" not in host.stderr()  # it ran, not failed


def test_save_as_and_add_file_through_the_file_dialog(devhost):
    host = devhost(args=["--modified"])
    folder = host.home / "garments"
    folder.mkdir()
    lining = folder / "lining.proj"
    lining.write_text("Drapix project\n")
    ui(host, {"op": "trigger", "name": "actionSave_As", "queued": True})
    host.wait_state(lambda s: s["modal"] == "Save As", what="Save As")
    queued = ui(host, {"op": "file_dialog", "path": str(folder / "coat.proj")})
    assert queued["button"] == "Save"
    state = host.wait_state(lambda s: s["saved_path"] == str(folder / "coat.proj"), what="saved")
    assert not state["modified"]
    outcome = ui(host, {"op": "dialog_outcome"})["outcomes"][-1]
    assert (outcome["accepted"], outcome["path"]) == (True, str(folder / "coat.proj"))

    # Export: the file type chosen in the dialog gives the suffix of a bare name.
    ui(host, {"op": "trigger", "name": "actionExport", "queued": True})
    host.wait_state(lambda s: s["modal"] == "Export", what="Export")
    ui(host, {"op": "file_dialog", "path": str(folder / "coat"), "filter": "DXF Pattern (*.dxf)"})
    state = host.wait_state(lambda s: s["exported_path"] == str(folder / "coat.dxf"), what="exported as DXF")
    assert (folder / "coat.dxf").read_text().startswith("Drapix export dxf")

    ui(host, {"op": "trigger", "name": "actionAdd_File", "queued": True})
    host.wait_state(lambda s: s["modal"] == "Choose File to Add", what="the file dialog")
    assert "does not exist" in refused(host, {"op": "file_dialog", "path": str(folder / "none.proj")})
    ui(host, {"op": "file_dialog", "path": str(lining)})
    state = host.wait_state(lambda s: s["added_files"] == [str(lining)], what="the file added")
    answers = json.loads((host.comm / "automatic_answers.json").read_text())["answers"]
    assert [(a["rule"], a["dialog"], a["answer"]) for a in answers] == [("add_file_ok", "Add File", "OK")]
    assert host.log().count(ADD_FILE) == 1


def test_fabric_colour_by_value(devhost):
    host = devhost()
    ui(host, {"op": "trigger", "name": "actionFabric_Colour", "queued": True})
    host.wait_state(lambda s: s["modal"] == "Fabric Colour", what="the colour dialog")
    assert ui(host, {"op": "colour_dialog", "colour": "#3366cc"})["colour"] == "#3366cc"
    state = host.wait_state(lambda s: pattern(s, "Front")["properties"]["colour"] == "#3366cc", what="the colour")
    assert pattern(state, "Back")["properties"]["colour"] == "#8fa8c8"


def test_simulate_waited_for_with_progress_then_cancelled(devhost):
    host = devhost()
    ui(host, {"op": "trigger", "name": "actionSimulate", "queued": True})
    seen = []

    def progressed(_):
        read = ui(host, {"op": "progress_dialog"})
        if read["open"]:
            seen.append(read["percent"])
        return not read["open"] and seen
    host.wait_state(progressed, what="the simulation's progress to its end")
    assert seen == sorted(seen) and seen[-1] > seen[0], seen
    host.wait_state(lambda s: s["modal"] == "Simulation", what="the Simulation dialog")
    act(host, do="press", label="OK")
    state = host.wait_state(lambda s: s["modal"] is None, what="closed")
    assert state["simulation"]["runs"] == ["finished"]

    ui(host, {"op": "trigger", "name": "actionSimulate", "queued": True})
    host.wait_state(lambda s: s["modal"] == "Simulation Progress", what="the progress again")
    assert ui(host, {"op": "progress_dialog", "cancel": True})["cancelling"] is True
    state = host.wait_state(lambda s: s["simulation"]["runs"] == ["finished", "cancelled"], what="cancelled")
    assert state["modal"] is None

"""devhost's item views, Preferences tabs and Qt-drawn file, colour and
progress dialogs, driven through the operations that existed before them
(fields by label, buttons of the active dialog), judged by the state file."""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "handlers"))

ADD_FILE = "load auto-accept: clicked 'OK' on garment AddFile dialog"


def ui(host, params):
    """One sarnet_ui_qt request through the handler module; its answer."""
    reply = host.request({"type": "ui_qt", "params": params})
    assert reply["status"] == "ok", reply
    return reply["result"]


def answer_file_dialog(host, title, path, button):
    """Names the path to the file dialog, which is filled and accepted as a user does."""
    host.wait_state(lambda s: s["modal"] == title, what=f"the dialog {title!r}")
    queued = ui(host, {"op": "file_dialog", "path": str(path)})
    assert (queued["queued"], queued["dialog"], queued["button"]) == (True, title, button), queued


def test_the_new_parts_are_in_the_state_file_as_they_start(devhost):
    host = devhost()
    state = host.state()
    assert state["scene_tree"] is None
    assert (state["saved_path"], state["exported_path"], state["added_files"]) == (None, None, [])
    assert state["simulation"] == {"running": False, "progress": 0, "runs": []}
    settings = state["settings"]
    assert (settings["seam_width"], settings["units"], settings["theme"]) == (3, "mm", "Light")
    front = next(o for o in state["objects"] if o["name"] == "Front")["properties"]
    assert (front["width"], front["height"], front["colour"]) == (520, 640, "#8fa8c8")
    # The new docks are made when first shown, behind the Property Editor's tab.
    assert not {"Scene", "Fabric Library", "Measurements"} & set(state["docks"])
    ui(host, {"op": "trigger", "name": "actionShow_Scene"})
    shown = host.wait_state(lambda s: s["docks"].get("Scene"), what="the Scene dock shown")
    assert not shown["docks"]["Property Editor"]
    assert shown["scene_tree"] == {"selection": ["Front"], "expanded": []}


def test_add_file_asks_for_the_file_then_the_bridge_accepts_the_options(devhost):
    host = devhost()
    lining = host.home / "lining.proj"
    lining.write_text("Drapix project\n")
    ui(host, {"op": "trigger", "name": "actionAdd_File", "queued": True})
    answer_file_dialog(host, "Choose File to Add", lining, "Open")
    host.wait_log(ADD_FILE, timeout=5)
    state = host.wait_state(lambda s: s["added_files"] == [str(lining)], what="the file added")
    assert state["modified"] and state["modal"] is None
    assert state["dialogs"]["Choose File to Add"] == "Open" and state["dialogs"]["Add File"] == "OK"


def test_save_as_writes_the_file_and_a_second_save_asks_before_replacing_it(devhost):
    host = devhost(args=["--modified"])
    coat = host.home / "coat.proj"
    ui(host, {"op": "trigger", "name": "actionSave_As", "queued": True})
    answer_file_dialog(host, "Save As", host.home / "coat", "Save")
    state = host.wait_state(lambda s: s["saved_path"] == str(coat), what="the project saved")
    assert not state["modified"] and coat.read_text().startswith("Drapix project\n")
    # Qt's own dialog asks before it replaces a file: nothing is saved yet.
    ui(host, {"op": "trigger", "name": "actionSave_As", "queued": True})
    answer_file_dialog(host, "Save As", coat, "Save")
    def buttons():
        return {c["title"] for c in ui(host, {"op": "inspect"})["controls"] if c["role"] == "AXButton"}
    host.wait_state(lambda _: buttons() == {"Yes", "No"}, what="the question whether to replace the file")
    ui(host, {"op": "press", "label": "No", "modal_only": True})
    host.wait_state(lambda _: "Cancel" in buttons(), what="back in the file dialog")
    ui(host, {"op": "press", "label": "Cancel", "modal_only": True})
    state = host.wait_state(lambda s: s["modal"] is None, what="Save As closed")
    assert state["dialogs"]["Save As"] == "Cancel" and state["saved_path"] == str(coat)


def test_simulate_runs_behind_its_progress_then_shows_its_dialog_or_is_cancelled(devhost):
    host = devhost()
    ui(host, {"op": "trigger", "name": "actionSimulate", "queued": True})
    host.wait_state(lambda s: s["simulation"]["running"] and s["modal"] == "Simulation Progress",
                    what="the progress shown")
    done = host.wait_state(lambda s: s["modal"] == "Simulation", what="the Simulation dialog")
    assert done["simulation"] == {"running": False, "progress": 100, "runs": ["finished"]}
    ui(host, {"op": "press", "label": "OK", "modal_only": True})
    host.wait_state(lambda s: s["modal"] is None, what="the dialog closed")

    ui(host, {"op": "trigger", "name": "actionSimulate", "queued": True})
    host.wait_state(lambda s: s["modal"] == "Simulation Progress", what="the progress shown again")
    assert ui(host, {"op": "press", "label": "Cancel", "modal_only": True}) == {"pressed": "Cancel"}
    state = host.wait_state(lambda s: s["simulation"]["runs"] == ["finished", "cancelled"], what="cancelled")
    assert state["modal"] is None and not state["simulation"]["running"]


def test_display_preferences_are_stored_with_ok(devhost):
    host = devhost()
    ui(host, {"op": "trigger", "name": "actionPreferences", "queued": True})
    host.wait_state(lambda s: s["modal"] == "Preferences", what="Preferences")
    fields = {c.get("field_label") for c in ui(host, {"op": "inspect"})["controls"]}
    # The General tab is current: its fields are the ones shown.
    assert {"Auto Save", "Undo Levels"} <= fields and "Theme" not in fields
    ui(host, {"op": "press", "label": "OK", "modal_only": True})
    state = host.wait_state(lambda s: s["modal"] is None, what="Preferences closed")
    assert state["settings"]["stored_by"] == ["OK"] and state["settings"]["theme"] == "Light"

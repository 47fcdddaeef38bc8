"""Ordinary jobs an agent does through libdrapix_ui_qt, against devhost, each
judged by devhost's state file: choosing context-menu items (devhost's own
exec() menu and a plug-in's menus of both styles), pressing buttons of tool
windows, setting a dialog's fields by their labels, and keys that must not
fall into a dialog."""
import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent / "handlers"))
from bridge_files import BUILD_DIR, handler_env  # noqa: E402

BRIDGE = BUILD_DIR / "plugins" / "bridge"
MENU_PLUGINS = BUILD_DIR / "tests" / "fixtures" / "devhost_plugins" / "menus"
UI_QT = BRIDGE / "sarnet_bridge" / "lib" / "libdrapix_ui_qt.so"


def ui(host, params):
    """One sarnet_ui_qt request through the handler module; its answer."""
    reply = host.request({"type": "ui_qt", "params": params})
    assert reply["status"] == "ok", reply
    return reply["result"]


def bridge_with_menu_plugins(tmp_path):
    """A plug-in folder holding the bridge (with its handler and libraries)
    and the two menu plug-ins."""
    folder = tmp_path / "plugins"
    folder.mkdir()
    for entry in [*BRIDGE.iterdir(), *MENU_PLUGINS.iterdir()]:
        os.symlink(entry, folder / entry.name)
    return folder


def open_menu(host, title_of_item):
    """inspect until the current window is a menu offering the item."""
    state = {}

    def shown(_):
        state["menu"] = ui(host, {"op": "inspect"})
        return any(c["title"] == title_of_item for c in state["menu"]["controls"])
    host.wait_state(shown, what=f"a menu with {title_of_item!r}")
    assert state["menu"]["modal"] is True
    return state["menu"]


def right_click_on_back(host):
    state = host.state()
    left, top, right, bottom = next(o for o in state["objects"] if o["name"] == "Back")["rect2d"]
    wx, wy, ww, wh = state["window"]
    cx, cy, cw, ch = state["view2d"]["geometry"]
    point = [(cx + (left + right) / 2 * cw - wx) / (ww - 1), (cy + (top + bottom) / 2 * ch - wy) / (wh - 1)]
    canvas = ui(host, {"op": "canvas_at", "point": point})
    assert ui(host, {"op": "mouse", "button": "right", "expected_canvas": canvas,
                     "steps": [["press", point], ["release", point]]})["queued"] == 2


def plugin_entry(name):
    return lambda host: ui(host, {"op": "trigger", "name": name, "queued": True})


MENU_JOBS = [
    pytest.param(right_click_on_back, "Delete Pattern",
                 lambda s: {"Front", "Sleeve"} <= {o["name"] for o in s["objects"]}
                 and "Back" not in [o["name"] for o in s["objects"]],
                 id="devhost's 2D context menu, run with exec(): Delete Pattern deletes Back"),
    pytest.param(plugin_entry("actionPlugin_ExecMenu"), "Toggle Seam Lines",
                 lambda s: s["actions"]["action_ShowClothSeamLine"] and not s["actions"]["actionShow_Seam_Spring"],
                 id="a plug-in's menu acting on what exec() returns"),
    pytest.param(plugin_entry("actionPlugin_PopupMenu"), "Toggle Seam Springs",
                 lambda s: s["actions"]["actionShow_Seam_Spring"] and not s["actions"]["action_ShowClothSeamLine"],
                 id="a plug-in's menu acting on triggered"),
]


@pytest.mark.parametrize("open_it, item, done", MENU_JOBS)
def test_a_pressed_menu_item_does_what_a_users_choice_does(devhost, tmp_path, open_it, item, done):
    host = devhost(plugins=bridge_with_menu_plugins(tmp_path))
    before = host.state()
    assert not done(before)
    open_it(host)
    menu = open_menu(host, item)
    assert ui(host, {"op": "press", "label": item, "window_id": menu["window_id"]}) == {"pressed": item}
    host.wait_state(lambda s: done(s) and s["modal"] is None, what=f"the effect of {item!r}")
    assert ui(host, {"op": "inspect"})["title"] == "Drapix"  # no menu left open


def test_buttons_of_the_tool_windows_are_pressed_in_their_own_window(devhost):
    host = devhost()
    ui(host, {"op": "trigger", "name": "action_Custom_View"})
    ui(host, {"op": "trigger", "name": "action_Python_Script_Drapix"})
    host.wait_state(lambda s: s["custom_views"] == ["Default", "Side", "Detail"] and s["python"]["editor_visible"],
                    what="the Custom View list and the Python editor")
    # What the agent sees of the main window names both buttons.
    titles = [c["title"] for c in ui(host, {"op": "inspect"})["controls"]]
    assert "Add View" in titles and "Run" in titles
    assert ui(host, {"op": "press", "label": "Add View"}) == {"pressed": "Add View"}
    assert ui(host, {"op": "press", "label": "Run"}) == {"pressed": "Run"}
    host.wait_state(lambda s: s["custom_views"] == ["Default", "Side", "Detail", "View 4"] and s["python"]["runs"] == [True],
                    what="a view added and the editor's text run")


def ui_after_close(host, request, close_first=None):
    """sarnet_ui_qt through the test handler: the user closes `close_first`
    (an object name) just before the request's own deferred work runs."""
    reply = host.request({"type": "ui_qt", "params": {
        "library": str(UI_QT), "request": request, "close_first": close_first}})
    assert reply["status"] == "ok", reply
    return reply["result"]


def test_a_press_cancelled_at_its_turn_is_told_to_the_agent(devhost):
    host = devhost(env=handler_env())
    ui_after_close(host, {"op": "trigger", "name": "action_Custom_View"})
    host.wait_state(lambda s: s["custom_views"] == ["Default", "Side", "Detail"], what="the custom views")
    result = ui_after_close(host, {"op": "press", "label": "Add View"}, close_first="DialogCustomView")
    assert result == {"closed": True, "answer": {"pressed": "Add View"}}
    message = "press 'Add View': the control is no longer shown and enabled"

    def told(_):
        told.answer = ui_after_close(host, {"op": "window_identity"})["answer"]
        return "cancelled" in told.answer
    host.wait_state(told, what="the next result telling of the cancelled press")
    assert [c["message"] for c in told.answer["cancelled"]] == [message]
    assert "cancelled" not in ui_after_close(host, {"op": "window_identity"})["answer"]
    status = ui_after_close(host, {"op": "deferred_status"})["answer"]
    assert status["pending"] == 0 and status["cancelled"][-1]["message"] == message
    assert host.state()["custom_views"] == ["Default", "Side", "Detail"]


def fields_by_label(window):
    return {c["field_label"]: c for c in window["controls"] if "field_label" in c}


def test_preferences_are_set_by_their_labels_and_applied(devhost):
    host = devhost()
    before = host.state()["settings"]
    assert (before["undo_levels"], before["auto_save"]) == (50, True)
    ui(host, {"op": "trigger", "name": "actionPreferences", "queued": True})
    host.wait_state(lambda s: s["modal"] == "Preferences", what="Preferences")
    dialog = ui(host, {"op": "inspect"})
    fields = fields_by_label(dialog)
    assert fields["Undo Levels"]["role"] == "AXIncrementor" and fields["Undo Levels"]["value"] == "50"
    assert fields["Auto Save"]["role"] == "AXCheckBox" and fields["Auto Save"]["value"] == "1"
    wid = dialog["window_id"]

    assert ui(host, {"op": "set_field", "label": "Undo Levels", "value": 120, "window_id": wid}) == \
        {"label": "Undo Levels", "kind": "spin_box", "value": 120, "window_id": wid}
    assert ui(host, {"op": "set_field", "label": "Auto Save", "value": False, "window_id": wid}) == \
        {"label": "Auto Save", "kind": "check_box", "value": False, "window_id": wid}
    assert ui(host, {"op": "set_field", "label": "Undo Levels", "value": 600, "window_id": wid}) == \
        {"error": "Undo Levels takes whole numbers from 1 to 500."}
    # Nothing is stored until Apply, which the edits enabled as a user's do.
    assert host.state()["settings"] == before
    assert ui(host, {"op": "press", "label": "Apply", "modal_only": True}) == {"pressed": "Apply"}
    applied = host.wait_state(lambda s: s["settings"]["stored_by"] == ["Apply"], what="the settings applied")
    assert (applied["settings"]["undo_levels"], applied["settings"]["auto_save"]) == (120, False)
    assert applied["modal"] == "Preferences"
    ui(host, {"op": "press", "label": "OK", "modal_only": True})
    done = host.wait_state(lambda s: s["modal"] is None, what="Preferences closed")
    assert done["dialogs"]["Preferences"] == "OK" and done["settings"]["stored_by"] == ["Apply", "OK"]
    assert (done["settings"]["undo_levels"], done["settings"]["auto_save"]) == (120, False)


def test_with_a_dialog_open_canvas_keys_and_reads_are_refused_naming_it(devhost):
    host = devhost()
    ui(host, {"op": "trigger", "name": "actionPreferences", "queued": True})
    host.wait_state(lambda s: s["modal"] == "Preferences", what="Preferences")
    before = fields_by_label(ui(host, {"op": "inspect"}))["Auto Save"]["value"]
    # The key "space" would toggle the focused check box.
    assert ui(host, {"op": "key", "key": "space", "canvas": "widget2d"}) == {
        "error": "Drapix's dialog 'Preferences' is open; nothing was typed into widget2d. Answer the dialog first."}
    # The dialog's identity and the status alone; the modal channel names it.
    read = ui(host, {"op": "property_editor"})
    assert read == {"window_id": read["window_id"], "status": "modal_open"}
    assert host.wait_modal("Preferences")["window_id"] == read["window_id"]
    assert fields_by_label(ui(host, {"op": "inspect"}))["Auto Save"]["value"] == before
    ui(host, {"op": "press", "label": "Cancel", "modal_only": True})
    state = host.wait_state(lambda s: s["modal"] is None, what="Preferences closed")
    assert state["settings"]["stored_by"] == [] and state["settings"]["auto_save"] is True

    # With no dialog, the key reaches the 2D canvas: Esc clears the selection.
    assert state["selection"] == "Front"
    assert ui(host, {"op": "key", "key": "escape", "canvas": "widget2d"})["target_name"] == "widget2d"
    host.wait_state(lambda s: s["selection"] is None, what="the selection cleared by Esc")


def test_toggles_are_listed_with_their_checked_state(devhost):
    host = devhost()
    catalog = ui(host, {"op": "action_catalog"})
    assert all(len(row) == 4 for row in catalog["actions"])
    names = [name for name, title, shortcut, enabled in catalog["actions"]]
    assert "actionShow_Seam_Spring" in names and "actionNew" in names
    assert catalog["checked"]["actionShow_Seam_Spring"] is False
    assert catalog["checked"]["actionMove_Pattern"] is True
    assert "actionNew" not in catalog["checked"]
    ui(host, {"op": "trigger", "name": "actionShow_Seam_Spring"})
    state = host.wait_state(lambda s: s["actions"]["actionShow_Seam_Spring"], what="seam springs on")
    seen = ui(host, {"op": "actions", "names": ["actionShow_Seam_Spring"]})["actions"]["actionShow_Seam_Spring"]
    assert seen == {"name": "actionShow_Seam_Spring", "enabled": True, "checked": True, "checkable": True}
    assert state["actions"]["actionShow_Seam_Spring"] is seen["checked"]

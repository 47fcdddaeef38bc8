"""The element model against devhost: "snapshot" of its windows, references
as leases, and actions on them, judged by devhost's state file."""
import re

from test_ui_qt import eventually, ui


def elements(window, **match):
    """The elements of a snapshot window whose keys have the given values."""
    return [e for e in window["elements"] if all(e.get(k) == v for k, v in match.items())]


def test_the_main_window_lists_its_controls_rows_and_menus_and_no_other_windows(devhost):
    host = devhost(args=["--trigger", "action_Python_Script_Drapix"])
    host.wait_state(lambda s: s["python"]["editor_visible"], what="the Python editor")
    main = ui(host, {"op": "snapshot"})
    assert (main["title"], main["modal"]) == ("Drapix", False)
    assert "windows" not in main
    # The Property Editor's rows are rows, their labels nowhere else.
    rows = {e["label"]: e for e in elements(main, role="row")}
    assert rows["Name"]["value"] == "Front" and rows["Name"]["section"] == "Pattern Properties"
    assert (rows["Layer"]["kind"], rows["Layer"]["range"]) == ("integer", [0, 10])
    assert [f["name"] for f in rows["Shrinkage"]["fields"]] == ["weft", "warp"]
    assert rows["Fold Direction"]["choices"] == ["In", "Out", "Flat"]
    assert not elements(main, role="text", label="Layer")
    assert len(main["selection_token"]) == 24
    assert [e["label"] for e in elements(main, role="menu")][:3] == ["File", "Edit", "2D"]
    # The dock buttons say whose they are; the editor's Close is not among them.
    closes = elements(main, label="Close")
    assert {e["section"] for e in closes} == {"2D Pattern Window", "3D Window", "Property Editor", "MVStatusBar"}
    assert not elements(main, label="Run")

    every = ui(host, {"op": "snapshot", "windows": "all"})
    editor = [w for w in every["windows"] if w["title"] == "Python Editor"]
    assert len(editor) == 1, every["windows"]
    assert [e["role"] for e in elements(editor[0], label="Close")] == ["button"]
    assert elements(editor[0], label="Run")
    # The same elements keep their references.
    assert [e["ref"] for e in every["elements"]] == [e["ref"] for e in main["elements"]]


def act(host, **params):
    """One action and its effect once it settled."""
    answer = ui(host, {"op": "act", **params})
    assert "error" not in answer, answer
    effect = eventually(lambda: ui(host, {"op": "effect", "effect_id": answer["effect_id"]}),
                        lambda e: e.get("settled") is not False)
    assert effect["settled"] is True, effect
    return effect


def test_the_pattern_is_renamed_and_its_rows_of_every_kind_written_one_undo_step_each(devhost):
    host = devhost()
    before = host.state()
    main = ui(host, {"op": "snapshot"})
    token = main["selection_token"]
    writes = [("Name", "Front_L"), ("Fabric", "Denim"), ("Layer", 3), ("Symmetric", True), ("Fold Direction", "Out")]
    for label, value in writes:
        effect = act(host, do="set", label=label, value=value, selection_token=token)
        assert [c["label"] for c in effect["changed"] if c["role"] == "row"] == [label], effect
        token = effect["selection_token"]
    state = host.wait_state(lambda s: any(o["name"] == "Front_L" for o in s["objects"]), what="Front renamed")
    front = next(o for o in state["objects"] if o["name"] == "Front_L")
    assert (front["properties"]["fabric"], front["properties"]["layer"], front["properties"]["symmetric"],
            front["properties"]["fold_direction"]) == ("Denim", 3, True, "Out")
    assert state["undo_steps"] == before["undo_steps"] + len(writes)
    # A token from before the writes guards nothing any more.
    stale = ui(host, {"op": "act", "do": "set", "label": "Layer", "value": 4, "selection_token": main["selection_token"]})
    assert "changed since that selection_token" in stale["error"]


def test_the_python_editor_closes_through_its_own_close_button(devhost):
    host = devhost(args=["--trigger", "action_Python_Script_Drapix"])
    host.wait_state(lambda s: s["python"]["editor_visible"], what="the Python editor")
    shared = ui(host, {"op": "act", "do": "press", "label": "Close"})
    # The docks' own Close buttons and the editor's: each named with its window and section.
    assert re.match(r"'Close' names \d+ controls: e\d+ \(the main window 'Drapix', [^)]+\), ", shared["error"]), shared
    assert "(the window 'Python Editor')" in shared["error"] and shared["error"].endswith("; act on one by its ref.")
    every = ui(host, {"op": "snapshot", "windows": "all"})
    editor = next(w for w in every["windows"] if w["title"] == "Python Editor")
    effect = act(host, do="press", ref=elements(editor, label="Close")[0]["ref"])
    assert effect["closed"] == [{"window_id": editor["window_id"], "title": "Python Editor"}]
    state = host.wait_state(lambda s: not s["python"]["editor_visible"], what="the editor closed")
    assert all(state["docks"][d] for d in ("2D Pattern Window", "3D Window", "Property Editor", "MVStatusBar"))
    gone = ui(host, {"op": "act", "do": "press", "ref": elements(editor, label="Run")[0]["ref"]})
    assert gone["error"] == elements(editor, label="Run")[0]["ref"] + \
        " is gone: the window 'Python Editor' closed; take a new snapshot."

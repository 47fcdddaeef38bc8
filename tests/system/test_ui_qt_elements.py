"""The element model against devhost: "snapshot" of its windows, references
as leases, and actions on them, judged by devhost's state file."""
from test_ui_qt import ui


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

"""Jobs an agent does in Qt Designer, a host nobody here wrote, through the
element model (ui_qt's "snapshot", "act" and "effect", through the bridge as
the handler module serves them, the way an agent's client sends them), each
judged by the .ui file Designer saves or by the X server's windows, never by
the tools' own words. Each step uses
only what earlier results returned: references, labels and windows from
snapshots and effects; the only names known in advance are the job's goal
(a menu path, an action's name and shortcut, a file path). Each job prints
its calls, its time and the bytes of all results.

One Designer for the table, started by tools/designer-host (with the MCP
server it runs, idle here); the jobs run in order on one form."""
import json
import os
import re
import subprocess
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent / "handlers"))
from bridge_files import BUILD_DIR, sarnet_request  # noqa: E402

SOURCE_DIR = Path(os.environ.get("SARNET_SOURCE_DIR", Path(__file__).resolve().parents[2]))

LAUNCHER = SOURCE_DIR / "tools" / "designer-host"
UI_FILE = SOURCE_DIR / "mcp" / "test" / "ui_file.py"


class Designer:
    """Designer started by the launcher; its pid and display from the loader's ready line."""

    def __init__(self, tmp):
        self.dir = Path(tmp)
        self.comm = self.dir / "comm"
        env = dict(os.environ, SARNET_BUILD=str(BUILD_DIR))
        self.proc = subprocess.Popen([str(LAUNCHER), "--dir", str(self.dir)], env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
        # The launcher names the communication directory once the bridge runs.
        line = self.proc.stderr.readline().decode()
        if "communication directory" not in line:
            raise RuntimeError(f"tools/designer-host did not start Designer: {line}{self.proc.stderr.read().decode()}")
        ready = re.search(r"^designer host: ready pid=(\d+)$", self.log(), re.M)
        self.pid = int(ready.group(1))
        environ = Path(f"/proc/{self.pid}/environ").read_bytes().split(b"\0")
        self.display = next(v[8:].decode() for v in environ if v.startswith(b"DISPLAY="))

    def log(self):
        return (self.dir / "designer.log").read_text(errors="replace")

    def shown_window_titles(self):
        """The titles of the X server's viewable windows: the world, not our tools."""
        tree = subprocess.run(["xwininfo", "-root", "-tree", "-display", self.display],
                              capture_output=True, text=True, check=True).stdout
        titles = []
        for window, title in re.findall(r'^\s+(0x[0-9a-f]+) "([^"]*)"', tree, re.M):
            info = subprocess.run(["xwininfo", "-id", window, "-display", self.display],
                                  capture_output=True, text=True).stdout
            if "Map State: IsViewable" in info:
                titles.append(title)
        return titles

    def stop(self):
        # The MCP server ends with its input; the launcher then stops Designer and Xvfb.
        self.proc.stdin.close()
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, 15)
            self.proc.wait(10)


def ui_file(path, until, what, timeout=10):
    """The .ui file once it exists, parses and satisfies `until` (Designer
    writes it on its own turn)."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        if path.exists():
            run = subprocess.run(["/usr/bin/python3", str(UI_FILE), str(path)], capture_output=True, text=True)
            if run.returncode == 0:
                last = json.loads(run.stdout)
                if until(last):
                    return last
        if time.monotonic() > deadline:
            raise AssertionError(f"Designer never saved {what} in {path}; last read: {last}")
        time.sleep(0.05)


class Agent:
    """The agent's side: every request recorded with its time and the bytes of its answer."""

    def __init__(self, comm):
        self.comm = comm
        self.calls = []
        self.bytes = 0
        self.started = time.monotonic()

    def ui(self, **params):
        start = time.monotonic()
        reply = sarnet_request.send(str(self.comm), {"type": "ui_qt", "params": params}, timeout=30)
        size = len(json.dumps(reply).encode())
        self.bytes += size
        result = reply.get("result", {})
        shown = {k: v for k, v in params.items() if k != "op"}
        self.calls.append(f"{params['op']} {json.dumps(shown)}{' (error)' if 'error' in result else ''} "
                          f"{(time.monotonic() - start) * 1000:.0f} ms, {size} B")
        assert reply["status"] == "ok", reply
        return result

    def ok(self, **params):
        result = self.ui(**params)
        assert "error" not in result, f"{params}: {result['error']}"
        return result

    def act(self, element, do, **params):
        """An action on an element by its reference; its answer and its effect once settled."""
        answer = self.ok(op="act", do=do, ref=element["ref"], **params)
        for _ in range(100):
            effect = self.ok(op="effect", effect_id=answer["effect_id"])
            if effect["settled"]:
                return answer, effect
            time.sleep(0.05)
        raise AssertionError(f"the effect of {do} {element} never settled")

    def report(self, config, name):
        """Printed past pytest's capture, so ctest's log keeps every job's cost."""
        lines = [f"designer job: {name}: {len(self.calls)} calls in "
                 f"{(time.monotonic() - self.started) * 1000:.0f} ms, {self.bytes} bytes of results",
                 *(f"  {line}" for line in self.calls)]
        with config.pluginmanager.get_plugin("capturemanager").global_and_fixture_disabled():
            print("\n" + "\n".join(lines))


def one(elements, what, **match):
    """The one element with these keys ("label" compared without a trailing ellipsis)."""
    def fits(e):
        return all((e.get(k) or "").rstrip(".…") == v if k == "label" else e.get(k) == v for k, v in match.items())
    found = [e for e in elements if fits(e)]
    assert len(found) == 1, f"one {what} ({match}) among {json.dumps(elements)}"
    return found[0]


def opened(effect, what):
    """The one window an action opened."""
    windows = effect.get("opened", [])
    assert len(windows) == 1, f"{what} opened, in {json.dumps(effect)}"
    return windows[0]


def choose(agent, elements, menu, item):
    """Opens a menu of the menu bar and chooses an item; the item's effect."""
    _, shown = agent.act(one(elements, f"the menu {menu}", role="menu", label=menu), "press")
    return agent.act(one(opened(shown, f"the menu {menu}")["elements"], f"the item {item}", label=item), "press")[1]


@pytest.fixture(scope="module")
def designer(tmp_path_factory, pytestconfig):
    host = Designer(tmp_path_factory.mktemp("designer"))
    # Designer opens with its New Form dialog; the form the jobs work on is created from it.
    agent = Agent(host.comm)
    # Designer shows it once it has started, a moment after its plug-ins loaded.
    for _ in range(200):
        new_form = agent.ok(op="snapshot")
        if new_form["modal"]:
            break
        time.sleep(0.05)
    assert new_form["modal"], new_form
    _, effect = agent.act(one(new_form["elements"], "the Create button", role="button", label="Create"), "press")
    assert effect["closed"][0]["window_id"] == new_form["window_id"], effect
    agent.report(pytestconfig, "setup: a form from New Form")
    yield host
    host.stop()


@pytest.fixture
def agent(designer, request):
    a = Agent(designer.comm)
    yield a
    a.report(request.config, request.node.name)


@pytest.fixture(scope="module")
def form_path(tmp_path_factory):
    return tmp_path_factory.mktemp("forms") / "customer.ui"


def test_save_the_form_through_file_save_as_naming_a_path_in_qts_file_dialog(designer, agent, form_path):
    main = agent.ok(op="snapshot")
    effect = choose(agent, main["elements"], "File", "Save As")
    dialog = opened(effect, "the file dialog")
    assert dialog["modal"], dialog
    name = one(dialog["elements"], "the file name field", role="textbox", label="File name")
    answer, _ = agent.act(name, "set", value=str(form_path))
    assert answer["value"] == str(form_path)
    _, effect = agent.act(one(dialog["elements"], "the Save button", role="button", label="Save"), "press")
    assert [w["window_id"] for w in effect.get("closed", [])] == [dialog["window_id"]], effect
    saved = ui_file(form_path, lambda ui: True, "the form")
    assert saved["class"] == "QDialog", saved


def test_add_an_action_export_with_the_shortcut_ctrl_e_in_the_action_editor(designer, agent, form_path):
    main = agent.ok(op="snapshot")
    _, effect = agent.act(one(main["elements"], "the Action Editor's tab", role="tab", label="Action Editor"), "press")
    # The editor's tool bar appeared with its dock.
    editor = [e for e in effect.get("appeared", []) if e.get("section") == "Action Editor"]
    _, effect = agent.act(one(editor, "the Action Editor's New button", role="button", label="New"), "press")
    dialog = opened(effect, "the new action dialog")
    fields = dialog["elements"]
    answer, _ = agent.act(one(fields, "the object name field", role="textbox", label="Object name"), "set",
                          value="actionExport")
    assert answer["value"] == "actionExport"
    ok_button = one(fields, "the OK button", role="button", label="OK")
    if "disabled" in ok_button.get("states", []):
        # Designer asks for a text first; the object name stays as set (the effect would show it).
        _, effect = agent.act(one(fields, "the text field", role="textbox", label="Text"), "set", value="Export")
        renamed = [c for c in effect.get("changed", []) if c.get("label") == "Object name"]
        assert not renamed or renamed[0]["value"] == "actionExport", effect
    answer, _ = agent.act(one(fields, "the shortcut field", label="Shortcut"), "set", value="Ctrl+E")
    assert answer["value"] == "Ctrl+E"
    _, effect = agent.act(ok_button, "press")
    assert [w["window_id"] for w in effect.get("closed", [])] == [dialog["window_id"]], effect
    # Saved where the form was saved before: File > Save asks nothing.
    effect = choose(agent, main["elements"], "File", "Save")
    assert not effect.get("opened"), effect
    saved = ui_file(form_path, lambda ui: "actionExport" in ui["actions"], "the action actionExport")
    assert saved["actions"]["actionExport"]["properties"].get("shortcut") == "Ctrl+E", saved


def test_open_the_forms_preview_read_its_window_title_and_close_it(designer, agent, form_path):
    title = ui_file(form_path, lambda ui: True, "the form")["widgets"]
    main = agent.ok(op="snapshot")
    effect = choose(agent, main["elements"], "Form", "Preview")
    preview = opened(effect, "the preview")
    read = preview["title"]
    form_title = next(iter(title.values()))["properties"]["windowTitle"]
    assert form_title in read, f"the preview's title {read!r} names the form's {form_title!r}"
    # X shows it with the application's name after it.
    assert any(t.startswith(read) for t in designer.shown_window_titles()), designer.shown_window_titles()
    # The preview is the form itself, running: its own Cancel closes it.
    _, effect = agent.act(one(preview["elements"], "the preview's Cancel", role="button", label="Cancel"), "press")
    assert [w["window_id"] for w in effect.get("closed", [])] == [preview["window_id"]], effect
    assert not any(t.startswith(read) for t in designer.shown_window_titles()), designer.shown_window_titles()

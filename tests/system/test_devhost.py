"""devhost, the stand-in host: the behaviour every other system test builds on,
observed from outside through its ready line, its state file and real X input."""
import os
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from conftest import BUILD_DIR, DEVHOST

FIXTURE_PLUGINS = BUILD_DIR / "tests" / "fixtures" / "devhost_plugins" / "plugins"


def wait_for_lines(path, count, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        lines = path.read_text().splitlines() if path.exists() else []
        if len(lines) >= count:
            return lines
        time.sleep(0.05)
    raise AssertionError(f"{path} has fewer than {count} lines: {lines}")


def on_canvas(state, fx, fy):
    """Global screen point at fractions (fx, fy) of the 2D canvas."""
    x, y, w, h = state["view2d"]["geometry"]
    return round(x + fx * w), round(y + fy * h)


def pattern(state, name):
    return next(o for o in state["objects"] if o["name"] == name)


def pattern_centre(state, name):
    left, top, right, bottom = pattern(state, name)["rect2d"]
    return on_canvas(state, (left + right) / 2, (top + bottom) / 2)


@pytest.fixture
def no_plugins(tmp_path):
    folder = tmp_path / "no_plugins"
    folder.mkdir()
    return folder


def test_loader_places_each_action_by_path_and_position_and_starts_it_once(devhost, tmp_path):
    folder = tmp_path / "plugins"
    shutil.copytree(FIXTURE_PLUGINS, folder)
    (folder / "libzz_broken.so").write_text("not a library\n")
    (folder / "notes.txt").write_text("not a plug-in\n")
    calls = tmp_path / "calls.log"
    host = devhost(plugins=folder, python_at_start=False, env={"DEVHOST_FIXTURE_LOG": str(calls)},
                   args=["--trigger", "actionNoSuchAction", "--trigger", "actionPlugin_Gamma"])
    assert host.pid == host.proc.pid

    # File-name order a, b, c, d; b exports no start-up; d's menu does not exist
    # but it still starts; the trigger runs after start-up.
    assert wait_for_lines(calls, 4) == ["Alpha DoFunctionStartUp", "Gamma DoFunctionStartUp",
                                        "Nowhere DoFunctionStartUp", "Gamma DoFunction"]
    state = host.state()
    # Positions count the entries present when each is added: Alpha at 0 goes
    # before the host's own entry, Beta's 99 is clamped to the end, and Gamma
    # at 1 lands right after Alpha.
    assert state["menus"]["menuPlug_In"] == ["actionPlugin_Alpha", "actionPlugin_Gamma",
                                             "actionPlugInManager", "actionPlugin_Beta"]
    assert not any("actionPlugin_Nowhere" in names for names in state["menus"].values())
    loaded = {Path(p["file"]).name: p for p in state["plugins"]}
    assert sorted(loaded) == ["libdevhost_fixture_a.so", "libdevhost_fixture_b.so",
                              "libdevhost_fixture_c.so", "libdevhost_fixture_d.so", "libzz_broken.so"]
    assert [loaded[f"libdevhost_fixture_{x}.so"]["startup_called"] for x in "abcd"] == [True, False, True, True]
    stderr = host.stderr()
    assert "libzz_broken.so failed to load" in stderr
    assert 'no menu at "menuPlugins / menuMissing"' in stderr
    assert 'no action named "actionNoSuchAction"' in stderr
    assert host.stop() == 0


def test_click_selects_a_pattern_and_a_transform_drag_moves_it(devhost, no_plugins):
    host = devhost(plugins=no_plugins, python_at_start=False)
    state = host.state()
    assert (state["selection"], state["layout"], state["modified"]) == ("Front", "split", False)
    # The default layout of the patterns, as fractions of the canvas.
    for i, name in enumerate(("Front", "Back", "Sleeve")):
        assert pattern(state, name)["rect2d"] == pytest.approx([(i + 0.1) / 3, 0.2, (i + 0.9) / 3, 0.8])

    host.click(*pattern_centre(state, "Back"))
    host.wait_state(lambda s: s["selection"] == "Back", what="Back selected")
    host.click(*on_canvas(state, 0.01, 0.5))
    host.wait_state(lambda s: s["selection"] is None, what="an empty selection")

    start = pattern_centre(state, "Sleeve")
    host.drag(start, (start[0] - 80, start[1] + 40))
    _, _, width, height = state["view2d"]["geometry"]
    # The pointer events arrive one by one: wait for the whole drag, not its first step.
    final = pytest.approx([-80 / width, 40 / height], abs=2 / width)
    moved = host.wait_state(lambda s: s["modified"] and pattern(s, "Sleeve")["offset"] == final,
                            what="Sleeve moved all the way and the project modified")
    assert moved["selection"] == "Sleeve"
    assert pattern(moved, "Back")["offset"] == [0, 0]

    host.click(*on_canvas(state, 0.5, 0.9), button=4)  # wheel up
    host.wait_state(lambda s: s["view2d"]["zoom"] > 1.0, what="the wheel zooming in")
    assert host.stop() == 0


def test_canvas_keeps_its_size_through_zooms_and_the_state_file_follows_a_dock_resize(devhost):
    host = devhost(plugins="bridge", python_at_start=True)

    def viewport():
        answer = host.request({"type": "focus_2d", "params": {"op": "bounds"}})
        assert answer["status"] == "ok", answer
        return answer["result"]["viewport"]

    first = viewport()
    host.wait_state(lambda s: s["view2d"]["geometry"] == first, what=f"the 2D canvas at {first}")
    # Each zoom changes the status line; the first layout must already be final.
    for key in ("a", "b", "c"):
        fit = host.request({"type": "focus_2d", "params": {"op": "fit", "key": key}})
        assert fit["status"] == "ok", fit
        host.wait_state(lambda s: s["view2d"]["zoom"] > 1.0, what="Zoom to Selected")
        assert viewport() == first

    # The separator between the two canvas docks, dragged left. The window
    # applies separator moves on a timer, so the button stays down until then.
    x, y, width, height = first
    host.pointer.move(x + width + 3, y + height // 2)
    host.pointer.button(1, True)
    for step in range(1, 7):
        host.pointer.move(x + width + 3 - 10 * step, y + height // 2)
    host.wait_state(lambda s: s["view2d"]["geometry"][2] < width - 30,
                    what="the state file showing the narrower 2D canvas")
    host.pointer.button(1, False)
    # The separator may still be on its way; the state file follows it to where it stops.
    final = host.wait_state(lambda s: s["view2d"]["geometry"] == viewport(),
                            what="the state file matching the canvas")
    assert final["view2d"]["geometry"][2] < width - 30
    assert host.stop() == 0


@pytest.mark.parametrize("args, python_at_start, initialised", [
    ([], False, False),
    (["--trigger", "action_Python_Script_Drapix"], False, True),
    ([], True, True),
], ids=["nothing asks for Python", "the Python Script action", "--python-at-start"])
def test_python_is_initialised_only_on_demand(devhost, no_plugins, args, python_at_start, initialised):
    host = devhost(plugins=no_plugins, python_at_start=python_at_start, args=args)
    # Debian's interpreter library is linked and loaded either way.
    assert "/libpython3.11.so.1.0" in Path(f"/proc/{host.pid}/maps").read_text()
    state = host.wait_state(lambda s: s["python"]["initialized"] == initialised
                            and s["python"]["editor_visible"] == bool(args),
                            what=f"Python initialised={initialised}")
    assert state["python"]["executable"] == ("/usr/bin/python3.11" if initialised else "")


def test_devhost_links_the_system_interpreter():
    linked = subprocess.run(["ldd", str(DEVHOST)], capture_output=True, text=True, check=True).stdout
    python = [line for line in linked.splitlines() if "python" in line]
    assert len(python) == 1 and "/lib/x86_64-linux-gnu/libpython3.11.so.1.0" in python[0], linked


@pytest.mark.parametrize("flag", ["--help", "-h"])
def test_help_prints_the_usage_without_a_display(flag):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    done = subprocess.run([str(DEVHOST), flag], env=env, capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("Usage: devhost [options]\n"), done.stdout
    assert "--plugins <DIR>" in done.stdout and "--state-file <PATH>" in done.stdout

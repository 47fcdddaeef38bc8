"""drapix_ui, the accessibility helper, operating devhost from outside its
process: AT-SPI on a private session bus, X11 windows, ImageMagick capture
and Tesseract text recognition, as an agent would run it."""
import ctypes
import json
import os
import signal
import subprocess
import time

import pytest

from conftest import BUILD_DIR, DEVHOST

DRAPIX_UI = BUILD_DIR / "drapix_ui" / "drapix_ui"
CRASH_PLUGINS = BUILD_DIR / "tests" / "fixtures" / "devhost_plugins" / "crash"
CROWD_PLUGINS = BUILD_DIR / "tests" / "fixtures" / "devhost_plugins" / "crowd"
NOT_RUNNING = "The Drapix this request is for is no longer running."
STOPPED = "Drapix stopped answering; inspect again."
ACCESSIBLE = {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1"}


def run_helper(env, request, timeout=60, cwd=None):
    """One run: the request on standard input; (exit status, answer)."""
    text = request if isinstance(request, str) else json.dumps(request)
    done = subprocess.run([str(DRAPIX_UI)], input=text, env=env, capture_output=True, text=True,
                          timeout=timeout, cwd=cwd)
    return done.returncode, json.loads(done.stdout)


def until(env, request, predicate, timeout=20, what="the expected answer"):
    """Runs the request until predicate(status, answer) holds."""
    deadline = time.monotonic() + timeout
    while True:
        status, answer = run_helper(env, request)
        if predicate(status, answer):
            return answer
        if time.monotonic() > deadline:
            raise AssertionError(f"never got {what} within {timeout} s; last: {status} {answer}")
        time.sleep(0.1)


def accessible_host(devhost, env=None, **kwargs):
    host = devhost(dbus=True, env=dict(ACCESSIBLE, **(env or {})), **kwargs)
    # The host registers with the accessibility bus shortly after it is ready.
    until(host.env, {"op": "availability"}, lambda s, a: a["available"], what="an available host")
    return host


def window_number(host, title, timeout=20):
    """The X window id of the host's window with this title."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        listing = subprocess.run(["xwininfo", "-root", "-children"], env=host.env, capture_output=True,
                                 text=True).stdout
        for line in listing.splitlines():
            fields = line.split('"')
            if len(fields) > 2 and fields[1] == title and fields[2].startswith(": ("):
                return int(fields[0].split()[0], 16)
        time.sleep(0.1)
    raise AssertionError(f"no window titled {title!r} within {timeout} s")


def ok(host, request):
    status, answer = run_helper(host.env, request)
    assert status == 0, answer
    return answer


def error(host, request):
    status, answer = run_helper(host.env, request)
    assert status == 1, answer
    assert list(answer) == ["error"]
    return answer["error"]


def test_without_display_or_bus_availability_reports_and_host_actions_refuse(tmp_path):
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS")}
    env["XDG_RUNTIME_DIR"] = str(tmp_path)
    status, answer = run_helper(env, {"op": "availability"})
    assert status == 0
    assert answer == {"status": "unavailable", "available": False, "accessibility": False,
                      "screen_recording": False, "screen_locked": False, "drapix_running": False,
                      "window_visible": False,
                      "reasons": ["accessibility_permission_missing", "screen_recording_permission_missing",
                                  "drapix_not_unique_or_running", "drapix_window_unavailable"]}
    assert run_helper(env, {"op": "inspect"}) == (
        1, {"error": "Accessibility permission is required for the Drapix UI helper."})
    assert run_helper(env, {"op": "give_front"}) == (0, {"front": False})
    assert run_helper(env, "")[0] == 1
    assert run_helper(env, "[]") == (1, {"error": "The request must be a JSON object."})


def test_availability_and_inspect_of_the_main_window(devhost):
    host = accessible_host(devhost)
    answer = ok(host, {"op": "availability"})
    assert answer["reasons"] == [] and answer["drapix_running"] and answer["window_visible"]
    assert ok(host, {"op": "availability", "pid": host.pid + 100000})["reasons"] == [
        "drapix_not_unique_or_running", "drapix_window_unavailable"]

    status, raw = None, subprocess.run([str(DRAPIX_UI)], input='{"op":"inspect"}', env=host.env,
                                       capture_output=True, text=True, timeout=60)
    # Compact, keys sorted, no trailing newline.
    assert raw.returncode == 0 and not raw.stdout.endswith("\n")
    answer = json.loads(raw.stdout)
    assert raw.stdout == json.dumps(answer, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    assert (answer["pid"], answer["title"], answer["modal"]) == (host.pid, "Drapix", False)
    x, y, width, height = host.state()["window"]
    assert (answer["width"], answer["height"]) == (width, height)
    controls = answer["controls"]
    assert {"role": "AXTextField", "title": "", "value": "Front"} in controls  # the pattern's Name field
    assert {"role": "AXStaticText", "title": "", "value": "Pressure"} in controls
    assert {"role": "AXMenuItem", "title": "About Drapix", "value": ""} in controls
    assert all(c["title"] or c["value"] for c in controls)
    # The window number it reports addresses the same window.
    again = ok(host, {"op": "inspect", "window_id": answer["window_id"]})
    assert (again["window_id"], again["title"]) == (answer["window_id"], "Drapix")
    assert error(host, {"op": "inspect", "window_id": 1}) == "Window is not an on-screen Drapix window."
    assert error(host, {"op": "inspect", "modal_only": True}) == (
        "An operation is pending: only its active Drapix modal can be manipulated.")
    assert error(host, {"op": "click"}) == "Unsupported Drapix UI action."


def test_press_opens_the_about_box_and_modal_captures_and_reads_it(devhost, tmp_path):
    host = accessible_host(devhost)
    assert ok(host, {"op": "modal"}) == {"modal": False, "pid": host.pid}
    pressed = ok(host, {"op": "press", "label": "About Drapix"})
    assert pressed["title"] == "Drapix"
    host.wait_state(lambda s: s["modal"] == "About Drapix", what="the About box open")

    shot = tmp_path / "about.png"
    about = until(host.env, {"op": "modal", "screenshot": str(shot)},
                  lambda s, a: s == 0 and a.get("title") == "About Drapix", what="the About box described")
    assert about["modal"] is True and about["screenshot"] == str(shot)
    assert shot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert shot.stat().st_mode & 0o777 == 0o600  # the user's work, the user's alone
    sentence = next(c["value"] for c in about["controls"] if c["role"] == "AXStaticText")
    assert sentence and sentence in about["visible_text"]
    # A name that looks like an option is a file to every tool too.
    status, dashed = run_helper(host.env, {"op": "modal", "screenshot": "-about.png"}, cwd=tmp_path)
    assert (status, dashed["screenshot"]) == (0, "-about.png") and sentence in dashed["visible_text"]
    assert (tmp_path / "-about.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # The main window lies under the About box: its capture would be the About box's pixels.
    covered = tmp_path / "covered.png"
    assert error(host, {"op": "inspect", "window_id": pressed["window_id"], "screenshot": str(covered)}) == (
        "Drapix window is covered by another window; bring it to the front and inspect again.")
    assert not covered.exists()
    assert error(host, {"op": "startup_plugin"}) == (
        "Startup blocked by a Drapix dialog; resolve it before initialization.")
    assert error(host, {"op": "press", "label": "Cancel", "modal_only": True}) == (
        "Expected one enabled Drapix control with that label; inspect again.")

    ok(host, {"op": "press", "label": "OK", "modal_only": True})
    host.wait_state(lambda s: s["modal"] is None, what="the About box closed")
    until(host.env, {"op": "modal"}, lambda s, a: a == {"modal": False, "pid": host.pid},
          what="no open dialog")
    # Without a dialog a capture is not read.
    main = ok(host, {"op": "inspect", "screenshot": str(tmp_path / "main.png")})
    assert "visible_text" not in main and (tmp_path / "main.png").stat().st_size > 0
    # A path is only ever a file name, never a command, a format or a frame number
    # for the capture tool, and the file is a PNG whatever its name says.
    for name in ("|touch piped.png", "gif:prefixed.png", "shot%d.png", "no_extension", "shot.txt"):
        status, answer = run_helper(host.env, {"op": "inspect", "screenshot": name}, cwd=tmp_path)
        assert (status, answer["screenshot"]) == (0, name)
        assert (tmp_path / name).stat().st_size > 0
        assert (tmp_path / name).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
        assert (tmp_path / name).stat().st_size < 1_000_000
    assert not (tmp_path / "piped.png").exists() and not (tmp_path / "prefixed.png").exists()
    assert not (tmp_path / "shot0.png").exists()
    assert sorted(p.name for p in tmp_path.iterdir() if "drapix_ui" in p.name) == []


def test_startup_layout_selects_both_canvases(devhost):
    host = accessible_host(devhost, args=["--layout", "2d"])
    assert host.state()["layout"] == "2d"
    assert ok(host, {"op": "startup_layout"}) == {"layout": "3d_2d", "pid": host.pid}
    host.wait_state(lambda s: s["layout"] == "split", what="the combined layout")


def test_startup_plugin_presses_the_plug_in_menu_entry(devhost):
    host = accessible_host(devhost, plugins="bridge")
    host.wait_log("DoFunctionStartUp called")
    assert "DoFunction clicked" not in host.log()
    assert ok(host, {"op": "startup_plugin"}) == {"activated": "Sarnet", "pid": host.pid}
    host.wait_log("DoFunction clicked")


def test_startup_python_runs_the_no_op_through_the_host_editor(devhost):
    # Qt on Linux exposes no accessible identifiers: the editor is found by its
    # title and its controls by role and title.
    host = accessible_host(devhost, python_at_start=False)
    assert host.state()["python"]["initialized"] is False
    assert ok(host, {"op": "startup_python"}) == {"initialized": "python_noop", "pid": host.pid}
    # The editor is left as empty as it was, once closed.
    state = host.wait_state(lambda s: s["python"]["runs"] and not s["python"]["editor_visible"]
                            and s["python"]["editor_text"] == "",
                            what="the no-op run and the editor closed, empty")
    assert state["python"]["initialized"] is True and len(state["python"]["runs"]) == 1
    assert state["python"]["run_texts"] == ["pass"]


@pytest.mark.parametrize("text", [" \n  \n", "  \n pass"], ids=["white space", "code"])
def test_startup_python_leaves_the_users_editor_as_it_was(devhost, text):
    # White space counts as empty: exactly the no-op runs. Code is never run.
    host = accessible_host(devhost, python_at_start=False, args=["--python-editor-text", text])
    if text.strip():
        assert error(host, {"op": "startup_python"}) == \
            "Python editor contains existing code; startup will not replace or execute it."
        state = host.wait_state(lambda s: s["python"]["editor_visible"], what="the editor open")
    else:
        assert ok(host, {"op": "startup_python"}) == {"initialized": "python_noop", "pid": host.pid}
        # Put back once the editor has closed, after the no-op ran.
        state = host.wait_state(lambda s: s["python"]["runs"] and not s["python"]["editor_visible"]
                                and s["python"]["editor_text"] == text,
                                what="the no-op run, the editor closed holding the user's text")
        assert state["python"]["run_texts"] == ["pass"]
    assert state["python"]["editor_text"] == text


def test_front_and_give_front_under_a_window_manager(devhost, tmp_path):
    host = accessible_host(devhost, wm=True)
    # A second instance on the same desktop, to hand the focus to and fro.
    other_env = dict(host.env, DRAPIX_MCP_COMM_DIR=str(tmp_path / "other_comm"), HOME=str(tmp_path))
    (tmp_path / "no_plugins").mkdir()
    with open(tmp_path / "other.stdout", "w") as out:
        other = subprocess.Popen([str(DEVHOST), "--plugins", str(tmp_path / "no_plugins")], env=other_env,
                                 stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.DEVNULL)
    try:
        until(host.env, {"op": "availability"}, lambda s, a: "drapix_not_unique_or_running" in a["reasons"],
              what="two running hosts")
        assert error(host, {"op": "front"}) == "Expected exactly one running Drapix application."
        assert error(host, {"op": "front", "pid": 1}) == "The Drapix this request is for is no longer running."

        assert ok(host, {"op": "front", "pid": host.pid}) == {"front": True, "pid": host.pid}
        until(host.env, {"op": "frontmost"}, lambda s, a: a == {"frontmost": host.pid}, what="devhost in front")
        until(host.env, {"op": "give_front", "to": other.pid}, lambda s, a: a == {"front": True},
              what="the other instance accepting activation")
        until(host.env, {"op": "frontmost"}, lambda s, a: a == {"frontmost": other.pid},
              what="the other instance in front")
        assert ok(host, {"op": "give_front", "to": 2 ** 40}) == {"front": False}
        # Window matching holds with the manager's frames around the windows.
        main = ok(host, {"op": "inspect", "pid": host.pid})
        assert (main["title"], main["width"], main["height"]) == ("Drapix", *host.state()["window"][2:])
    finally:
        other.terminate()
        try:
            other.wait(30)  # a loaded machine takes its time over a clean Qt shutdown
        except subprocess.TimeoutExpired:
            other.kill()
            other.wait()


def test_a_press_that_kills_the_host_is_a_failure(devhost):
    host = accessible_host(devhost, plugins=CRASH_PLUGINS)
    assert error(host, {"op": "press", "label": "Crash"}) == NOT_RUNNING
    assert host.proc.wait(10) != 0


def test_a_stopped_host_is_found_and_reported_as_not_answering_within_the_run_deadline(devhost):
    host = accessible_host(devhost)
    host.proc.send_signal(signal.SIGSTOP)
    try:
        # Found without asking the host itself.
        started = time.monotonic()
        assert ok(host, {"op": "availability"})["drapix_running"] is True
        assert time.monotonic() - started < 2
        for request, budget in (({"op": "inspect"}, 4), ({"op": "modal"}, 2.5), ({"op": "press", "label": "OK"}, 4)):
            started = time.monotonic()
            assert error(host, request) == STOPPED, request
            assert time.monotonic() - started < budget, request
    finally:
        host.proc.send_signal(signal.SIGCONT)
    # Once it runs again it answers in full.
    assert ok(host, {"op": "inspect"})["title"] == "Drapix"


def test_an_unreachable_accessibility_bus_on_the_display_is_an_availability_answer(devhost):
    host = accessible_host(devhost)
    env = {k: v for k, v in host.env.items() if k != "AT_SPI_BUS_ADDRESS"}
    # The display names the accessibility bus before the session bus does.
    subprocess.run(["xprop", "-root", "-f", "AT_SPI_BUS", "8s", "-set", "AT_SPI_BUS",
                    "unix:path=/nonexistent/at-spi/bus"], env=env, check=True)
    status, answer = run_helper(env, {"op": "availability"})
    assert status == 0 and answer["accessibility"] is False
    assert answer["reasons"][0] == "accessibility_permission_missing"
    assert run_helper(env, {"op": "inspect"}) == (
        1, {"error": "Accessibility permission is required for the Drapix UI helper."})


@pytest.mark.parametrize("scale", ["2", "1.5"])
def test_window_actions_on_a_scaled_desktop(devhost, tmp_path, scale):
    # The host reports logical pixels, the X server device pixels.
    host = accessible_host(devhost, env={"QT_SCALE_FACTOR": scale})
    main = ok(host, {"op": "inspect"})
    assert (main["title"], main["width"], main["height"]) == ("Drapix", *host.state()["window"][2:])
    assert ok(host, {"op": "inspect", "window_id": main["window_id"]})["window_id"] == main["window_id"]
    ok(host, {"op": "press", "label": "About Drapix"})
    host.wait_state(lambda s: s["modal"] == "About Drapix", what="the About box open")
    shot = tmp_path / "about.png"
    about = until(host.env, {"op": "modal", "screenshot": str(shot)},
                  lambda s, a: s == 0 and a.get("title") == "About Drapix", what="the About box described")
    sentence = next(c["value"] for c in about["controls"] if c["role"] == "AXStaticText")
    assert sentence and sentence.split()[0] in about["visible_text"]


def test_press_clicks_a_checkable_button_for_real(devhost):
    host = accessible_host(devhost)

    def fold(state):
        return next(o for o in state["objects"] if o["name"] == "Front")["properties"]["fold_direction"]

    assert fold(host.state()) == "Flat"
    ok(host, {"op": "press", "label": "Out"})
    # The host took the click, not just a flipped check mark.
    assert fold(host.wait_state(lambda s: fold(s) == "Out", what="the fold direction Out")) == "Out"
    # Pressing the checked button of an exclusive group keeps it checked.
    ok(host, {"op": "press", "label": "Out"})
    assert fold(host.state()) == "Out"


def test_an_active_screen_saver_is_reported_as_a_locked_screen(devhost):
    host = accessible_host(devhost)
    assert ok(host, {"op": "availability"})["screen_locked"] is False
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XForceScreenSaver.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(host.display.name.encode())
    try:
        x11.XForceScreenSaver(display, 1)  # ScreenSaverActive
        x11.XSync(display, 0)
        answer = ok(host, {"op": "availability"})
        assert answer["screen_locked"] is True and "screen_locked" in answer["reasons"]
        assert answer["available"] is False
        x11.XForceScreenSaver(display, 0)  # ScreenSaverReset
        x11.XSync(display, 0)
        assert ok(host, {"op": "availability"})["screen_locked"] is False
    finally:
        x11.XCloseDisplay(display)


def test_a_window_closed_mid_walk_is_a_failure_not_a_shorter_list(devhost):
    # The press closes the window 50 ms later; listing its 3,000 elements
    # afterwards takes far longer than that.
    host = accessible_host(devhost, plugins=CROWD_PLUGINS, args=["--trigger", "actionPlugin_Crowd"],
                           env={"DEVHOST_CROWD_ELEMENTS": "3000", "DEVHOST_CROWD_CLOSE_AFTER_PRESS_MS": "50"})
    number = window_number(host, "Crowd")
    crowd = until(host.env, {"op": "inspect", "window_id": number}, lambda s, a: s == 0, what="the Crowd window")
    assert crowd["title"] == "Crowd" and len(crowd["controls"]) > 2900
    assert error(host, {"op": "press", "label": "Press me", "window_id": number}) == STOPPED


SHOW_OBJECT_BROWSER = ["--trigger", "Action Show Property Editor"]  # hides the Property Editor tab


@pytest.mark.parametrize("wm", [False, True], ids=["without a window manager", "under openbox"])
def test_press_selects_an_object_browser_entry(devhost, wm):
    # The entries are checkable push buttons; under a window manager the
    # host's window sits inside the manager's frame.
    host = accessible_host(devhost, wm=wm, args=SHOW_OBJECT_BROWSER)
    assert host.state()["selection"] == "Front"
    pressed = ok(host, {"op": "press", "label": "Back"})
    assert pressed["title"] == "Drapix"
    host.wait_state(lambda s: s["selection"] == "Back", what="Back selected")
    # The listing shows the rows built for the new selection.
    assert {"role": "AXTextField", "title": "", "value": "Back"} in pressed["controls"]


class CoveringWindow:
    """An X window over the whole screen that no window manager moves."""

    def __init__(self, display_name):
        self.x11 = ctypes.CDLL("libX11.so.6")
        x11 = self.x11
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XCreateSimpleWindow.restype = ctypes.c_ulong
        x11.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                            ctypes.c_uint, ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong,
                                            ctypes.c_ulong]
        x11.XMapRaised.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

        class Attributes(ctypes.Structure):
            _fields_ = [("background_pixmap", ctypes.c_ulong), ("background_pixel", ctypes.c_ulong),
                        ("border_pixmap", ctypes.c_ulong), ("border_pixel", ctypes.c_ulong),
                        ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int),
                        ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                        ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int),
                        ("event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                        ("override_redirect", ctypes.c_int), ("colormap", ctypes.c_ulong),
                        ("cursor", ctypes.c_ulong)]

        x11.XChangeWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong,
                                                ctypes.POINTER(Attributes)]
        self.dpy = x11.XOpenDisplay(display_name.encode())
        root = x11.XDefaultRootWindow(self.dpy)
        window = x11.XCreateSimpleWindow(self.dpy, root, 0, 0, 1920, 1080, 0, 0, 0)
        attributes = Attributes(override_redirect=1)
        x11.XChangeWindowAttributes(self.dpy, window, 1 << 9, ctypes.byref(attributes))  # CWOverrideRedirect
        x11.XMapRaised(self.dpy, window)
        x11.XSync(self.dpy, 0)

    def close(self):
        self.x11.XCloseDisplay(self.dpy)


@pytest.mark.parametrize("wm", [False, True], ids=["without a window manager", "under openbox"])
def test_a_press_that_cannot_land_says_why(devhost, wm):
    host = accessible_host(devhost, wm=wm)
    # The Object Browser lies behind the Property Editor's tab.
    assert error(host, {"op": "press", "label": "Back"}) == (
        "That Drapix control is not shown (a hidden tab or a part scrolled out of view); show it and inspect again.")
    host.stop()
    host = accessible_host(devhost, wm=wm, args=SHOW_OBJECT_BROWSER)
    cover = CoveringWindow(host.display.name)
    try:
        assert error(host, {"op": "press", "label": "Back"}) == (
            "Drapix's window is covered at that control; bring it to the front and inspect again.")
    finally:
        cover.close()
    assert host.state()["selection"] == "Front"


def test_a_host_that_has_just_started_is_waited_for(devhost):
    # Right after its ready line the host is still registering on the bus.
    host = devhost(dbus=True, env=ACCESSIBLE)
    inspected = ok(host, {"op": "inspect"})
    assert (inspected["pid"], inspected["title"]) == (host.pid, "Drapix")
    host.stop()
    host = devhost(dbus=True, env=ACCESSIBLE)
    answer = ok(host, {"op": "availability"})
    assert (answer["drapix_running"], answer["reasons"]) == (True, [])


def test_a_host_that_never_appears_on_the_bus_is_running_not_missing(devhost):
    # Without accessibility switched on (not in its environment, not in the
    # session), Qt never registers the host: known, so only then "restart".
    host = devhost(dbus=True)
    assert error(host, {"op": "inspect"}) == (
        "Drapix is running but is not on the accessibility bus: its accessibility is off, and waiting will not "
        "change that. Restart Drapix with accessibility on (on Linux, QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 in its "
        "environment, or the desktop's assistive technologies setting)")
    answer = ok(host, {"op": "availability"})
    assert answer["drapix_running"] is True
    assert answer["reasons"] == ["drapix_not_on_accessibility_bus"]


def test_a_capture_names_what_failed(devhost, tmp_path):
    host = accessible_host(devhost)
    missing = tmp_path / "missing" / "shot.png"
    assert error(host, {"op": "inspect", "screenshot": str(missing)}) == (
        f"Cannot write the capture to {missing}: No such file or directory")
    # Only a capture tool that fails is the screen-recording failure.
    tools = tmp_path / "bin"
    tools.mkdir()
    (tools / "import").write_text("#!/bin/sh\nexit 1\n")
    (tools / "import").chmod(0o755)
    failing = dict(host.env, PATH=f"{tools}:{host.env['PATH']}")
    assert run_helper(failing, {"op": "inspect", "screenshot": str(tmp_path / "shot.png")}) == (
        1, {"error": "Drapix window capture failed; check screen-recording permission."})
    assert not (tmp_path / "shot.png").exists()


def test_a_host_slow_after_a_press_is_slow_not_stopped(devhost):
    # The host works for 3 s after the click before it answers again: a live
    # host, well within what a loaded machine takes, not one that stopped.
    host = accessible_host(devhost, plugins=CROWD_PLUGINS, args=["--trigger", "actionPlugin_Crowd"],
                           env={"DEVHOST_CROWD_BUSY_AFTER_PRESS_MS": "3000"})
    number = window_number(host, "Crowd")
    until(host.env, {"op": "inspect", "window_id": number}, lambda s, a: s == 0, what="the Crowd window")
    ok(host, {"op": "press", "label": "Press me", "window_id": number})
    # Asked again and again until well past the busy time, so that some of
    # these runs wait for the busy host: every one is answered.
    pressed = {"role": "AXStaticText", "title": "", "value": "Presses: 1"}
    past_busy = time.monotonic() + 4
    seen = False
    while time.monotonic() < past_busy or not seen:
        seen = pressed in ok(host, {"op": "inspect", "window_id": number})["controls"]
        assert seen or time.monotonic() < past_busy + 10


def test_the_recognition_tools_run_single_threaded(devhost, tmp_path):
    # Their thread pools spin against each other on a loaded machine: a
    # capture read in 0.7 s on one thread took over a minute with one per core.
    host = accessible_host(devhost)
    ok(host, {"op": "press", "label": "About Drapix"})
    host.wait_state(lambda s: s["modal"] == "About Drapix", what="the About box open")
    tools = tmp_path / "bin"
    tools.mkdir()
    for tool in ("import", "convert", "tesseract"):
        real = subprocess.run(["which", tool], capture_output=True, text=True, check=True).stdout.strip()
        (tools / tool).write_text(f'#!/bin/sh\nenv > "{tmp_path}/{tool}.env"\nexec {real} "$@"\n')
        (tools / tool).chmod(0o755)
    watched = dict(host.env, PATH=f"{tools}:{host.env['PATH']}")
    status, about = run_helper(watched, {"op": "modal", "screenshot": str(tmp_path / "about.png")})
    assert status == 0 and "Drapix" in about["visible_text"], about
    for tool in ("import", "convert", "tesseract"):
        environment = (tmp_path / f"{tool}.env").read_text().splitlines()
        assert "OMP_THREAD_LIMIT=1" in environment and "MAGICK_THREAD_LIMIT=1" in environment, tool

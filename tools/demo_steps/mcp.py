"""An agent through MCP only: the Sarnet MCP server started by the SDK's own
client (mcp/scripts/client.mjs), one tool call per step."""
import json
import subprocess
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
_session = {}


def _client(c):
    if "proc" not in _session:
        _session["proc"] = subprocess.Popen(
            ["node", str(ROOT / "mcp" / "scripts" / "client.mjs"), "--comm", str(c.comm),
             "--drapix-ui", str(c.build / "drapix_ui" / "drapix_ui")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=c.env, text=True)
    return _session["proc"]


def tool(name, arguments=None, expect_error=False):
    def step(c):
        proc = _client(c)
        proc.stdin.write(json.dumps({"tool": name, "arguments": arguments or {}, "images": str(c.out)}) + "\n")
        proc.stdin.flush()
        answer = json.loads(proc.stdout.readline())
        _session["last"] = answer
        if answer["isError"] != expect_error:
            raise RuntimeError(answer["text"])
        shown = {"tool_ms": round(answer["ms"], 1), "text": answer["text"][:300]}
        if answer["images"]:
            shown["images"] = [Path(p).name for p in answer["images"]]
        return shown
    return step


def set_pressure(c):
    token = _session["last"]["structured"]["selection_token"]
    return tool("drapix_set_number", {"label": "Pressure", "value": 37.5, "selection_token": token})(c)


def drag_middle_pattern(c):
    # The middle of three patterns lies at the 2D view's centre; the view's
    # place comes from the screenshot just taken, in fractions of the window.
    shot = _session["last"]["structured"]
    x, y, w, h = shot["view_rect"]
    start = [x + 0.5 * w, y + 0.5 * h]
    end = [x + 0.6 * w, start[1]]
    return tool("drapix_canvas", {"action": "drag", "point": start, "to": end})(c)


def answer_dialog(c):
    window_id = _session["last"]["structured"]["window_id"]
    return tool("drapix_modal", {"button": "OK", "window_id": window_id})(c)


def _structured():
    return _session["last"]["structured"]


def trigger_titled(title):
    """Triggers the command drapix_actions just listed under that title."""
    def step(c):
        found = [a for a in _structured()["actions"] if a["title"].rstrip("…") == title]
        if len(found) != 1:
            raise RuntimeError(f"no single command {title!r} in the list")
        return tool("drapix_trigger", {"action": found[0]["name"]})(c)
    return step


def inspect_until(what, accept, screenshot=True):
    """drapix_inspect (with its image) until accept(result): the window opens on Drapix's next turn."""
    def step(c):
        for _ in range(30):
            shown = tool("drapix_inspect", {"screenshot": screenshot, "max_size": 1024})(c)
            if accept(_structured()):
                return shown
            time.sleep(0.1)
        raise RuntimeError(f"drapix_inspect never showed {what}")
    return step


def opened_ref(label):
    """The ref of the element with that label in the window the last action opened."""
    for window in _session["opened"]:
        for element in window["elements"]:
            if element.get("label") == label:
                return element["ref"]
    raise RuntimeError(f"no element {label!r} in the window that opened")


def keep_opened(step):
    """A step whose effect opened a window: its elements are kept for the next steps."""
    def run(c):
        shown = step(c)
        _session["opened"] = _structured()["effect"].get("opened", [])
        return shown
    return run


def set_field(label, value):
    def step(c):
        return tool("drapix_set_field", {"ref": opened_ref(label), "value": value})(c)
    return step


def press_opened(label):
    def step(c):
        return tool("drapix_press", {"ref": opened_ref(label)})(c)
    return step


def right_click_pattern(c):
    # A pattern lies at 0.6 of the 2D view's width, the middle height (the
    # topmost one there is hit); the view's place comes from the screenshot
    # just taken.
    shot = _structured()
    x, y, w, h = shot["view_rect"]
    point = [x + 0.6 * w, y + 0.5 * h]
    return tool("drapix_canvas", {"action": "click", "point": point, "button": "right"})(c)


def close(c):
    proc = _session.pop("proc")
    proc.stdin.close()
    return {"client exit status": proc.wait(10)}


def steps():
    return [
        ("MCP drapix_status: the bridge answers, Python is up", tool("drapix_status")),
        ("MCP drapix_inspect with a screenshot (max_size 1024)", tool("drapix_inspect", {"screenshot": True, "max_size": 1024})),
        ("MCP drapix_properties: rows and the selection token", tool("drapix_properties")),
        ("MCP drapix_set_number: Pressure 37.5, guarded by the token", set_pressure),
        ("MCP drapix_trigger: the Transform Pattern tool", tool("drapix_trigger", {"action": "action_TransformShape"})),
        ("MCP drapix_screenshot of the 2D view", tool("drapix_screenshot", {"view": "2d", "max_size": 1024})),
        ("MCP drapix_canvas: drag the middle pattern to the right", drag_middle_pattern),
        ("MCP drapix_trigger: About Drapix opens a dialog", tool("drapix_trigger", {"action": "actionAbout"})),
        ("MCP drapix_modal describes the dialog", tool("drapix_modal")),
        ("MCP drapix_modal answers OK, checked against its window id", answer_dialog),
        ("MCP drapix_screenshot of the main window afterwards", tool("drapix_screenshot", {"view": "main", "max_size": 1024})),
        # A dialog's fields, by the labels inspect pairs with them.
        ("MCP drapix_actions: the commands, checkable ones with their state", tool("drapix_actions")),
        ("MCP drapix_trigger: Preferences…, its effect the dialog with its elements",
         keep_opened(trigger_titled("Preferences"))),
        ("MCP drapix_set_field: Undo Levels 120 by its ref", set_field("Undo Levels", 120)),
        ("MCP drapix_set_field: Auto Save off by its ref", set_field("Auto Save", False)),
        ("MCP drapix_inspect: the fields changed, Apply enabled",
         inspect_until("the changed fields", lambda r: r["title"] == "Preferences")),
        ("MCP drapix_press: Apply", press_opened("Apply")),
        ("MCP drapix_press: OK", press_opened("OK")),
        # The 2D context menu, as a user's right click and choice.
        ("MCP drapix_screenshot of the 2D view before the context menu", tool("drapix_screenshot", {"view": "2d", "max_size": 1024})),
        ("MCP drapix_canvas: right click on a pattern at 0.6 of the 2D view, its effect the menu",
         keep_opened(right_click_pattern)),
        ("MCP drapix_press: Delete Pattern by its ref", press_opened("Delete Pattern")),
        ("MCP drapix_screenshot of the 2D view: that pattern is gone", tool("drapix_screenshot", {"view": "2d", "max_size": 1024})),
        ("MCP client closes the session", close),
    ]

"""An agent through MCP only: the Sarnet MCP server started by the SDK's own
client (mcp/scripts/client.mjs), one tool call per step."""
import json
import subprocess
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
    # place comes from the screenshot just taken, in image pixels.
    shot = _session["last"]["structured"]
    x, y, w, h = shot["viewport_in_image"]
    width, height = shot["image"]["width"], shot["image"]["height"]
    start = [(x + 0.5 * w) / width, (y + 0.5 * h) / height]
    end = [(x + 0.6 * w) / width, start[1]]
    return tool("drapix_canvas", {"action": "drag", "point": start, "to": end})(c)


def answer_dialog(c):
    window_id = _session["last"]["structured"]["window_id"]
    return tool("drapix_modal", {"button": "OK", "window_id": window_id})(c)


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
        ("MCP client closes the session", close),
    ]

"""Start as a user does: pick "Sarnet" in the Plug-In menu (pressed from
outside through the accessibility helper). The chat plug-in starts its bridge
copy and the chat server, and brings up the host's Python; the bridge then
serves the handler module."""
from pathlib import Path

from _common import eventually


def availability(c):
    # The host registers with the accessibility bus shortly after start-up.
    return eventually(lambda: c.drapix_ui({"op": "availability"}), lambda a: a["available"], 20)


def pick_sarnet(c):
    return c.drapix_ui({"op": "startup_plugin"})


def bridge_answers(c):
    # The first request waits until the plug-in's Python start-up has run.
    return c.call("ping", timeout=30)


def python_started(c):
    log = Path(c.env["HOME"]) / ".sarnet" / "plugin" / "python_start.log"
    if not log.exists():
        return "no Python start-up log (the host's Python was started at launch)"
    return log.read_text().strip().splitlines()[-1]


def steps():
    return [
        ("drapix_ui availability: permissions, one host, its window", availability),
        ("drapix_ui startup_plugin picks Plug-In › Sarnet", pick_sarnet),
        ("the bridge answers through the handler module", bridge_answers),
        ("the chat plug-in brought up the host's Python", python_started),
    ]

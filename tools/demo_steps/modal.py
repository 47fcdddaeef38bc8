"""A modal dialog that holds the host in its own event loop, described and
answered through the bridge's modal-v1 side channel."""
from _common import eventually


def open_simulate(c):
    # Queued: the meshing warning's loop starts after this request returned.
    return c.call("ui_qt", {"op": "trigger", "name": "actionSimulate", "queued": True})


def describe(c):
    # The simulation's progress dialog comes first, for about three seconds.
    reply = eventually(lambda: c.modal({"type": "modal_info"}),
                       lambda r: r.get("result", {}).get("title") == "Simulation")
    c.simulate_window_id = reply["result"]["window_id"]
    return reply["result"]


def answer(c):
    reply = c.modal({"type": "modal_click",
                     "params": {"button": "OK", "window_id": c.simulate_window_id}})
    if reply.get("status") != "ok":
        raise RuntimeError(reply)
    return reply


def closed(c):
    reply = c.modal({"type": "modal_info"})
    if reply.get("result", {}).get("modal"):
        raise RuntimeError(f"the dialog is still open: {reply}")
    return reply


def steps():
    return [
        ("Simulate: the meshing warning opens in its own modal loop", open_simulate),
        ("modal-v1 modal_info describes the dialog", describe),
        ("modal-v1 modal_click presses its OK, checked against the window id", answer),
        ("modal-v1 modal_info: no modal dialog any more", closed),
    ]

"""A modal dialog that holds the host in its own event loop, described and
answered through the bridge's modal-v1 side channel."""
import time


def open_simulate(c):
    # Queued: the meshing warning's loop starts after this request returned.
    return c.call("ui_qt", {"op": "trigger", "name": "actionSimulate", "queued": True})


def describe(c):
    deadline = time.monotonic() + 10
    while True:
        reply = c.modal({"type": "modal_info"})
        result = reply.get("result", {})
        if result.get("modal") or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    if not result.get("modal"):
        raise RuntimeError(f"no modal dialog appeared: {reply}")
    c.simulate_window_id = result["window_id"]
    return result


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

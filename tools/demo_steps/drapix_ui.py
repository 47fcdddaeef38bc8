"""drapix_ui, the accessibility helper, operating the host from outside its
process: one JSON request on standard input, one result on standard output."""
import json
import subprocess
import time


def helper(c, request, timeout=60):
    done = subprocess.run([str(c.build / "drapix_ui" / "drapix_ui")], input=json.dumps(request),
                          env=c.env, capture_output=True, text=True, timeout=timeout)
    answer = json.loads(done.stdout)
    if done.returncode != 0:
        raise RuntimeError(answer.get("error", answer))
    return answer


def availability(c):
    # The host registers with the accessibility bus shortly after start-up.
    deadline = time.monotonic() + 20
    while True:
        answer = helper(c, {"op": "availability"})
        if answer["available"] or time.monotonic() > deadline:
            return answer
        time.sleep(0.2)


def inspect(c):
    answer = helper(c, {"op": "inspect", "pid": c.pid})
    return {"title": answer["title"], "modal": answer["modal"], "controls": len(answer["controls"]),
            "some": answer["controls"][:4]}


def startup_layout(c):
    return helper(c, {"op": "startup_layout"})


def about_modal(c):
    c.call("ui_qt", {"op": "trigger", "name": "actionAbout", "queued": True})
    shot = c.out / "drapix_ui_about.png"
    deadline = time.monotonic() + 20
    while True:
        answer = helper(c, {"op": "modal", "screenshot": str(shot)})
        if answer["modal"] or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    c.call("ui_qt", {"op": "press", "label": "OK", "modal_only": True})
    return {k: answer.get(k) for k in ("title", "modal", "screenshot", "visible_text")}


def steps():
    return [
        ("availability: permissions, one host, its window", availability),
        ("inspect the main window from outside", inspect),
        ("startup_layout presses the combined 3D / 2D layout button", startup_layout),
        ("modal on the About box, with a screenshot and its recognised text", about_modal),
    ]

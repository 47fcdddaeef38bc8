"""drapix_ui, the accessibility helper, operating the host from outside its
process: one JSON request on standard input, one result on standard output."""
from _common import eventually


def inspect(c):
    answer = c.drapix_ui({"op": "inspect", "pid": c.pid})
    return {"title": answer["title"], "modal": answer["modal"], "controls": len(answer["controls"]),
            "some": answer["controls"][:4]}


def startup_layout(c):
    return c.drapix_ui({"op": "startup_layout"})


def about_modal(c):
    c.call("ui_qt", {"op": "trigger", "name": "actionAbout", "queued": True})
    shot = c.out / "drapix_ui_about.png"
    answer = eventually(lambda: c.drapix_ui({"op": "modal", "screenshot": str(shot)}),
                        lambda a: a["modal"], 20)
    c.call("ui_qt", {"op": "press", "label": "OK", "modal_only": True})
    return {k: answer.get(k) for k in ("title", "modal", "screenshot", "visible_text")}


def steps():
    return [
        ("inspect the main window from outside", inspect),
        ("startup_layout presses the combined 3D / 2D layout button", startup_layout),
        ("modal on the About box, with a screenshot and its recognised text", about_modal),
    ]

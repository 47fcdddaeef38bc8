"""The three probes: point at and wheel-zoom a canvas, prepare the 2D view for a
capture and wait for its receipt, read and set the selected pattern's Pressure."""
import time

# What one step finds and a later one needs.
seen = {}


def result_of(client, type_, **params):
    return client.call(type_, params)


def checked(answer, ok):
    if not ok(answer):
        raise RuntimeError(answer)
    return answer


def list_windows(c):
    windows = result_of(c, "viewport_event", op="windows")["windows"]
    seen["frame"] = next(w["frame"] for w in windows if w["class"] == "DrapixMainWindow")
    return windows


def sewing_bounds(c):
    observed = checked(result_of(c, "focus_2d", op="sewing_bounds_3d"), lambda a: a["status"] == "observed")
    x, y, w, h = observed["viewport"]
    seen["centre3d"] = (seen["frame"][0] + x + w // 2, seen["frame"][1] + y + h // 2)
    return observed


def inspect_3d(c):
    x, y = seen["centre3d"]
    answer = checked(result_of(c, "viewport_event", op="inspect", x=x, y=y), lambda a: a["name"] == "widget3d")
    seen["identity"] = {"expected_class": answer["class"], "expected_name": answer["name"],
                        "expected_bounds": answer["bounds"]}
    return answer


def wheel_3d(c):
    x, y = seen["centre3d"]
    return checked(result_of(c, "viewport_event", op="wheel", x=x, y=y, delta_y=120, **seen["identity"]),
                   lambda a: a["ok"])


def capture_when_ready(c):
    token = result_of(c, "focus_2d", op="bounds")["capture_token"]
    deadline = time.monotonic() + 10
    while (receipt := result_of(c, "focus_2d", op="capture_status", capture_token=token))["status"] != "ready":
        if receipt["status"] != "pending" or time.monotonic() > deadline:
            raise RuntimeError(receipt)
        time.sleep(0.05)
    path = str(c.out / "probes_2d_view.png")
    capture = result_of(c, "ui_qt", op="inspect", screenshot=path)
    return {"receipt": receipt, "screenshot": capture.get("screenshot", capture)}


def read_pressure(c):
    probe = result_of(c, "pattern_property_probe")
    seen["name"] = probe["Name"][0]["controls"][0]["text"]
    return checked(result_of(c, "pattern_pressure", expected_name=seen["name"], write=False), lambda a: a["ok"])


def set_pressure(c):
    return checked(result_of(c, "pattern_pressure", expected_name=seen["name"], write=True, pressure=35.0),
                   lambda a: a["ok"] and a["value"] == 35.0)


def steps():
    return [
        ("list the host's visible windows (viewport probe)", list_windows),
        ("find widget3d and switch the sewing display on", sewing_bounds),
        ("restore the 3D display as it was", lambda c: result_of(c, "focus_2d", op="restore_display_3d")),
        ("inspect widget3d at its centre (viewport probe)", inspect_3d),
        ("wheel-zoom widget3d by one notch", wheel_3d),
        ("prepare the 2D view: its rectangle in the window", lambda c: result_of(c, "focus_2d", op="bounds")),
        ("fit the 2D view to the selected pattern",
         lambda c: result_of(c, "focus_2d", op="fit", key="demo-selection")),
        ("ask whether the 2D view still needs fitting",
         lambda c: result_of(c, "focus_2d", op="check", key="demo-selection")),
        ("capture the 2D view once its receipt says ready", capture_when_ready),
        ("read the selected pattern's Pressure (pattern probe)", read_pressure),
        ("set Pressure to 35 and read it back", set_pressure),
    ]

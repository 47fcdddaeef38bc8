"""Handler module for the bridge's system tests: one small behaviour per type.

Dialog-opening types call the test support library (SARNET_TEST_SUPPORT)
synchronously, so the dialog's event loop runs inside the bridge's snippet.
"""
import ctypes
import json
import os
import threading
import time

_support = None


def support():
    global _support
    if _support is None:
        _support = ctypes.CDLL(os.environ["SARNET_TEST_SUPPORT"])
        _support.sarnet_test_trigger.argtypes = [ctypes.c_char_p]
        _support.sarnet_test_queue_close.argtypes = [ctypes.c_char_p]
        _support.sarnet_test_sticky_dialog.argtypes = [
            ctypes.c_int, ctypes.c_double, ctypes.POINTER(ctypes.c_longlong), ctypes.c_int]
    return _support


def where(params):
    return {"native_thread_is_main": threading.get_native_id() == os.getpid(),
            "python_main_thread": threading.current_thread() is threading.main_thread(),
            "native_bridge": os.environ.get("DRAPIX_MCP_NATIVE_BRIDGE"),
            "time": time.time()}


def trigger(params):
    started = time.time()
    triggered = support().sarnet_test_trigger(params["action"].encode())
    return {"triggered": triggered, "started": started, "returned": time.time()}


def trigger_every(params):
    support().sarnet_test_trigger_every.argtypes = [ctypes.c_char_p]
    return {"triggered": support().sarnet_test_trigger_every(params["action"].encode())}


def sticky(params):
    clicks = (ctypes.c_longlong * 16)()
    n = support().sarnet_test_sticky_dialog(1 if params.get("add_file") else 0,
                                            params["seconds"], clicks, 16)
    return {"clicks_ms": list(clicks[:n])}


def ui_qt(params):
    """sarnet_ui_qt of the library at "library" with "request". With
    "close_first" (an object name, or "" for the active modal dialog) the user
    closes that widget just before the request's own deferred work runs."""
    closing = params.get("close_first")
    closed = closing is not None and support().sarnet_test_queue_close(closing.encode()) == 1
    fn = ctypes.CDLL(params["library"]).sarnet_ui_qt
    fn.argtypes, fn.restype = [ctypes.c_char_p], ctypes.c_char_p
    return {"closed": closed, "answer": json.loads(fn(json.dumps(params["request"]).encode()).decode())}


def sleep(params):
    time.sleep(params["seconds"])
    return {"slept": params["seconds"]}


def count(params):
    # One line per run, in a file outside the communication directory.
    with open(params["file"], "a") as f:
        f.write(params.get("tag", "") + "\n")
    return {"counted": True}


def big(params):
    return "x" * params["bytes"]


ROUTES = {"big": big, "count": count, "where": where, "trigger": trigger, "trigger_every": trigger_every,
          "sticky": sticky, "ui_qt": ui_qt, "sleep": sleep}


def process_command(text):
    request = json.loads(text)
    kind = request.get("type")
    params = request.get("params", {})
    if kind == "string":
        return params["text"]  # written to response.json as it is
    if kind == "raise":
        raise ValueError("deliberate failure")
    if kind == "unserialisable":
        return {"id": request.get("id"), "status": "ok", "result": {1, 2}}
    return {"id": request.get("id"), "status": "ok", "result": ROUTES[kind](params)}

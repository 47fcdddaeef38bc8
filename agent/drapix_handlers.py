"""Drapix handler module: runs inside the host, on its main thread, under the bridge.

The bridge calls process_command(text) with the text of one request file and
writes what it returns as that request's reply: ID.reply beside it for a
request queued as queue/ID.json (how the MCP server and sarnet_request.py
send), response.json for a request.json.

Request:  {"id": ..., "type": T, "params": {...}}
Reply:    {"id": ..., "status": "ok", "result": ...}
          {"id": ..., "status": "error", "message": "..."}

Types (ROUTES below):
  "ping"      answers {"pong": true, "native_bridge": <bool>, "bridge_version": "0.1.0",
              "bridge_build": <commit or "unknown">, "handler": {"path": <this file>,
              "version": <__version__ or null>}} without touching the host
  "ui_qt"     params is the sarnet_ui_qt request object; the result is its answer
  "viewport_event"  params is the sarnet_viewport_event request ({"op": "inspect", "x", "y"}, ...)
  "focus_2d"        params is the sarnet_focus_2d request ({"op": "bounds"}, ...); the request's
              "writer" goes with it: what a capture changes in the display is held for that writer
  (ui_qt)     "end_display_lease": true (ours, taken out before sarnet_ui_qt sees params): once
              the call is done, the writer's hold on the display ends (focus_2d
              "restore_display_3d"); its answer is the result's "display_restored"
  "pattern_pressure"  params {"expected_name": str, "write": bool, "pressure": number}
  "pattern_property_probe"  no params; the Name and Pressure rows' surroundings
  "chat"      params {"call": C, ...}: the chat dock's control function sarnet_chat_<C>;
              "open" takes "address", "evaluate" "script", "capture" and "capture_host"
              "path", "drag_separator" "dx"; "status" answers the dock's status object,
              every other call 1 or 0

Libraries are loaded with ctypes from ../lib beside this file, the folder the
plug-in install puts them in. Nothing here raises out of process_command: bad
input, unknown types and missing libraries become error replies. A NaN or
Infinity anywhere in params is refused before any library is called.
"""
import ctypes
import json
import math
import os

LIB_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "lib")
_libraries = {}


class HandlerError(Exception):
    pass


def library(name):
    """The in-process library lib<name>.so (or .dylib), loaded once."""
    if name not in _libraries:
        for suffix in (".so", ".dylib"):
            path = os.path.join(LIB_DIR, "lib" + name + suffix)
            if os.path.exists(path):
                _libraries[name] = ctypes.CDLL(path)
                break
        else:
            raise HandlerError(f"library {name} is not installed in {LIB_DIR}")
    return _libraries[name]


def json_call(lib, function, params):
    """Call a C function that takes one JSON text and answers one."""
    fn = getattr(library(lib), function)
    fn.argtypes = [ctypes.c_char_p]
    fn.restype = ctypes.c_char_p
    # Strict JSON only: the libraries cannot read NaN or Infinity.
    return json.loads(fn(json.dumps(params, allow_nan=False).encode("utf-8")).decode("utf-8"))


def non_finite(value, where="params"):
    """Where the first NaN or infinite number in value is, else None."""
    if isinstance(value, float):
        return None if math.isfinite(value) else where
    if isinstance(value, dict):
        children = [(f"{where}.{key}", item) for key, item in value.items()]
    elif isinstance(value, list):
        children = [(f"{where}[{i}]", item) for i, item in enumerate(value)]
    else:
        return None
    for path, item in children:
        found = non_finite(item, path)
        if found:
            return found
    return None


def ping(params):
    # SARNET_BRIDGE is set by the bridge that loaded this module.
    bridge = globals().get("SARNET_BRIDGE") or {}
    return {"pong": True, "native_bridge": os.environ.get("DRAPIX_MCP_NATIVE_BRIDGE") == "1",
            "bridge_version": bridge.get("bridge_version"), "bridge_build": bridge.get("bridge_build"),
            "handler": {"path": os.path.abspath(__file__), "version": globals().get("__version__")}}


def ui_qt(params, writer=None):
    if params.get("end_display_lease") is not True:
        return json_call("drapix_ui_qt", "sarnet_ui_qt", params)
    # A capture ends the display's hold itself: no round trip in which a
    # vanished client could leave the display changed.
    params = {key: value for key, value in params.items() if key != "end_display_lease"}
    try:
        answer = json_call("drapix_ui_qt", "sarnet_ui_qt", params)
    finally:
        restored = focus_2d({"op": "restore_display_3d"}, writer)
    if isinstance(answer, dict):
        answer["display_restored"] = restored
    return answer


def viewport_event(params):
    return json_call("drapix_viewport_events", "sarnet_viewport_event", params)


def focus_2d(params, writer=None):
    # The probe holds what a capture changes for the request's writer, and
    # puts it back itself once that process is gone.
    return json_call("drapix_focus_2d", "sarnet_focus_2d", dict(params, writer=writer))


def pattern_pressure(params):
    name, write = params.get("expected_name"), params.get("write", False)
    # A read needs no value; a write must never fall back to a default one.
    value = params.get("pressure", None if write else 0.0)
    if not (name is None or isinstance(name, str)) or not isinstance(write, bool) \
            or isinstance(value, bool) or not isinstance(value, (int, float)):
        raise HandlerError("pattern_pressure needs expected_name (text), write (true/false), "
                           "and pressure (a number) to write")
    fn = library("drapix_pattern_properties").sarnet_pattern_pressure
    fn.argtypes, fn.restype = [ctypes.c_char_p, ctypes.c_bool, ctypes.c_double], ctypes.c_char_p
    return json.loads(fn(None if name is None else name.encode("utf-8"), write, float(value)).decode("utf-8"))


def pattern_property_probe(params):
    fn = library("drapix_pattern_properties").sarnet_pattern_property_probe
    fn.argtypes, fn.restype = [], ctypes.c_char_p
    return json.loads(fn().decode("utf-8"))


# Each chat control call and its one argument (name, C type), if any.
CHAT_CALLS = {
    "open": ("address", ctypes.c_char_p), "evaluate": ("script", ctypes.c_char_p),
    "capture": ("path", ctypes.c_char_p), "capture_host": ("path", ctypes.c_char_p),
    "drag_separator": ("dx", ctypes.c_int), "status": None, "close": None, "toggle": None,
    "click_dock": None, "double_click_title": None, "trigger_plugin": None, "dispose": None,
}


def chat(params):
    call = params.get("call")
    if call not in CHAT_CALLS:
        raise HandlerError(f"chat needs a call, one of: {', '.join(sorted(CHAT_CALLS))}")
    # The host loaded the chat plug-in from the folder above sarnet_bridge; opening
    # it again with RTLD_NOLOAD gives that same image, and never loads a second one.
    folder = os.path.dirname(os.path.dirname(LIB_DIR))
    for suffix in (".so", ".dylib"):
        try:
            plugin = ctypes.CDLL(os.path.join(folder, "libsarnet_chat_dock_prototype" + suffix),
                                 mode=os.RTLD_NOLOAD | os.RTLD_LAZY)
            break
        except OSError:
            continue
    else:
        raise HandlerError("the chat plug-in is not loaded in this host")
    fn = getattr(plugin, "sarnet_chat_" + call)
    if call == "status":
        fn.argtypes, fn.restype = [], ctypes.c_char_p
        return json.loads(fn().decode("utf-8"))
    fn.restype = ctypes.c_int
    if CHAT_CALLS[call] is None:
        fn.argtypes = []
        return fn()
    name, ctype = CHAT_CALLS[call]
    value = params.get(name)
    if ctype is ctypes.c_int:
        if isinstance(value, bool) or not isinstance(value, int):
            raise HandlerError(f"chat {call} needs {name} (a whole number)")
    elif not isinstance(value, str):
        raise HandlerError(f"chat {call} needs {name} (text)")
    else:
        value = value.encode("utf-8")
    fn.argtypes = [ctype]
    return fn(value)


# Routes that are given the request's "writer" too.
WITH_WRITER = {"ui_qt", "focus_2d"}

ROUTES = {
    "ping": ping,
    "ui_qt": ui_qt,
    "viewport_event": viewport_event,
    "focus_2d": focus_2d,
    "pattern_pressure": pattern_pressure,
    "pattern_property_probe": pattern_property_probe,
    "chat": chat,
}


def process_command(text):
    request_id = None
    try:
        try:
            request = json.loads(text)
        except ValueError as e:
            raise HandlerError(f"the request is not JSON: {e}")
        if not isinstance(request, dict):
            raise HandlerError("the request must be a JSON object")
        request_id = request.get("id")
        route = ROUTES.get(request.get("type"))
        if route is None:
            raise HandlerError(f"unknown request type: {request.get('type')!r}")
        params = request.get("params", {})
        if not isinstance(params, dict):
            raise HandlerError("params must be a JSON object")
        bad = non_finite(params)
        if bad:
            raise HandlerError(f"{bad} must be a finite number, not NaN or Infinity")
        if request.get("type") in WITH_WRITER:
            result = route(params, request.get("writer"))
        else:
            result = route(params)
        return {"id": request_id, "status": "ok", "result": result}
    except Exception as e:  # every failure is an answer, never an exception
        message = str(e) if isinstance(e, HandlerError) else f"{type(e).__name__}: {e}"
        return {"id": request_id, "status": "error", "message": message}

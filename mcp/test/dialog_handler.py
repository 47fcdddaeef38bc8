"""Test handler: the shipped handler module, except that "trigger" runs the
action at once inside the handler (through the test support library), so a
dialog it opens runs its event loop inside the bridge's snippet, as a
synchronous trigger would."""
import ctypes
import importlib.util
import json
import os

_found = importlib.util.spec_from_file_location("shipped_handlers", os.environ["SARNET_SHIPPED_HANDLER"])
shipped = importlib.util.module_from_spec(_found)
_found.loader.exec_module(shipped)


def process_command(text):
    request = json.loads(text)
    params = request.get("params") or {}
    if request.get("type") == "ui_qt" and params.get("op") == "trigger":
        support = ctypes.CDLL(os.environ["SARNET_TEST_SUPPORT"])
        support.sarnet_test_trigger.argtypes = [ctypes.c_char_p]
        triggered = support.sarnet_test_trigger(params["name"].encode())
        return {"id": request.get("id"), "status": "ok", "result": {"triggered": triggered, "synchronous": True}}
    return shipped.process_command(text)

"""Handler module for the reliability tests: the installed handler module for
every ordinary request, plus one type per handler fault.

    "raise"          raises an exception
    "hang"           blocks the host's main thread for params["seconds"]
    "unserialisable" returns a result json.dumps refuses
    "system_exit"    sys.exit(): ends the interpreter's thread by SystemExit
    "thread_exit"    _thread.exit(), the same through the thread module
    "interrupt"      raises KeyboardInterrupt
    "echo"           answers the request's id and params as they came

The installed module's path is in SARNET_RELIABILITY_DELEGATE.
"""
import _thread
import importlib.util
import json
import os
import sys
import time

_found = importlib.util.spec_from_file_location("installed_drapix_handlers",
                                               os.environ["SARNET_RELIABILITY_DELEGATE"])
installed = importlib.util.module_from_spec(_found)
_found.loader.exec_module(installed)


def process_command(text):
    try:
        request = json.loads(text)
    except ValueError:
        return installed.process_command(text)
    if not isinstance(request, dict):
        return installed.process_command(text)
    kind = request.get("type")
    params = request.get("params") or {}
    if kind == "raise":
        raise RuntimeError("reliability: deliberate failure")
    if kind == "hang":
        time.sleep(params.get("seconds", 14))
        return {"id": request.get("id"), "status": "ok", "result": {"hung": params.get("seconds", 14)}}
    if kind == "unserialisable":
        return {"id": request.get("id"), "status": "ok", "result": object()}
    if kind == "system_exit":
        sys.exit(3)
    if kind == "thread_exit":
        _thread.exit()
    if kind == "interrupt":
        raise KeyboardInterrupt
    if kind == "echo":
        return {"id": request.get("id"), "status": "ok", "result": {"params": params}}
    return installed.process_command(text)

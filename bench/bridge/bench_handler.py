"""Handler for the bridge benchmark: answers at once and says, in wall-clock
seconds, when it returned; "hold" keeps the main thread in a modal dialog."""
import ctypes
import json
import os
import time


def process_command(text):
    if '"hold"' in text:
        support = ctypes.CDLL(os.environ["SARNET_TEST_SUPPORT"])
        support.sarnet_test_sticky_dialog.argtypes = [
            ctypes.c_int, ctypes.c_double, ctypes.POINTER(ctypes.c_longlong), ctypes.c_int]
        clicks = (ctypes.c_longlong * 4)()
        support.sarnet_test_sticky_dialog(0, float(os.environ.get("SARNET_BENCH_HOLD", "30")), clicks, 4)
    request_id = json.loads(text).get("id", "")
    return '{"id": "%s", "status": "ok", "returned": %.6f}' % (request_id, time.time())

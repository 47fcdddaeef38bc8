"""One call through agent/sarnet_request.py, for the exchange conformance
cases: the call as JSON in argv[1], its outcome as one JSON line on stdout.
SIGINT cancels it (Ctrl-C)."""
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "agent"))
import sarnet_request  # noqa: E402


def main():
    call = json.loads(sys.argv[1])
    outcome = {}
    try:
        if call["op"] == "modal":
            reply = sarnet_request.send_modal(call["comm"], call["request"], call["timeout"])
        else:
            reply = sarnet_request.send(call["comm"], call["request"], call["timeout"])
        outcome = {"outcome": "reply", "reply": reply}
    except sarnet_request.ExchangeError as e:
        outcome = {"outcome": "error", "kind": type(e).__name__, "message": str(e)}
    except KeyboardInterrupt:
        outcome = {"outcome": "cancelled", "message": "cancelled"}
    print(json.dumps(outcome), flush=True)
    deadline = time.monotonic() + call.get("late_wait", 0)
    late = None
    while late is None and time.monotonic() < deadline:
        late = sarnet_request.late_reply(call["comm"])
        time.sleep(0.02)
    print(json.dumps({"late": late}), flush=True)


if __name__ == "__main__":
    main()

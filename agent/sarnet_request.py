#!/usr/bin/env python3
"""Send one request to a running Drapix bridge and wait for its reply.

    python3 sarnet_request.py [--comm DIR] [--timeout S] [--modal] '{"type": "ping"}'

The request is written atomically (temporary file, then rename) as
request.json in the communication directory; the reply is response.json.
An old response is removed first, and a reply that carries a different id
is not taken for ours. On a time-out the error says why the wait ended:
the host never took the request (nothing ran), or took it and has not
answered (the handler is running or hung).

Importable: send(), send_modal(), RequestTimeout. Standard library only.
"""
import argparse
import json
import os
import sys
import time
import uuid

POLL = 0.01


class RequestTimeout(Exception):
    """No reply in time. `taken` is False when the request file is still
    there (the host never picked it up), True when it was taken."""

    def __init__(self, request_id, taken, seconds):
        self.request_id = request_id
        self.taken = taken
        what = ("the host took the request but has not answered (its handler is running or hung)"
                if taken else "the host never took the request (nothing ran)")
        super().__init__(f"no reply to {request_id} after {seconds:g} s: {what}")


def communication_directory():
    for name in ("DRAPIX_MCP_COMM_DIR", "DRAPIX3D_MCP_DIR"):
        if os.environ.get(name):
            return os.environ[name]
    return os.path.join(os.path.expanduser("~"), "drapix3d_mcp")


def _write_atomic(path, text):
    tmp = f"{path}.{os.getpid()}.{uuid.uuid4().hex[:8]}.tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def _remove(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


def _exchange(directory, request, timeout):
    os.makedirs(directory, exist_ok=True)
    request = dict(request)
    request.setdefault("id", uuid.uuid4().hex)
    req_path = os.path.join(directory, "request.json")
    resp_path = os.path.join(directory, "response.json")
    _remove(resp_path)
    _write_atomic(req_path, json.dumps(request))
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(resp_path, encoding="utf-8") as f:
                text = f.read()
        except FileNotFoundError:
            time.sleep(POLL)
            continue
        try:
            reply = json.loads(text)
        except ValueError:
            # Replies arrive by rename, so a partial file means someone else's.
            time.sleep(POLL)
            continue
        if isinstance(reply, dict) and "id" in reply and reply["id"] != request["id"]:
            time.sleep(POLL)
            continue
        return reply
    raise RequestTimeout(request["id"], not os.path.exists(req_path), timeout)


def send(directory, request, timeout=20.0):
    """Send `request` (a dict) through request.json; returns the reply dict."""
    return _exchange(directory, request, timeout)


def send_modal(directory, request, timeout=10.0):
    """Send a modal command through the modal-v1 side channel, which the
    bridge serves even while the host's main thread is blocked."""
    return _exchange(os.path.join(directory, "modal-v1"), request, timeout)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Send one request to the Drapix bridge.")
    parser.add_argument("request", help="the request as a JSON object")
    parser.add_argument("--comm", default=communication_directory(), help="communication directory")
    parser.add_argument("--timeout", type=float, default=20.0)
    parser.add_argument("--modal", action="store_true", help="use the modal-v1 side channel")
    args = parser.parse_args(argv)
    try:
        request = json.loads(args.request)
    except ValueError as e:
        parser.error(f"the request is not JSON: {e}")
    if not isinstance(request, dict):
        parser.error("the request must be a JSON object")
    try:
        reply = (send_modal if args.modal else send)(args.comm, request, args.timeout)
    except RequestTimeout as e:
        print(str(e), file=sys.stderr)
        return 2
    print(json.dumps(reply))
    return 0


if __name__ == "__main__":
    sys.exit(main())

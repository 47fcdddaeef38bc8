"""Trivial handler for the bridge benchmark: answers at once and says, in
wall-clock seconds, when it returned."""
import time


def process_command(text):
    return '{"status": "ok", "returned": %.6f}' % time.time()

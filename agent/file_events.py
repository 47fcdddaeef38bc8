"""Wake-ups when something in a directory changes: inotify through ctypes,
or a short sleep where inotify is missing. Standard library only."""
import ctypes
import ctypes.util
import os
import select
import time

FALLBACK_POLL = 0.05
# What a queue folder sees: a file renamed in or away, created, closed or removed.
_IN_CLOSE_WRITE = 0x008
_IN_MOVED_FROM = 0x040
_IN_MOVED_TO = 0x080
_IN_CREATE = 0x100
_IN_DELETE = 0x200
_IN_ONLYDIR = 0x01000000
_IN_NONBLOCK = os.O_NONBLOCK
_IN_CLOEXEC = os.O_CLOEXEC
_MASK = _IN_CLOSE_WRITE | _IN_MOVED_FROM | _IN_MOVED_TO | _IN_CREATE | _IN_DELETE | _IN_ONLYDIR


def _libc():
    try:
        libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)
        libc.inotify_init1.argtypes = [ctypes.c_int]
        libc.inotify_add_watch.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_uint32]
        return libc
    except (OSError, AttributeError):
        return None


_LIBC = _libc()


class DirectoryEvents:
    """wait() returns when the directory changed or the time is up."""

    def __init__(self, directory):
        self._fd = -1
        if _LIBC is None:
            return
        fd = _LIBC.inotify_init1(_IN_NONBLOCK | _IN_CLOEXEC)
        if fd < 0:
            return
        if _LIBC.inotify_add_watch(fd, os.fsencode(directory), _MASK) < 0:
            os.close(fd)
            return
        self._fd = fd

    @property
    def notified(self):
        return self._fd >= 0

    def wait(self, timeout):
        timeout = max(0.0, timeout)
        if self._fd < 0:
            time.sleep(min(timeout, FALLBACK_POLL))
            return
        readable, _, _ = select.select([self._fd], [], [], timeout)
        if readable:
            try:
                while os.read(self._fd, 65536):
                    pass
            except BlockingIOError:
                pass

    def close(self):
        if self._fd >= 0:
            os.close(self._fd)
            self._fd = -1

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

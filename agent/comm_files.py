"""The communication directory's rules, as the bridge applies them: which
folders may hold the exchange, and which files at our names may be read.
Standard library only; sarnet_request.py beside it turns each refusal into
its ExchangeError."""
import errno
import json
import os
import stat

# The exchange's numbers and words, one copy for the bridge and both clients.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common", "exchange.json"),
          encoding="utf-8") as _facts:
    FACTS = json.load(_facts)
MAX_REPLY = FACTS["sizes"]["reply_limit"]


def words(name, **fill):
    """The exchange's words of `name`, each {key} filled in."""
    return FACTS["words"][name].format(**fill)


def seconds(name):
    """One of the exchange's times, in seconds."""
    return FACTS["times"][name] / 1000


class Refused(Exception):
    """A folder or file the exchange may not use; the message says why."""


def _mode(info):
    return f"{stat.S_IMODE(info.st_mode):04o}"


def directory_problem(path):
    """The bridge's own words for a directory it refuses; None when usable."""
    info = os.lstat(path)
    me = os.geteuid()
    if not stat.S_ISDIR(info.st_mode):
        return words("not_a_directory", path=path)
    if info.st_uid != me:
        return words("foreign_directory", path=path, uid=info.st_uid, me=me)
    if info.st_mode & 0o022:
        return f"{words('open_directory', path=path, mode=_mode(info))} ({words('open_directory_fix', path=path)})"
    return None


def spelled(directory):
    """The directory absolute, its components as given: a '..' stays, so the
    kernel resolves it after any link before it, as it does for every file
    made there (a lexical removal would name another folder)."""
    return directory if os.path.isabs(directory) else os.path.join(os.getcwd(), directory)


def parent_of(directory):
    return spelled(directory).rstrip("/").rsplit("/", 1)[0] or "/"


def ancestor_problem(directory, parent=None):
    """Who owns a folder above the directory could swap it for a link to a
    folder of their own: every folder and link on the way, as given and as
    resolved, must be root's or this user's, and one others may write to
    sticky. `parent`: the walk ends there (the folders that exist so far)."""
    me = os.geteuid()
    parent = parent or parent_of(directory)
    for folder in (parent, os.path.realpath(parent)):
        prefix = ""
        for part in [p for p in folder.split("/") if p and p != "."]:
            prefix += "/" + part
            info = os.lstat(prefix)
            if info.st_uid not in (0, me):
                return words("foreign_ancestor", path=directory, ancestor=prefix, uid=info.st_uid, me=me)
            if stat.S_ISDIR(info.st_mode) and info.st_mode & 0o022 and not info.st_mode & stat.S_ISVTX:
                return words("open_ancestor", path=directory, ancestor=prefix, mode=_mode(info))
    return None


def ancestor_problem_or_missing(directory):
    """ancestor_problem() of the folders that exist so far: nothing is made
    under a folder that fails it. None when they pass."""
    parent = parent_of(directory)
    while not os.path.lexists(parent) and parent != "/":
        parent = parent.rstrip("/").rsplit("/", 1)[0] or "/"
    return ancestor_problem(directory, parent)


def prepare_problem(directory, queue):
    """Why the directory and its queue folder may not be used; None when they
    may. The folders are made 0700 when missing."""
    try:
        # The directory's own fault is named first, as the bridge names it;
        # nothing is made inside an unsafe folder.
        above = ancestor_problem_or_missing(directory)
        if above is None:
            os.makedirs(parent_of(directory), exist_ok=True)  # missing parents: the usual mode
            above = ancestor_problem(directory)
        problem = directory_problem(directory) if os.path.lexists(directory) else above
        for path in (directory, os.path.join(directory, "modal-v1"), queue):
            problem = problem or above
            if problem:
                break
            try:
                os.mkdir(path, 0o700)
            except FileExistsError:
                pass
            problem = directory_problem(path)
    except OSError as e:
        problem = f"{directory} cannot be examined: {e}"
    return problem


def read_ours(path, cap=MAX_REPLY):
    """The text of a file at one of our names; None when absent. Anything but
    a regular file of this user with one link is refused unread (Refused)."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except FileNotFoundError:
        return None
    except OSError as e:
        if e.errno == errno.ELOOP:
            raise Refused(f"{path} is a link; it was not read") from None
        raise Refused(f"{path} cannot be read: {e}") from None
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            raise Refused(f"{path} is not a regular file; it was not read")
        if info.st_uid != os.geteuid():
            raise Refused(f"{path} belongs to uid {info.st_uid}, not to this user (uid {os.geteuid()}); "
                          "it was not read")
        if info.st_nlink != 1:
            raise Refused(f"{path} has {info.st_nlink} names (a hard link); it was not read")
        chunks, size = [], 0
        while size <= cap:  # a file that grows while read stops at the cap
            chunk = os.read(fd, min(1 << 20, cap + 1 - size))
            if not chunk:
                break
            chunks.append(chunk)
            size += len(chunk)
        if size > cap:
            raise Refused(f"{path} is larger than {cap >> 20} MiB; it was not read")
        return b"".join(chunks).decode("utf-8", errors="replace")
    finally:
        os.close(fd)

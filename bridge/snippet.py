# The bridge's main-thread run of one request, inside the host's interpreter.
#
# The bridge embeds this file at build time, compiles it once per interpreter
# and runs it as top-level code of the host's main module, then calls
# _sarnet_serve() with the paths of this communication directory and the
# bridge's version and build, or _sarnet_serve_queued() for a request of the
# queue the bridge has already taken. What must outlive one run is kept in
# the main module's globals: the handler, the inode of a request.json this
# run could not take (the bridge reads _sarnet_untaken back, so its worker
# stops queuing that file), and a queued request's reply (_sarnet_reply,
# which the bridge writes).
import importlib.util
import json
import os
import stat
import traceback


def _sarnet_open_log(log_path):
    # The log is appended to only as a plain file of this user with one name.
    try:
        fd = os.open(log_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NOFOLLOW
                     | os.O_NONBLOCK | os.O_CLOEXEC, 0o600)
    except OSError:
        return None, None
    try:
        st = os.fstat(fd)
    except OSError:
        st = None
    if st and stat.S_ISREG(st.st_mode) and st.st_uid == os.geteuid() and st.st_nlink == 1:
        return fd, st
    os.close(fd)
    return None, None


def _sarnet_write_log(log_path, text):
    fd, st = _sarnet_open_log(log_path)
    if fd is None:
        return
    try:
        # Bounded as the bridge bounds it: past the limit the log becomes
        # bridge.log.1 (replacing the one before), else it starts afresh.
        if st.st_size >= _sarnet_log_limit:
            try:
                now = os.lstat(log_path)
                moved = (now.st_ino, now.st_dev) != (st.st_ino, st.st_dev)
            except OSError:
                moved = True
            if not moved:
                try:
                    os.rename(log_path, log_path + '.1')
                    moved = True
                except OSError:
                    os.ftruncate(fd, 0)
            if moved:
                old, fd = fd, None
                os.close(old)
                fd, st = _sarnet_open_log(log_path)
        if fd is not None:
            os.write(fd, text.encode('utf-8', 'replace'))
    except OSError:
        pass  # a line that cannot be logged never stops a request
    finally:
        if fd is not None:
            os.close(fd)


def _sarnet_id(text):
    # The same textual id the worker finds, for the snippet's own refusals.
    k = text.find('"id"')
    c = text.find(':', k) if k >= 0 else -1
    o = text.find('"', c + 1) if c >= 0 else -1
    e = text.find('"', o + 1) if o >= 0 else -1
    return text[o + 1:e] if e >= 0 else ''


def _sarnet_load_handler(handler_path, log_path, bridge):
    global _drapix_mcp_bridge_handler
    if '_drapix_mcp_bridge_handler' in globals():
        return
    try:
        os.environ['DRAPIX_MCP_NATIVE_BRIDGE'] = '1'
        found = importlib.util.spec_from_file_location('drapix_handlers', handler_path)
        module = importlib.util.module_from_spec(found)
        # Which bridge runs the handler (its ping names it), known from its import on.
        module.SARNET_BRIDGE = dict(bridge)
        found.loader.exec_module(module)
        _drapix_mcp_bridge_handler = module.process_command
        _sarnet_write_log(log_path, '[py] handler loaded from ' + handler_path + '\n')
    # BaseException throughout: a handler that calls sys.exit() or is
    # interrupted must not end the host or leave a taken request unanswered.
    except BaseException:
        _sarnet_write_log(log_path, '[py] load failed: ' + traceback.format_exc() + '\n')
        _drapix_mcp_bridge_handler = None


def _sarnet_take(request_path, log_path):
    # Whoever moves request.json away first has taken it, and only the taker
    # runs it: the rename is the take, and the text run is the renamed file's.
    # Anything but a plain file is left where it is (the worker logs it).
    # Gives the taken name, or None.
    global _sarnet_untaken, _sarnet_untaken_logged
    taken = request_path + '.tick.taken'
    try:
        st = os.lstat(request_path)
        if not stat.S_ISREG(st.st_mode) or st.st_uid != os.geteuid():
            return None
        os.rename(request_path, taken)
    except FileNotFoundError:
        return None
    except OSError as error:
        try:
            _sarnet_untaken = os.lstat(request_path).st_ino
        except OSError:
            pass
        # The worker stops queuing an inode it is told of; one line per inode.
        if globals().get('_sarnet_untaken_logged') != _sarnet_untaken:
            _sarnet_untaken_logged = _sarnet_untaken
            _sarnet_write_log(log_path, '[py] request.json could not be taken, so it was not run: '
                              + str(error) + '\n')
        return None
    return taken


def _sarnet_read_capped(fd, size, limit):
    # At most limit + 1 bytes, read from the file's size on: one read of
    # limit + 1 would map (and unmap) a 64 MiB buffer for every request.
    size = min(size, limit)
    data = os.read(fd, size + 1)
    while size < len(data) <= limit:  # it grew meanwhile
        more = os.read(fd, min(65536, limit + 1 - len(data)))
        if not more:
            break
        data += more
    return data


def _sarnet_read_taken(taken, request_path, log_path, limit, too_large):
    # Gives (text to run, reply already decided, the request's id); the taken
    # file is removed.
    data = ''
    reply = None
    request_id = ''
    try:
        fd = os.open(taken, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
        try:
            st = os.fstat(fd)
            if not stat.S_ISREG(st.st_mode) or st.st_uid != os.geteuid():
                raise OSError('request.json is not a regular file of this user')
            raw = _sarnet_read_capped(fd, st.st_size, limit)
        finally:
            os.close(fd)
        # Requests and replies are UTF-8 whatever the interpreter's locale; bytes
        # that are not UTF-8 must not keep the request from being answered.
        data = raw[:65536].decode('utf-8', 'replace') if len(raw) > limit else raw.decode('utf-8', 'replace')
        if len(raw) > limit:
            reply = json.dumps({'id': _sarnet_id(data), 'status': 'error', 'message': too_large})
            data = ''
        del raw
        # The snippet's own replies carry the request's id: as the request
        # gives it, or else as the worker's textual scan finds it.
        request_id = _sarnet_id(data)
        # Any exception, not only a JSON error: deeply nested text raises
        # RecursionError, and the handler still gets the text to answer.
        try:
            payload = json.loads(data) if data else None
            native_modal = isinstance(payload, dict) and (payload.get('type') or payload.get('command')) in (
                'modal_click', 'modal_info')
            if isinstance(payload, dict) and 'id' in payload:
                request_id = payload['id']
            del payload
        except Exception:
            native_modal = False
        # A modal command that came after the dispatch goes back to the worker,
        # never over a request that arrived meanwhile (a link does not replace).
        if native_modal:
            data = ''
            try:
                os.link(taken, request_path)
            except OSError as error:
                _sarnet_write_log(log_path, '[py] a modal command could not be handed back to the worker: '
                                  + str(error) + '\n')
    finally:
        os.remove(taken)
    return data, reply, request_id


def _sarnet_run_handler(data, request_id, queued=False):
    try:
        reply = _drapix_mcp_bridge_handler(data)
    except BaseException:
        reply = json.dumps({'id': request_id, 'status': 'error',
                            'message': 'handler raised: ' + traceback.format_exc()})
    # A queued reply comes back under the request's own name: its id is known.
    if queued and isinstance(reply, dict) and 'id' not in reply:
        reply = dict(reply, id=request_id)
    if not isinstance(reply, str):
        # The request file is already gone here: a result json.dumps refuses
        # must still reach the agent, as an error reply, or it waits for nothing.
        try:
            reply = json.dumps(reply)
        except Exception as error:
            reply = json.dumps({'id': request_id, 'status': 'error',
                                'message': 'handler result is not JSON-serialisable: ' + type(reply).__name__
                                + ' (' + str(error) + ')'})
    return reply


def _sarnet_write_reply(reply, response_path, log_path):
    # Created afresh for this user alone (a link planted at the name is
    # removed, never written through), and renamed only once written whole.
    tmp = response_path + '.tick.tmp'
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
    try:
        try:
            fd = os.open(tmp, flags, 0o600)
        except FileExistsError:
            os.remove(tmp)
            fd = os.open(tmp, flags, 0o600)
        with os.fdopen(fd, 'w', encoding='utf-8') as f:
            f.write(reply)
    except Exception as error:
        try:
            os.remove(tmp)
        except OSError:
            pass
        _sarnet_write_log(log_path, '[py] reply not written (' + str(error) + '); no response\n')
    else:
        try:
            if os.path.lexists(response_path):
                os.remove(response_path)
        except OSError:
            pass
        os.rename(tmp, response_path)


def _sarnet_serve(handler_path, log_path, limit, too_large, request_path, response_path, bridge, log_limit):
    global _sarnet_untaken, _sarnet_log_limit
    _sarnet_log_limit = log_limit
    _sarnet_load_handler(handler_path, log_path, bridge)
    _sarnet_untaken = None
    if _drapix_mcp_bridge_handler is None or not os.path.lexists(request_path):
        return
    try:
        taken = _sarnet_take(request_path, log_path)
        if taken is None:
            return
        data, reply, request_id = _sarnet_read_taken(taken, request_path, log_path, limit, too_large)
        if data.strip():
            reply = _sarnet_run_handler(data, request_id)
        if reply is not None:
            _sarnet_write_reply(reply, response_path, log_path)
    except BaseException:
        _sarnet_write_log(log_path, '[py] tick failed: ' + traceback.format_exc() + '\n')


def _sarnet_serve_queued(handler_path, log_path, limit, taken, request_id, bridge, log_limit, text=None):
    # The bridge took the request (and found its writer alive) and writes the
    # reply; this run leaves it in _sarnet_reply, always. The bridge gives the
    # text it read at the take when it is small UTF-8; else it is read here.
    global _sarnet_reply, _sarnet_log_limit
    _sarnet_log_limit = log_limit
    _sarnet_reply = None
    _sarnet_load_handler(handler_path, log_path, bridge)
    try:
        data = text
        if data is None:
            fd = os.open(taken, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
            try:
                data = _sarnet_read_capped(fd, os.fstat(fd).st_size, limit).decode('utf-8', 'replace')
            finally:
                os.close(fd)
        if _drapix_mcp_bridge_handler is None:
            _sarnet_reply = json.dumps({'id': request_id, 'status': 'error',
                                        'message': 'the handler module could not be loaded; bridge.log says why'})
        else:
            _sarnet_reply = _sarnet_run_handler(data, request_id, queued=True)
    except BaseException:
        _sarnet_write_log(log_path, '[py] queued request failed: ' + traceback.format_exc() + '\n')

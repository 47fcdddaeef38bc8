// The worker thread: serves the modal side channel, request.json and the two
// request queues, one cycle at a time.
#include "bridge_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <tuple>
#include <sys/stat.h>
#include <unistd.h>

namespace sarnet_bridge {

// Without a notification the queue folders are looked at this often, and
// an idle worker whose four folders are all watched waits this long: the
// folders' own events (a request moved in, a folder changed, removed or
// moved away) end the wait, so the timer only catches what they cannot
// tell (a folder above replaced). Waking ten times a second was most of
// the bridge's cost in an idle host.
constexpr milliseconds kQueueRelook{1000};

// Takes a request over the size limit and refuses it with its id.
Take refuseTooLarge(const RequestFile& file, const std::string& requestFile,
                    const std::string& responseFile)
{
    std::string error;
    const Take take = takeRequest(file, requestFile, error);
    if (take == Take::Refused)
        log(requestFile + " could not be taken, so it was not answered: " + error);
    if (take != Take::Taken)
        return take;
    writeResponseAtomic(errorReply(extractJsonString(file.text, "id"), kRequestTooLarge), responseFile);
    log(requestFile + ": " + kRequestTooLarge + "; refused");
    return Take::Taken;
}

// A link at a request's name is removed, never followed, and its caller told
// why (the link itself names no id). True when it was one.
bool refuseLink(const std::string& requestFile, const std::string& responseFile)
{
    struct stat st;
    if (::lstat(requestFile.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    if (::unlink(requestFile.c_str()) != 0)
        return false;
    writeResponseAtomic(errorReply("", requestFile + " was a symbolic link; it was removed, not followed"),
                        responseFile);
    log(requestFile + " was a symbolic link; it was removed, not followed, and its caller told so");
    return true;
}

// Takes the request waited on and answers it in the worker's own words.
// Refused when the request cannot be taken (nothing is answered then).
Take replyBlocked(const RequestFile& held)
{
    RequestFile now;
    if (now.open(state.requestPath) != RequestFile::Read || !now.sameFile(held) || now.text.empty())
        return Take::Gone;
    std::string error;
    const Take take = takeRequest(now, state.requestPath, error);
    if (take == Take::Refused)
        log("replyBlocked: " + state.requestPath + " could not be taken, so it was not answered: "
            + error);
    if (take != Take::Taken)
        return take;
    const std::string id = extractJsonString(now.text, "id");
    const std::string message = blockedMessage(modalChannel().blockingDialog());
    writeResponseAtomic(errorReply(id, message), state.responsePath);
    log("replyBlocked: " + message);
    return Take::Taken;
}

Worker::Worker()
    : modalRequest(state.modalDir + "/request.json"),
      modalResponse(state.modalDir + "/response.json"),
      handler(handlerPath()),
      snippet(buildSnippet(handler, state.logPath, state.requestPath, state.responsePath)),
      mainQueue(state.commDir + "/queue", &log),
      modalQueue(state.modalDir + "/queue", &log),
      queueServed(python().readsReplies())
{
}

void Worker::adoptLeftovers()
{
    if (queueServed)
        workerLink.mainQueue.store(&mainQueue, std::memory_order_release);
    else
        log("worker: queue/ is not served: the interpreter lacks PyUnicode_AsUTF8AndSize or the entry points "
            "that read a main-module global");
    mainQueue.adoptLeftovers();
    modalQueue.adoptLeftovers();
}

// Idle -> Queued when a request.json of this user is read (or answered here
// at once: a modal command, one too large); Queued -> MainBlocked after 2 s;
// Queued or MainBlocked -> Untakable when the snippet could not take it, and
// -> Idle after the worker's own reply at 12 s; any -> Idle when the file
// goes, stops being ours, or the directory is refused; a new file at the
// name starts again from its reading. The watch answers prompts only while
// MainBlocked: the flag follows this request's own wait, so a flag left over
// from the previous request never lets it answer for one that has not waited.
void Worker::enter(RequestState next)
{
    if (next == RequestState::Idle)
        held.release();
    current = next;
    workerLink.mainBlocked.store(next == RequestState::MainBlocked, std::memory_order_release);
}

milliseconds Worker::settle(Take take)
{
    if (take == Take::Refused) {
        enter(RequestState::Untakable);
        return kWaitingPoll;
    }
    enter(RequestState::Idle);
    return milliseconds(0);
}

milliseconds Worker::cycle(bool woken)
{
    cycleStarted = traceClock();
    if (!directoriesUsable()) {
        enter(RequestState::Idle);
        return kIdlePoll;
    }
    // An idle worker that watches the folders lists them only when something
    // arrived, and once a second in case a notification was missed.
    const Clock::time_point now = Clock::now();
    const bool look = woken || !queuesWatched || mainQueue.waiting() || modalQueue.waiting()
                      || now - queuesListed >= kQueueRelook;
    if (look) {
        queuesListed = now;
        mainQueue.list();
    }
    // What the main thread runs is queued first, and the modal side, which
    // this thread answers, right after: a queued request no longer waits
    // for the modal folders to be looked at.
    milliseconds pause = serveRequest();
    if (serveQueue())
        pause = std::min(pause, kWaitingPoll);
    serveModalChannel();
    const bool moreModal = look && serveModalQueue();
    for (RequestQueue* queue : {&mainQueue, &modalQueue}) {
        queue->sweep();
        queue->retryAnswers();
    }
    if (moreModal)
        return milliseconds(0);
    if (pause == kIdlePoll && allWatched && !mainQueue.answersUnwritten() && !modalQueue.answersUnwritten())
        return kQueueRelook;
    return pause;
}

// The directory, modal-v1 and the two queue folders must belong to this user
// alone before anything in them is read; a refusal is logged once and looked
// at again each cycle.
bool Worker::directoriesUsable()
{
    struct stat st;
    std::string problem;
    DirectoryState comm = checkDirectory(state.commDir, st, problem);
    std::array<FileId, 4> ids{};
    // The folders above are looked at before anything is made inside.
    if (comm == DirectoryState::Usable && vetted == std::array<FileId, 4>{}) {
        problem = unsafeAncestor(state.commDir);
        if (!problem.empty())
            comm = DirectoryState::Refused;
    }
    if (comm == DirectoryState::Usable) {
        ids[0] = FileId::of(st);
        watchIfReplaced(state.commDir, ids[0], watched[0], false);
        const std::array<const std::string*, 3> inner{&state.modalDir, &mainQueue.directory(),
                                                      &modalQueue.directory()};
        for (size_t i = 0; i < inner.size() && comm == DirectoryState::Usable; ++i) {
            DirectoryState folder = checkDirectory(*inner[i], st, problem);
            if (folder == DirectoryState::Missing) {
                makePrivateDirectory(*inner[i]);
                folder = checkDirectory(*inner[i], st, problem);
            }
            if (folder == DirectoryState::Usable) {
                ids[i + 1] = FileId::of(st);
                watchIfReplaced(*inner[i], ids[i + 1], watched[i + 1], i > 0);
            }
            comm = folder;
        }
        // Only folders whose watch is in place may be looked at less often.
        queuesWatched = kNotified && ids[2].known && ids[3].known && watched[2] == ids[2] && watched[3] == ids[3];
        allWatched = queuesWatched && ids[0].known && ids[1].known && watched[0] == ids[0] && watched[1] == ids[1];
        // Looked at once per set of directories that became usable: while
        // they and the folders above are safe, only this user (or root)
        // could make them unsafe again.
        if (comm == DirectoryState::Usable && ids != vetted) {
            problem = unsafeAncestor(state.commDir);
            for (const std::string* dir : {&state.commDir, &state.modalDir, &mainQueue.directory(),
                                           &modalQueue.directory()}) {
                if (problem.empty())
                    problem = foreignEntry(*dir);
            }
            if (problem.empty())
                vetted = ids;
            else
                comm = DirectoryState::Refused;
        }
    }
    if (comm != DirectoryState::Usable) {
        vetted = {};
        allWatched = false;
    }
    if (comm == DirectoryState::Missing)
        return false;  // nothing to serve until the agent makes it again
    if (comm == DirectoryState::Refused) {
        if (problem.empty())
            problem = state.commDir + " cannot be examined: " + std::strerror(errno);
        if (problem != refusal)
            log("communication directory refused: " + problem + "; nothing is served until then");
        refusal = problem;
        return false;
    }
    if (!refusal.empty()) {
        log("communication directory " + state.commDir + " is served again");
        refuseWrittenWhileRefused(refusal);
    }
    refusal.clear();
    return true;
}

// What was written while the directory was refused may be anyone's and is
// long past its writer's wait: it is never run. Its writer, where it still
// waits, is told why; the directory is safe to write in again by now. All
// that waits now was written before this look: one written in the moment
// since the directory was mended (a cycle at most) is refused alike.
void Worker::refuseWrittenWhileRefused(const std::string& why)
{
    struct timespec refusedAt {
    };
    ::clock_gettime(CLOCK_REALTIME, &refusedAt);
    const std::string message = "it was written while the communication directory was refused (" + why
                                + "); it was not run";
    for (RequestQueue* queue : {&mainQueue, &modalQueue}) {
        for (const std::string& id : queue->queuedBefore(refusedAt)) {
            std::string text;
            if (queue->take(id, text) != RequestQueue::Taken::Run)
                continue;
            queue->answer(id, errorReply(id, "request " + id + " " + message));
            log("queue: " + id + " was written while the communication directory was refused; not run");
        }
    }
    for (const auto& [request, response] : {std::pair{state.requestPath, state.responsePath},
                                            std::pair{modalRequest, modalResponse}}) {
        RequestFile file;
        struct stat st;
        if (file.open(request) != RequestFile::Read || ::fstat(file.fd, &st) != 0
            || std::tie(st.st_ctim.tv_sec, st.st_ctim.tv_nsec) > std::tie(refusedAt.tv_sec, refusedAt.tv_nsec))
            continue;
        std::string error;
        if (takeRequest(file, request, error) != Take::Taken)
            continue;
        writeResponseAtomic(errorReply(extractJsonString(file.text, "id"), request + " " + message), response);
        log(request + " was written while the communication directory was refused; not run");
    }
}

void Worker::watchIfReplaced(const std::string& path, const FileId& now, FileId& watchedId, bool queue)
{
    if (kNotified && now != watchedId && arrivals.watch(path, queue))
        watchedId = now;
}

// One modal command of the queue per cycle, answered here as
// modal-v1/request.json is; true when more wait.
bool Worker::serveModalQueue()
{
    modalQueue.list();
    if (!modalQueue.waiting())
        return false;
    // Taken in arrival order. Every dialog check waiting now shares the watch's
    // one answer: each would wait on a busy main thread alike, and one at a
    // time the last would wait several times as long as its writer gives it.
    std::vector<std::pair<std::string, std::string>> checks, clicks;
    for (const std::string& id : modalQueue.waitingIds()) {
        std::string text;
        if (modalQueue.take(id, text) == RequestQueue::Taken::Run)
            (requestType(text) == "modal_info" ? checks : clicks).emplace_back(id, text);
        if (!clicks.empty())
            break;  // a click changes the dialog: what follows waits for it
    }
    if (!checks.empty()) {
        const std::string fragment = runModalCommand(checks.front().second);
        for (const auto& [id, text] : checks)
            modalQueue.finishRun(id, text, "{\"id\": \"" + id + "\", " + fragment + "}");
    }
    for (const auto& [id, text] : clicks)
        modalQueue.finishRun(id, text, "{\"id\": \"" + id + "\", " + runModalCommand(text) + "}");
    modalQueue.list();
    return modalQueue.waiting();
}

// The oldest queued request goes to the main thread when no snippet is in
// flight and it is the queue's turn; true while the queue waits.
bool Worker::serveQueue()
{
    if (!mainQueue.waiting() || !queueServed)
        return false;
    const bool requestWaits = current == RequestState::Queued || current == RequestState::MainBlocked;
    if (requestWaits && queueServedLast)
        return true;  // request.json's turn
    // Asked before the try, so a run that ends meanwhile wakes this thread.
    workerLink.wakeAfterRun.store(true);
    if (!workerLink.snippetInFlight.exchange(true)) {
        const std::string id = mainQueue.head();
        runOnMain(buildQueuedRun(handler, state.logPath, mainQueue.directory() + "/" + id + ".taken", id).c_str(),
                  true, id, cycleStarted);
        queueServedLast = true;
        // Its end needs to wake this thread only for what waits behind it.
        workerLink.wakeAfterRun.store(requestWaits || mainQueue.waitingCount() > 1);
    }
    return true;
}

void Worker::serveModalChannel()
{
    RequestFile modal;
    const RequestFile::Opened opened = modal.open(modalRequest);
    if (opened == RequestFile::Missing) {
        modalRefused.release();
        modalIgnored = {};
        return;
    }
    if (opened == RequestFile::NotRegular && refuseLink(modalRequest, modalResponse))
        return;
    if (opened == RequestFile::NotRegular || opened == RequestFile::Unreadable
        || opened == RequestFile::NotOurs) {
        ignore(modalRequest, modalIgnored, opened);
        return;
    }
    modalIgnored = {};
    if (modal.sameFile(modalRefused))
        return;
    const Take take = opened == RequestFile::TooLarge
                          ? refuseTooLarge(modal, modalRequest, modalResponse)
                          : handleModalRequest(modal, modalRequest, modalResponse);
    if (take == Take::Refused)
        modalRefused = std::move(modal);  // left alone until replaced
}

// Logs once per file what cannot be served; nothing is answered.
void Worker::ignore(const std::string& path, FileId& ignored, RequestFile::Opened why)
{
    struct stat st;
    const FileId id = ::lstat(path.c_str(), &st) == 0 ? FileId::of(st) : FileId{};
    if (id == ignored)
        return;
    ignored = id;
    if (why == RequestFile::NotRegular)
        log(path + " is not a regular file (a directory, FIFO or device); it is left alone");
    else if (why == RequestFile::NotOurs)
        log(path + " belongs to uid " + std::to_string(st.st_uid) + ", not to this user (uid "
            + std::to_string(::geteuid()) + "), so it is not run; it is left alone");
    else
        log(path + " cannot be read (" + std::string(std::strerror(errno)) + "); it is left alone");
}

milliseconds Worker::serveRequest()
{
    struct stat st;
    if (::lstat(state.requestPath.c_str(), &st) != 0) {
        enter(RequestState::Idle);
        ignored = {};
        return kIdlePoll;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        enter(RequestState::Idle);
        if (refuseLink(state.requestPath, state.responsePath)) {
            ignored = {};
            return milliseconds(0);
        }
        ignore(state.requestPath, ignored, S_ISREG(st.st_mode) ? RequestFile::NotOurs : RequestFile::NotRegular);
        return kIdlePoll;
    }
    ignored = {};
    if (current == RequestState::Idle || st.st_ino != held.inode || st.st_dev != held.device) {
        firstSeen = Clock::now();
        const RequestFile::Opened opened = held.open(state.requestPath);
        if (opened == RequestFile::Missing || opened == RequestFile::NotRegular
            || opened == RequestFile::NotOurs) {
            enter(RequestState::Idle);  // replaced meanwhile: looked at again next cycle
            return milliseconds(0);
        }
        if (opened == RequestFile::TooLarge)
            return settle(refuseTooLarge(held, state.requestPath, state.responsePath));
        if (opened == RequestFile::Unreadable) {
            // Still queued: the snippet takes it and, finding no text, answers nothing.
            held.inode = st.st_ino;
            held.device = st.st_dev;
        }
        const std::string type = requestType(held.text);
        if (type == "modal_info" || type == "modal_click")
            return settle(handleModalRequest(held, state.requestPath, state.responsePath));
        enter(RequestState::Queued);
    }
    if (current != RequestState::Untakable
        && workerLink.untakenInode.load(std::memory_order_relaxed) == held.inode)
        enter(RequestState::Untakable);
    // Left where it is until it is replaced or removed; queuing it again
    // would only have the snippet fail the same way.
    if (current == RequestState::Untakable)
        return kWaitingPoll;
    // While the queue waits too, the two take turns.
    const bool queueTurn = queueServed && mainQueue.waiting() && !queueServedLast;
    workerLink.wakeAfterRun.store(true);
    if (!queueTurn && !workerLink.snippetInFlight.exchange(true)) {
        workerLink.dispatchedInode.store(held.inode, std::memory_order_relaxed);
        runOnMain(snippet.c_str(), true);
        queueServedLast = false;
        workerLink.wakeAfterRun.store(false);  // the queue, when it waits, asks again below
    }
    const auto waited = std::chrono::duration_cast<milliseconds>(Clock::now() - firstSeen);
    enter(waited > kMainBlockedAfter ? RequestState::MainBlocked : RequestState::Queued);
    if (waited > kBlockedReplyAfter)
        enter(replyBlocked(held) == Take::Refused ? RequestState::Untakable : RequestState::Idle);
    return kWaitingPoll;
}

[[noreturn]] void workerLoop()
{
    log("worker thread started");
    // Nothing is made under a folder another user could swap ('..' after a
    // link included: the path is walked as given, then as resolved).
    const std::string unsafe = unsafeAncestor(state.commDir, true);
    if (unsafe.empty()) {
        makePrivateDirectory(state.commDir);
        makePrivateDirectory(state.modalDir);
    } else {
        log("communication directory not made: " + unsafe);
    }
    // Never destroyed: the worker has no way to stop.
    auto* worker = new Worker;
    worker->adoptLeftovers();
    workerLink.arrivals.store(&worker->arrivals, std::memory_order_release);
    bool woken = true;
    for (;;) {
        milliseconds pause = kIdlePoll;
        try {
            pause = worker->cycle(woken);
        } catch (...) {
            // Nothing may end the worker (or the host with it); try again next cycle.
        }
        // The timed poll stays: a notification can be missed, or the directory replaced.
        woken = worker->arrivals.wait(int(pause.count())) || pause.count() == 0;
    }
}

}  // namespace sarnet_bridge

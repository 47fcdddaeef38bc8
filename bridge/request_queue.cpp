// The request queue: one file per agent request in a folder of the
// communication directory, served in arrival order, never run for a writer
// that is gone, always answered (docs/architecture.md, "Exchange rules").
#include "request_queue.h"
#include "platform.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <system_error>
#include <fcntl.h>
#include <sys/stat.h>
#include <map>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace sarnet_bridge {

namespace {

bool endsWith(const std::string& text, const std::string& suffix)
{
    // The size test must come first: the sizes are unsigned, so the subtraction would wrap around
    // for a text shorter than the suffix.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Who wrote the request, and whether that process still runs: the pid and
// the start time, text or null (a reused pid is someone else).
enum class Writer {
    Alive,
    Gone,
    Unnamed
};

// The writer is the request's last key, so only its own small object is
// parsed: the rest may be large, or JSON that Qt refuses (NaN).
Writer writerOf(const std::string& text, long long& pid);

// The writer object's pid and start, when it has the rules' form.
std::optional<WriterId> writerIdOf(const std::string& text)
{
    const size_t key = text.rfind("\"writer\"");
    const size_t open = key == std::string::npos ? key : text.find('{', key);
    const size_t close = open == std::string::npos ? open : text.find('}', open);
    if (close == std::string::npos)
        return std::nullopt;
    const QJsonObject writer =
        QJsonDocument::fromJson(QByteArray::fromStdString(text.substr(open, close - open + 1))).object();
    const QJsonValue pid = writer.value("pid");
    const QJsonValue start = writer.value("start");
    if (!pid.isDouble() || !(start.isString() || start.isNull()))
        return std::nullopt;
    return WriterId{pid.toInteger(-1),
                    start.isString() ? std::optional<std::string>(start.toString().toStdString()) : std::nullopt};
}

Writer writerOf(const std::string& text, long long& pid)
{
    const std::optional<WriterId> writer = writerIdOf(text);
    if (!writer)
        return Writer::Unnamed;
    pid = writer->pid;
    return writerRuns(*writer) ? Writer::Alive : Writer::Gone;
}

// Handles closed on every way out.
struct Fd {
    explicit Fd(int fd) : fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    const int fd;
};

struct Listing {
    explicit Listing(const std::string& dir) : dir(::opendir(dir.c_str())) {}
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;
    ~Listing()
    {
        if (dir)
            ::closedir(dir);
    }
    // The next entry's name, empty at the end.
    std::string next() const
    {
        const struct dirent* entry = dir ? ::readdir(dir) : nullptr;
        return entry ? entry->d_name : "";
    }
    bool stat(const std::string& name, struct stat& st) const
    {
        return dir && ::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    }
    DIR* const dir;
};

// The ids of the files of `suffix` in `dir`.
std::vector<std::string> idsWith(const std::string& dir, const std::string& suffix)
{
    std::vector<std::string> ids;
    const Listing listing(dir);
    for (std::string name = listing.next(); !name.empty(); name = listing.next()) {
        const std::string id = name.size() > suffix.size() ? name.substr(0, name.size() - suffix.size()) : "";
        if (endsWith(name, suffix) && isRequestId(id))
            ids.push_back(id);
    }
    return ids;
}

std::string readAll(int fd, size_t size)
{
    std::string text(size, '\0');
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::read(fd, &text[done], text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += size_t(n);
    }
    text.resize(done);
    return text;
}

}  // namespace

std::string escapeReply(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += ch;
        } else if (byte == '\t' || byte == '\n' || byte == '\r') {
            out += ' ';
        } else if (byte >= 32) {
            out += ch;
        }
    }
    return out;
}

std::string errorReply(const std::string& id, const std::string& message)
{
    return "{\"id\": \"" + escapeReply(id) + "\", \"status\": \"error\", \"message\": \"" + escapeReply(message)
           + "\"}";
}

namespace {

bool writeAll(int fd, const std::string& content)
{
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

}  // namespace

// The temporary file is created afresh for this user alone: whatever lies at
// its name (a planted link) is removed, never written through.
bool writeFileAtomic(const std::string& content, const std::string& path, const std::string& tmpSuffix,
                     std::string& failed)
{
    const std::string tmp = path + tmpSuffix;
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(tmp.c_str(), flags, 0600);
    if (fd < 0 && errno == EEXIST && ::unlink(tmp.c_str()) == 0)
        fd = ::open(tmp.c_str(), flags, 0600);
    failed.clear();
    if (fd < 0) {
        failed = std::strerror(errno);
    } else {
        const bool wrote = writeAll(fd, content);
        const int writeError = errno;
        const bool closed = ::close(fd) == 0;
        if (!wrote || !closed)
            failed = std::strerror(wrote ? errno : writeError);
        else if (::rename(tmp.c_str(), path.c_str()) != 0)
            failed = std::strerror(errno);
        if (!failed.empty())
            ::unlink(tmp.c_str());
    }
    return failed.empty();
}

bool isRequestId(const std::string& id)
{
    // The id becomes part of a file name. With neither slash nor dot allowed, it cannot lead out
    // of the folder or imitate one of the suffixes.
    if (id.empty() || id.size() > 128)
        return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

RequestQueue::RequestQueue(std::string directory, Log log) : dir(std::move(directory)), log(std::move(log)) {}

std::string RequestQueue::path(const std::string& id, const char* suffix) const
{
    return dir + "/" + id + suffix;
}

void RequestQueue::list()
{
    const Listing listing(dir);
    if (!listing.dir) {
        arrival.clear();
        byArrival.clear();
        return;
    }
    std::map<std::string, bool> present;
    std::vector<std::tuple<long long, long long, std::string>> arrived;  // change time, name
    for (std::string name = listing.next(); !name.empty(); name = listing.next()) {
        if (!endsWith(name, ".json"))
            continue;
        const std::string id = name.substr(0, name.size() - 5);
        if (!isRequestId(id))
            continue;
        present[id] = true;
        struct stat st;
        if (arrival.count(id) || !listing.stat(name, st))
            continue;
        arrived.emplace_back(st.st_ctim.tv_sec, st.st_ctim.tv_nsec, id);
    }
    for (auto it = arrival.begin(); it != arrival.end();) {
        if (present.count(it->first)) {
            ++it;
        } else {
            byArrival.erase(it->second);
            it = arrival.erase(it);
        }
    }
    std::sort(arrived.begin(), arrived.end());
    for (const auto& [seconds, nanoseconds, id] : arrived) {
        arrival[id] = nextPlace;
        byArrival[nextPlace] = id;
        ++nextPlace;
    }
}

std::string RequestQueue::head() const
{
    // An empty string means nothing waits; it cannot be mistaken for an id, because isRequestId()
    // refuses an empty one.
    return byArrival.empty() ? std::string() : byArrival.begin()->second;
}

RequestQueue::Taken RequestQueue::take(const std::string& id, std::string& text) const
{
    const std::string taken = path(id, ".taken");
    // The rename is the take: a writer that withdrew first has it renamed away.
    if (::rename(path(id, ".json").c_str(), taken.c_str()) != 0)
        return Taken::Gone;
    const Fd file(::open(taken.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    const bool examined = file.fd >= 0 && ::fstat(file.fd, &st) == 0;
    if (examined && st.st_uid != ::geteuid()) {
        // Left by another user while the folder was open to others: never run, never answered.
        log("queue: " + taken + " belongs to uid " + std::to_string(st.st_uid) + "; it is not run");
        ::unlink(taken.c_str());
        return Taken::NotRun;
    }
    // A link, a directory, a FIFO, or a second name of a file elsewhere is no request.
    if (!examined || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        const std::string what = !examined || S_ISLNK(st.st_mode) ? "a link or cannot be opened"
                                 : S_ISDIR(st.st_mode)            ? "a directory"
                                 : S_ISREG(st.st_mode)            ? "a file with more than one name (a hard link)"
                                                                  : "not a regular file";
        std::error_code ignored;
        std::filesystem::remove_all(taken, ignored);  // never follows a link
        answer(id, errorReply(id, "queue/" + id + ".json is " + what + ", not a request file; it was not run"));
        log("queue: " + id + ".json is " + what + "; removed, not run");
        return Taken::Answered;
    }
    if (st.st_size > exchangeFacts().requestLimit) {
        answer(id, errorReply(id, kRequestTooLarge));
        log("queue: " + id + ": " + kRequestTooLarge + "; refused");
        return Taken::Answered;
    }
    text = readAll(file.fd, size_t(st.st_size));
    long long pid = 0;
    switch (writerOf(text, pid)) {
    case Writer::Alive:
        return Taken::Run;
    case Writer::Gone:
        log("queue: " + id + " not run: its writer (pid " + std::to_string(pid) + ") is gone");
        ::unlink(taken.c_str());
        return Taken::NotRun;
    case Writer::Unnamed:
        break;
    }
    answer(id, errorReply(id, "a queued request names its writer ({\"pid\": N, \"start\": text or null}); "
                              "this one does not, so it was not run"));
    log("queue: " + id + " names no writer; refused");
    return Taken::Answered;
}

void RequestQueue::answer(const std::string& id, const std::string& reply) const
{
    if (!finish(id, reply)) {
        // Tried again each cycle until it can be written: its writer waits on it.
        std::lock_guard<std::mutex> lock(unfinishedLock);
        unfinished[id] = reply;
    }
}

namespace {

// Writes `content` over the file at `path` itself, from its start, cut to
// the content's length. Only a plain file of this user with one name is
// written; false with `failed` empty when it is not one (or cannot be
// opened), with `failed` set when the write itself failed.
bool writeInPlace(const std::string& content, const std::string& path, std::string& failed)
{
    failed.clear();
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0)
        return false;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
        ::close(fd);
        return false;
    }
    size_t done = 0;
    while (done < content.size() && failed.empty()) {
        const ssize_t n = ::pwrite(fd, content.data() + done, content.size() - done, off_t(done));
        if (n > 0)
            done += size_t(n);
        else if (n == 0 || errno != EINTR)
            failed = std::strerror(n < 0 ? errno : ENOSPC);
    }
    // Cut after the write rather than opened with O_TRUNC: ext4 writes a file
    // back to disk when it is closed after a truncation to nothing.
    if (failed.empty() && st.st_size > off_t(content.size()) && ::ftruncate(fd, off_t(content.size())) != 0)
        failed = std::strerror(errno);
    if (::close(fd) != 0 && failed.empty())
        failed = std::strerror(errno);
    return failed.empty();
}

}  // namespace

// The reply is written whole into ID.taken, which is then renamed to
// ID.reply: one rename takes the request from taken to answered, so a writer
// that has read its reply never finds its request still taken (nor any reader
// the two at once, or neither). It goes into ID.taken itself: a temporary
// file renamed over ID.taken had ext4 start writing the reply to disk on
// every request (a rename that replaces a file does), and woke every watcher
// of the folder once more. The temporary file stays for an ID.taken that is
// gone or is no plain file of ours.
bool RequestQueue::placeReply(const std::string& id, const std::string& reply, std::string& failed) const
{
    const std::string taken = path(id, ".taken");
    if (!writeInPlace(reply, taken, failed) && (!failed.empty() || !writeFileAtomic(reply, taken, ".tmp", failed)))
        return false;
    if (::rename(taken.c_str(), path(id, ".reply").c_str()) == 0)
        return true;
    failed = std::strerror(errno);
    return false;
}

// Writes the reply, else a small error reply, else the mark; false when not
// even the mark could be made (ID.taken stays).
bool RequestQueue::finish(const std::string& id, const std::string& reply) const
{
    const std::string taken = path(id, ".taken");
    std::string error;
    if (!placeReply(id, reply, error)) {
        const std::string first = error;
        if (placeReply(id, errorReply(id, "the reply could not be written: " + first), error)) {
            log("queue: the reply to " + id + " could not be written (" + first + "); an error reply was sent");
        } else {
            // Its writer learns it from the name, which needs no space.
            if (::rename(taken.c_str(), path(id, ".unanswered").c_str()) == 0) {
                log("queue: no reply to " + id + " could be written (" + first + "); it is marked unanswered");
                return true;
            }
            log("queue: no reply to " + id + " could be written (" + first + "), nor could it be marked ("
                + std::strerror(errno) + "); tried again until it can");
            return false;
        }
    }
    return true;
}

void RequestQueue::retryAnswers()
{
    std::map<std::string, std::string> due;
    {
        std::lock_guard<std::mutex> lock(unfinishedLock);
        due.swap(unfinished);
    }
    for (const auto& [id, reply] : due) {
        struct stat st;
        if (::lstat(path(id, ".taken").c_str(), &st) == 0)
            answer(id, reply);
    }
}

bool RequestQueue::answersUnwritten() const
{
    std::lock_guard<std::mutex> lock(unfinishedLock);
    return !unfinished.empty();
}

bool RequestQueue::serve(const std::string& id, const Run& run) const
{
    std::string text;
    if (take(id, text) != Taken::Run)
        return false;
    {
        std::lock_guard<std::mutex> guard(runningLock);
        running = writerIdOf(text);
    }
    std::optional<std::string> reply;
    try {
        reply = run(id, text);
    } catch (...) {
        std::lock_guard<std::mutex> guard(runningLock);
        running.reset();
        throw;
    }
    {
        std::lock_guard<std::mutex> guard(runningLock);
        running.reset();
    }
    finishRun(id, text, reply);
    return true;
}

std::optional<WriterId> RequestQueue::runningWriter() const
{
    std::lock_guard<std::mutex> guard(runningLock);
    return running;
}

bool writerRuns(const WriterId& writer)
{
    const std::string running = sarnet_platform::processStartTime(long(writer.pid));
    return !running.empty() && (!writer.start || *writer.start == running);
}

void RequestQueue::finishRun(const std::string& id, const std::string& text,
                             const std::optional<std::string>& reply) const
{
    // A writer that went away meanwhile never reads it: nothing is left for nobody.
    long long pid = 0;
    if (writerOf(text, pid) == Writer::Gone) {
        log("queue: " + id + " ran, but its writer (pid " + std::to_string(pid) + ") is gone; no reply is left");
        ::unlink(path(id, ".taken").c_str());
        return;
    }
    // Always an answer: a run that left none says so.
    answer(id, reply ? *reply : errorReply(id, "the handler gave no reply; bridge.log says why"));
}

std::vector<std::string> RequestQueue::waitingIds() const
{
    std::vector<std::string> ids;
    for (const auto& [place, id] : byArrival)
        ids.push_back(id);
    return ids;
}

std::vector<std::string> RequestQueue::queuedBefore(const struct timespec& when) const
{
    std::vector<std::string> ids;
    const Listing listing(dir);
    for (const std::string& id : idsWith(dir, ".json")) {
        struct stat st;
        if (listing.stat(id + ".json", st)
            && std::tie(st.st_ctim.tv_sec, st.st_ctim.tv_nsec) <= std::tie(when.tv_sec, when.tv_nsec))
            ids.push_back(id);
    }
    return ids;
}

void RequestQueue::adoptLeftovers() const
{
    for (const std::string& id : idsWith(dir, ".taken")) {
        const std::string taken = path(id, ".taken");
        const Fd file(::open(taken.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st;
        long long pid = 0;
        const bool plain = file.fd >= 0 && ::fstat(file.fd, &st) == 0 && S_ISREG(st.st_mode)
                           && st.st_size <= exchangeFacts().requestLimit;
        if (plain && writerOf(readAll(file.fd, size_t(st.st_size)), pid) == Writer::Gone) {
            log("queue: " + id + " was taken by an earlier bridge; its writer (pid " + std::to_string(pid)
                + ") is gone too, so it is removed");
            ::unlink(taken.c_str());
            continue;
        }
        // What is known: it was taken and the bridge ended before its reply.
        log("queue: " + id + " was taken by an earlier bridge that ended before answering; its writer is told");
        answer(id, errorReply(id, "the Drapix bridge that took request " + id
                                      + " ended before answering it (Drapix quit or crashed); whether it ran "
                                        "is unknown"));
    }
}

void RequestQueue::sweep()
{
    const auto now = std::chrono::steady_clock::now();
    if (now < nextSweep)
        return;
    nextSweep = now + exchangeFacts().sweepEvery;
    const time_t oldest =
        ::time(nullptr) - time_t(std::chrono::duration_cast<std::chrono::seconds>(exchangeFacts().leftoverAge).count());
    std::vector<std::string> old;
    const Listing listing(dir);
    for (std::string name = listing.next(); !name.empty(); name = listing.next()) {
        const bool leftover = endsWith(name, ".reply") || endsWith(name, ".unanswered")
                              || endsWith(name, ".withdrawn") || endsWith(name, ".tmp");
        struct stat st;
        if (leftover && listing.stat(name, st) && S_ISREG(st.st_mode) && st.st_mtime < oldest)
            old.push_back(name);
    }
    for (const std::string& name : old)
        ::unlink((dir + "/" + name).c_str());
}

}  // namespace sarnet_bridge

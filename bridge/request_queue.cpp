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
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Who wrote the request, and whether that process still runs: the pid and,
// when the request gives it, the start time (a reused pid is someone else).
enum class Writer {
    Alive,
    Gone,
    Unnamed
};

// The writer is the request's last key, so only its own small object is
// parsed: the rest may be large, or JSON that Qt refuses (NaN).
Writer writerOf(const std::string& text, long long& pid)
{
    const size_t key = text.rfind("\"writer\"");
    const size_t open = key == std::string::npos ? key : text.find('{', key);
    const size_t close = open == std::string::npos ? open : text.find('}', open);
    if (close == std::string::npos)
        return Writer::Unnamed;
    const QJsonObject writer =
        QJsonDocument::fromJson(QByteArray::fromStdString(text.substr(open, close - open + 1))).object();
    const QJsonValue pidValue = writer.value("pid");
    if (!pidValue.isDouble())
        return Writer::Unnamed;
    pid = pidValue.toInteger(-1);
    const QJsonValue start = writer.value("start");
    const std::string running = sarnet_platform::processStartTime(long(pid));
    if (running.empty())
        return Writer::Gone;
    if (start.isString() && start.toString().toStdString() != running)
        return Writer::Gone;
    return Writer::Alive;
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
    DIR* listing = ::opendir(dir.c_str());
    if (!listing) {
        arrival.clear();
        byArrival.clear();
        return;
    }
    std::map<std::string, bool> present;
    std::vector<std::tuple<long long, long long, std::string>> arrived;  // change time, name
    while (const struct dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (!endsWith(name, ".json"))
            continue;
        const std::string id = name.substr(0, name.size() - 5);
        if (!isRequestId(id))
            continue;
        present[id] = true;
        if (arrival.count(id))
            continue;
        struct stat st;
        if (::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        arrived.emplace_back(st.st_ctim.tv_sec, st.st_ctim.tv_nsec, id);
    }
    ::closedir(listing);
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
    return byArrival.empty() ? std::string() : byArrival.begin()->second;
}

RequestQueue::Taken RequestQueue::take(const std::string& id, std::string& text) const
{
    const std::string taken = path(id, ".taken");
    // The rename is the take: a writer that withdrew first has it renamed away.
    if (::rename(path(id, ".json").c_str(), taken.c_str()) != 0)
        return Taken::Gone;
    const int fd = ::open(taken.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        if (fd >= 0)
            ::close(fd);
        log("queue: " + taken + " is not a plain file of this user; it is not run");
        ::unlink(taken.c_str());
        return Taken::NotRun;
    }
    if (st.st_size > exchangeFacts().requestLimit) {
        ::close(fd);
        answer(id, errorReply(id, kRequestTooLarge));
        log("queue: " + id + ": " + kRequestTooLarge + "; refused");
        return Taken::Answered;
    }
    text.assign(size_t(st.st_size), '\0');
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::read(fd, &text[done], text.size() - done);
        if (n <= 0)
            break;
        done += size_t(n);
    }
    text.resize(done);
    ::close(fd);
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
    answer(id, errorReply(id, "a queued request names its writer ({\"pid\": ..., \"start\": ...}); this one "
                              "does not, so it was not run"));
    log("queue: " + id + " names no writer; refused");
    return Taken::Answered;
}

void RequestQueue::answer(const std::string& id, const std::string& reply) const
{
    const std::string taken = path(id, ".taken");
    const std::string file = path(id, ".reply");
    std::string error;
    if (!writeFileAtomic(reply, file, ".tmp", error)) {
        const std::string first = error;
        if (writeFileAtomic(errorReply(id, "the reply could not be written: " + first), file, ".tmp", error)) {
            log("queue: the reply to " + id + " could not be written (" + first + "); an error reply was sent");
        } else {
            // Its writer learns it from the name, which needs no space.
            if (::rename(taken.c_str(), path(id, ".unanswered").c_str()) == 0)
                log("queue: no reply to " + id + " could be written (" + first + "); it is marked unanswered");
            else
                log("queue: no reply to " + id + " could be written (" + first + ")");
            return;
        }
    }
    ::unlink(taken.c_str());
}

bool RequestQueue::serve(const std::string& id, const Run& run) const
{
    std::string text;
    if (take(id, text) != Taken::Run)
        return false;
    const std::optional<std::string> reply = run(id, text);
    // Always an answer: a run that left none says so.
    answer(id, reply ? *reply : errorReply(id, "the handler gave no reply; bridge.log says why"));
    return true;
}

void RequestQueue::adoptLeftovers() const
{
    DIR* listing = ::opendir(dir.c_str());
    if (!listing)
        return;
    std::vector<std::string> ids;
    while (const struct dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (endsWith(name, ".taken") && isRequestId(name.substr(0, name.size() - 6)))
            ids.push_back(name.substr(0, name.size() - 6));
    }
    ::closedir(listing);
    for (const std::string& id : ids) {
        if (::rename(path(id, ".taken").c_str(), path(id, ".unanswered").c_str()) == 0)
            log("queue: " + id + " was taken by an earlier bridge and never answered; it is marked unanswered");
    }
}

void RequestQueue::sweep()
{
    const auto now = std::chrono::steady_clock::now();
    if (now < nextSweep)
        return;
    nextSweep = now + exchangeFacts().sweepEvery;
    DIR* listing = ::opendir(dir.c_str());
    if (!listing)
        return;
    const time_t oldest =
        ::time(nullptr) - time_t(std::chrono::duration_cast<std::chrono::seconds>(exchangeFacts().leftoverAge).count());
    std::vector<std::string> old;
    while (const struct dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        const bool leftover = endsWith(name, ".reply") || endsWith(name, ".unanswered")
                              || endsWith(name, ".withdrawn") || endsWith(name, ".tmp");
        struct stat st;
        if (leftover && ::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0
            && S_ISREG(st.st_mode) && st.st_mtime < oldest)
            old.push_back(name);
    }
    ::closedir(listing);
    for (const std::string& name : old)
        ::unlink((dir + "/" + name).c_str());
}

}  // namespace sarnet_bridge

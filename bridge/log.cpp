// The bridge's log, bridge.log in the communication directory: appended to
// by every thread, one whole line per write.
#include "bridge_internal.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <filesystem>
#include <system_error>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sarnet_bridge {

// Creates `path` for this user alone; missing parents get the usual mode.
void makePrivateDirectory(const std::string& path)
{
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    const size_t slash = trimmed.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        std::error_code ignored;
        std::filesystem::create_directories(trimmed.substr(0, slash), ignored);
    }
    ::mkdir(trimmed.c_str(), 0700);
}

// Opened for appending only if it is a plain file of this user with one name:
// never through a link, never into a FIFO, never into someone else's file.
int openPrivateAppend(const std::string& path)
{
    const int fd = ::open(path.c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
        ::close(fd);
        return -1;
    }
    if (st.st_mode & 077)
        (void)::fchmod(fd, 0600);
    return fd;
}

namespace {

std::mutex logRotation;  // the bridge's threads move the log one at a time

}  // namespace

int keepLogBounded(int fd, const std::string& path)
{
    struct stat opened;
    if (::fstat(fd, &opened) != 0 || opened.st_size < kLogLimit)
        return fd;
    struct stat now;
    const bool same = ::lstat(path.c_str(), &now) == 0 && now.st_ino == opened.st_ino
                      && now.st_dev == opened.st_dev;
    // Moved meanwhile (by the snippet, which keeps the same rule): the new one is written.
    if (!same || ::rename(path.c_str(), (path + ".1").c_str()) == 0) {
        ::close(fd);
        return openPrivateAppend(path);
    }
    // Where it cannot be moved (a folder at bridge.log.1) it starts afresh in place.
    if (::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void log(const std::string& message)
{
    // Written (and the directory made) only once no other user could swap a
    // folder above it for a link to one of theirs: until then a line is
    // dropped rather than written into their folder (the clients say why).
    static std::atomic<bool> safe{false};
    if (!safe.load(std::memory_order_acquire)) {
        if (!unsafeAncestor(communicationDirectory(), true).empty())
            return;
        makePrivateDirectory(communicationDirectory());
        safe.store(true, std::memory_order_release);
    }
    const std::string line = "[" + std::to_string(static_cast<long long>(std::time(nullptr))) + "] "
                             + escapeForLog(message) + "\n";
    std::lock_guard<std::mutex> lock(logRotation);
    // One write on an O_APPEND descriptor keeps lines from several threads whole.
    int fd = openPrivateAppend(state.logPath);
    if (fd >= 0)
        fd = keepLogBounded(fd, state.logPath);
    if (fd < 0)
        return;
    const ssize_t written = ::write(fd, line.data(), line.size());
    (void)written;
    ::close(fd);
}

}  // namespace sarnet_bridge

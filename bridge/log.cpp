// The bridge's log, bridge.log in the communication directory: appended to
// by every thread, one whole line per write.
#include "bridge_internal.h"

#include <cstdio>
#include <ctime>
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

void log(const std::string& message)
{
    makePrivateDirectory(communicationDirectory());
    const std::string line = "[" + std::to_string(static_cast<long long>(std::time(nullptr))) + "] "
                             + escapeForLog(message) + "\n";
    // One write on an O_APPEND descriptor keeps lines from several threads whole.
    const int fd = openPrivateAppend(state.logPath);
    if (fd < 0)
        return;
    const ssize_t written = ::write(fd, line.data(), line.size());
    (void)written;
    ::close(fd);
}

}  // namespace sarnet_bridge

// Request and reply files: reading a request safely, taking it, and writing
// a reply whole.
#include "bridge_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sarnet_bridge {

// Textual lookup of a string value; the worker never parses the request.
std::string extractJsonString(const std::string& text, const std::string& key)
{
    const size_t keyAt = text.find("\"" + key + "\"");
    if (keyAt == std::string::npos)
        return {};
    const size_t colon = text.find(':', keyAt);
    if (colon == std::string::npos)
        return {};
    const size_t open = text.find('"', colon + 1);
    if (open == std::string::npos)
        return {};
    const size_t close = text.find('"', open + 1);
    if (close == std::string::npos)
        return {};
    return text.substr(open + 1, close - open - 1);
}

std::string requestType(const std::string& text)
{
    std::string type = extractJsonString(text, "type");
    if (type.empty())
        type = extractJsonString(text, "command");
    return type;
}

// The reply appears whole or not at all.
bool writeResponseAtomic(const std::string& content, const std::string& path)
{
    std::string failed;
    if (writeFileAtomic(content, path, ".worker.tmp", failed))
        return true;
    log("writeResponseAtomic: " + path + " not written (" + failed + "); no response");
    return false;
}

RequestFile& RequestFile::operator=(RequestFile&& other) noexcept
{
    std::swap(fd, other.fd);
    std::swap(inode, other.inode);
    std::swap(device, other.device);
    text.swap(other.text);
    return *this;
}

void RequestFile::release()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
    inode = 0;
    device = 0;
    text.clear();
}

RequestFile::Opened RequestFile::open(const std::string& path)
{
    release();
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT)
            return Missing;
        return error == ELOOP || error == ENXIO ? NotRegular : Unreadable;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        release();
        return Unreadable;
    }
    inode = st.st_ino;
    device = st.st_dev;
    if (!S_ISREG(st.st_mode))
        return NotRegular;
    // Another user's file can only have been left while the directory was
    // open to others (before it was chmod 700): never run it as ours.
    if (st.st_uid != ::geteuid())
        return NotOurs;
    const bool tooLarge = st.st_size > exchangeFacts().requestLimit;
    const off_t wanted = tooLarge ? off_t(64) << 10 : exchangeFacts().requestLimit + 1;
    if (!readUpTo(wanted))
        return Unreadable;
    if (tooLarge || off_t(text.size()) > exchangeFacts().requestLimit) {
        text.resize(std::min(text.size(), size_t(64) << 10));
        return TooLarge;
    }
    return Read;
}

bool RequestFile::readUpTo(off_t limit)
{
    char buffer[65536];
    while (off_t(text.size()) < limit) {
        const size_t want = size_t(std::min<off_t>(off_t(sizeof buffer), limit - off_t(text.size())));
        const ssize_t n = ::read(fd, buffer, want);
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        text.append(buffer, size_t(n));
    }
    return true;
}

// Whoever moves request.json away first has taken it, and only the taker runs
// it. The rename is the take; the renamed file must be the one read, else a
// newer request came in its place (the one read was withdrawn) and goes back.
Take takeRequest(const RequestFile& file, const std::string& path, std::string& error)
{
    const std::string taken = path + ".worker.taken";
    if (::rename(path.c_str(), taken.c_str()) != 0) {
        if (errno == ENOENT)
            return Take::Gone;
        error = std::strerror(errno);
        return Take::Refused;
    }
    struct stat st;
    const bool same = ::lstat(taken.c_str(), &st) == 0 && st.st_ino == file.inode
                      && st.st_dev == file.device;
    if (!same && ::link(taken.c_str(), path.c_str()) != 0)
        log("takeRequest: a request that replaced " + path + " could not be put back: "
            + std::strerror(errno));
    ::unlink(taken.c_str());
    return same ? Take::Taken : Take::Gone;
}

std::string blockedMessage(const std::string& dialog)
{
    if (!dialog.empty())
        return "Drapix is blocked by a modal dialog: \"" + dialog
               + "\". Dismiss it in Drapix to continue.";
    return "Drapix's main thread is blocked and not processing requests -- most likely a modal "
           "dialog (e.g. an unsaved-changes or warning prompt) or a long main-thread operation. "
           "Dismiss any open Drapix dialog to continue.";
}

}  // namespace sarnet_bridge

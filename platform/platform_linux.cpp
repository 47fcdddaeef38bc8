#include "platform.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>
#include <QWidget>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace sarnet_platform {

bool postToMainThread(std::function<void()> work)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return false;
    return QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

void startRepeatingTimer(int intervalMs, void (*tick)())
{
    // Parented to the application so it lives on the main thread for the
    // life of the process; QTimer also fires inside nested event loops.
    auto* timer = new QTimer(QCoreApplication::instance());
    timer->setInterval(intervalMs);
    QObject::connect(timer, &QTimer::timeout, timer, [tick] { tick(); });
    timer->start();
}

const char* pythonLibrary()
{
    return "libpython3.11.so.1.0";
}

QString hostVersion()
{
    return QCoreApplication::applicationVersion();
}

qint64 nativeWindowNumber(QWidget* widget)
{
    if (!widget)
        return 0;
    QWidget* window = widget->window();
    return window ? qint64(window->winId()) : 0;
}

QString defaultLoginShell()
{
    return QStringLiteral("/bin/sh");
}

const char* sharedLibrarySuffix()
{
    return ".so";
}

namespace {

// The kernel prints each 32-bit word of an address as it lies in memory, so
// copying the parsed words back gives the address bytes in network order.
bool parseAddress(const std::string& hex, unsigned char* bytes, size_t size)
{
    if (hex.size() != size * 2)
        return false;
    for (size_t word = 0; word < size / 4; ++word) {
        uint32_t value = 0;
        try {
            value = uint32_t(std::stoul(hex.substr(word * 8, 8), nullptr, 16));
        } catch (...) {
            return false;
        }
        std::memcpy(bytes + word * 4, &value, 4);
    }
    return true;
}

// Would a socket bound to these address bytes take a connection to 127.0.0.1?
bool reachesLoopback(const unsigned char* bytes, size_t size)
{
    static const unsigned char loopback[4] = {127, 0, 0, 1};
    static const unsigned char any[16] = {};
    if (size == 4)
        return std::memcmp(bytes, loopback, 4) == 0 || std::memcmp(bytes, any, 4) == 0;
    // "::" takes IPv4 too unless the socket is IPv6-only, which the table does
    // not tell; counting it errs on the side of refusing.
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(bytes, any, 16) == 0 || (std::memcmp(bytes, mapped, 12) == 0 && std::memcmp(bytes + 12, loopback, 4) == 0);
}

// Adds the listeners of one table (/proc/net/tcp or tcp6); false when unreadable.
bool scanTable(const char* path, size_t addressSize, quint16 port, int& mine, int& others)
{
    std::ifstream table(path);
    if (!table)
        return false;
    std::string line;
    std::getline(table, line);  // the column titles
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid))
            continue;
        if (state != "0A")  // TCP_LISTEN
            continue;
        const size_t colon = local.find(':');
        if (colon == std::string::npos)
            continue;
        unsigned long localPort = 0;
        unsigned long owner = 0;
        try {
            localPort = std::stoul(local.substr(colon + 1), nullptr, 16);
            owner = std::stoul(uid);
        } catch (...) {
            continue;
        }
        std::array<unsigned char, 16> bytes{};
        if (localPort != port || !parseAddress(local.substr(0, colon), bytes.data(), addressSize) || !reachesLoopback(bytes.data(), addressSize))
            continue;
        ++(owner == geteuid() ? mine : others);
    }
    return true;
}

}  // namespace

LoopbackListener loopbackListener(quint16 port)
{
    int mine = 0;
    int others = 0;
    const bool v4 = scanTable("/proc/net/tcp", 4, port, mine, others);
    scanTable("/proc/net/tcp6", 16, port, mine, others);
    if (others > 0)
        return LoopbackListener::OtherUser;
    if (mine > 0)
        return LoopbackListener::Mine;
    // Without IPv6 there is no tcp6 table; without the IPv4 one nothing is known.
    return v4 ? LoopbackListener::None : LoopbackListener::Unknown;
}

bool dieWithParent(qint64 parent)
{
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        return true;  // nothing more this OS can do; the child still runs
    // The parent may have died before the call took effect.
    return getppid() == pid_t(parent);
}

struct FileArrivalWatch::Impl {
    std::string fileName;
    int inotifyFd = -1;
    int wakeFd = -1;
    std::set<int> queueWatches;  // watch descriptors where any "*.json" counts

    bool matches(const struct inotify_event* event) const
    {
        // The folder itself changed mode or owner, went or was moved away.
        if (!event->len)
            return event->mask & (IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED);
        if (fileName == event->name)
            return true;
        const size_t length = std::strlen(event->name);
        return queueWatches.count(event->wd) && length > 5 && event->name[0] != '.'
               && std::strcmp(event->name + length - 5, ".json") == 0;
    }

    // True when the events read name the file (or some were lost).
    bool drainEvents()
    {
        alignas(struct inotify_event) char buffer[4096];
        bool matched = false;
        for (;;) {
            const ssize_t n = ::read(inotifyFd, buffer, sizeof buffer);
            if (n <= 0)
                return matched;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
                if (event->mask & IN_Q_OVERFLOW)
                    matched = true;
                else if (matches(event))
                    matched = true;
                at += ssize_t(sizeof(struct inotify_event) + event->len);
            }
        }
    }
};

FileArrivalWatch::FileArrivalWatch(std::string fileName) : impl(std::make_unique<Impl>())
{
    impl->fileName = std::move(fileName);
    impl->inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    impl->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

FileArrivalWatch::~FileArrivalWatch()
{
    if (impl->inotifyFd >= 0)
        ::close(impl->inotifyFd);
    if (impl->wakeFd >= 0)
        ::close(impl->wakeFd);
}

bool FileArrivalWatch::watch(const std::string& directory, bool anyRequest)
{
    if (impl->inotifyFd < 0)
        return false;
    // A replaced directory gets a new watch; the old one ends with its inode.
    // A queue folder's requests arrive by rename only: the writes and closes
    // of temporary files there (the writers', the bridge's) wake nobody.
    const uint32_t arrivals = anyRequest ? IN_MOVED_TO : IN_MOVED_TO | IN_CLOSE_WRITE;
    const int wd = ::inotify_add_watch(impl->inotifyFd, directory.c_str(),
                                       arrivals | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    if (wd < 0)
        return false;
    if (anyRequest)
        impl->queueWatches.insert(wd);
    else
        impl->queueWatches.erase(wd);
    return true;
}

bool FileArrivalWatch::wait(int timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    if (impl->inotifyFd < 0 || impl->wakeFd < 0) {
        std::this_thread::sleep_until(deadline);
        return false;
    }
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        struct pollfd fds[2] = {{impl->inotifyFd, POLLIN, 0}, {impl->wakeFd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, int(left.count()));
        if (ready < 0 && errno != EINTR) {
            std::this_thread::sleep_until(deadline);
            return false;
        }
        if (ready <= 0)
            continue;
        if (fds[1].revents & POLLIN) {
            eventfd_t value;
            (void)::eventfd_read(impl->wakeFd, &value);
            impl->drainEvents();
            return true;
        }
        if ((fds[0].revents & POLLIN) && impl->drainEvents())
            return true;
    }
}

void FileArrivalWatch::wake()
{
    if (impl->wakeFd >= 0)
        (void)::eventfd_write(impl->wakeFd, 1);
}

std::string processStartTime(long pid)
{
    if (pid <= 0)
        return {};
    std::FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
    if (!file)
        return {};
    char buffer[1024];
    const size_t n = std::fread(buffer, 1, sizeof buffer - 1, file);
    std::fclose(file);
    buffer[n] = '\0';
    // The command name in parentheses may itself hold spaces and ')'.
    const char* after = std::strrchr(buffer, ')');
    if (!after)
        return {};
    std::vector<std::string> fields;
    std::string field;
    for (const char* c = after + 1; *c; ++c) {
        if (*c == ' ' || *c == '\n') {
            if (!field.empty())
                fields.push_back(std::move(field));
            field.clear();
        } else {
            field += *c;
        }
    }
    if (!field.empty())
        fields.push_back(field);
    // fields[0] is the state (field 3), so field 22 is fields[19].
    if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X")
        return {};
    return fields[19];
}

}  // namespace sarnet_platform

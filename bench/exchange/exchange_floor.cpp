// The physical floor of one file exchange on this machine, the least any
// bridge could take: write + rename a request, inotify wake, rename-take,
// read, write + rename a reply, inotify wake. Two threads, one folder.
// Prints the median and p99 in microseconds as one JSON line each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// The text is written under a temporary name and then renamed, so a watcher sees one move event
// and the final name never shows a half-written file.
void writeFile(const std::string& tmp, const std::string& path, const std::string& text)
{
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != ssize_t(text.size()) || ::close(fd) != 0
        || ::rename(tmp.c_str(), path.c_str()) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
}

// Waits until a name ending in `suffix` is moved into the watched folder.
void waitFor(int inotifyFd, const std::string& suffix)
{
    // The alignment lets the bytes be read as inotify_event structs. One read may return several
    // events, so the buffer is walked entry by entry.
    alignas(struct inotify_event) char buffer[4096];
    for (;;) {
        struct pollfd fds {
            inotifyFd, POLLIN, 0
        };
        ::poll(&fds, 1, -1);
        const ssize_t n = ::read(inotifyFd, buffer, sizeof buffer);
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
            // The name is padded with NUL bytes; building the string stops at the first one, so
            // the suffix is compared with the real end of the name.
            const std::string name = event->len ? event->name : "";
            if ((event->mask & IN_MOVED_TO) && name.size() >= suffix.size()
                && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                return;
            // len counts the padding too, so this step lands exactly on the next event.
            at += ssize_t(sizeof(struct inotify_event) + event->len);
        }
    }
}

int watchFolder(const std::string& dir)
{
    const int fd = ::inotify_init1(IN_CLOEXEC);
    if (fd < 0 || ::inotify_add_watch(fd, dir.c_str(), IN_MOVED_TO) < 0) {
        std::perror("inotify");
        std::exit(1);
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: exchange_floor DIR [TRIPS]\n");
        return 2;
    }
    const std::string dir = argv[1];
    const int trips = argc > 2 ? std::atoi(argv[2]) : 2000;
    // Both watches exist before the thread starts and the first request is written, so no move is
    // missed. Each has its own queue: one side's reads never take events from the other.
    const int agentWatch = watchFolder(dir);
    const int bridgeWatch = watchFolder(dir);
    std::thread bridge([&] {
        char buffer[4096];
        for (int i = 0; i < trips; ++i) {
            // Earlier .taken and .reply moves are skipped here. The two sides alternate, so
            // nothing is queued behind the matching event when waitFor drops the rest of its
            // buffer.
            waitFor(bridgeWatch, ".json");
            const std::string id = "r" + std::to_string(i);
            const std::string taken = dir + "/" + id + ".taken";
            if (::rename((dir + "/" + id + ".json").c_str(), taken.c_str()) != 0)
                std::exit(1);
            const int fd = ::open(taken.c_str(), O_RDONLY | O_CLOEXEC);
            // The byte count goes back as the result; the request for r0 gives 42.
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            ::close(fd);
            writeFile(dir + "/." + id + ".reply.tmp", dir + "/" + id + ".reply",
                      "{\"id\": \"" + id + "\", \"status\": \"ok\", \"result\": " + std::to_string(n) + "}");
            ::unlink(taken.c_str());
        }
    });
    std::vector<double> micros;
    char buffer[4096];
    for (int i = 0; i < trips; ++i) {
        const std::string id = "r" + std::to_string(i);
        const Clock::time_point start = Clock::now();
        writeFile(dir + "/." + id + ".tmp", dir + "/" + id + ".json",
                  "{\"id\": \"" + id + "\", \"type\": \"ping\", \"params\": {}}");
        waitFor(agentWatch, ".reply");
        const int fd = ::open((dir + "/" + id + ".reply").c_str(), O_RDONLY | O_CLOEXEC);
        (void)::read(fd, buffer, sizeof buffer);
        ::close(fd);
        // The time covers writing the request through reading the reply; deleting the reply falls
        // outside it.
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        ::unlink((dir + "/" + id + ".reply").c_str());
    }
    bridge.join();
    std::sort(micros.begin(), micros.end());
    // With 2000 trips these are sorted entries 1000 and 1980, counted from zero.
    std::printf("{\"median_us\": %.2f, \"p99_us\": %.2f}\n", micros[micros.size() / 2],
                micros[std::min(micros.size() - 1, micros.size() * 99 / 100)]);
    return 0;
}

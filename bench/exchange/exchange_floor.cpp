// The physical floor of one file exchange on this machine, the least any
// bridge could take, measured the standard way: a client writes request.json
// (temporary file + rename), a server thread woken by inotify renames it to
// request.json.taken, reads and unlinks it, writes response.json (temporary
// file + rename); the client, woken by its own inotify, unlinks the reply.
// Two renames, two inotify wakes, a read and an unlink per round trip, one
// folder, the same names every trip. Prints the median and p99 of TRIPS
// round trips in microseconds as one JSON line.
//
// With --queue WRITER the same client, as lean, serves as the bridge's direct
// client instead: DIR is a bridge's queue folder, each ping is written as
// `.ID.tmp` renamed to `ID.json` with WRITER as its writer, and the trip ends
// when `ID.reply` is renamed in; the reply is read and removed. With
// SARNET_TRIPS_FILE set, each trip's id, start and end (monotonic
// nanoseconds) are written there too, one line each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

std::string dir;

void fail(const std::string& what)
{
    std::perror(what.c_str());
    std::exit(1);
}

void put(const char* name, const char* text)
{
    const std::string tmp = dir + "/" + name + ".tmp";
    const std::string path = dir + "/" + name;
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const size_t size = std::strlen(text);
    if (fd < 0 || ::write(fd, text, size) != ssize_t(size) || ::close(fd) != 0
        || ::rename(tmp.c_str(), path.c_str()) != 0)
        fail(path);
}

// Waits until `name` is moved into the watched folder.
void waitFor(int inotifyFd, const char* name)
{
    alignas(struct inotify_event) char buffer[4096];
    for (;;) {
        struct pollfd fds {
            inotifyFd, POLLIN, 0
        };
        ::poll(&fds, 1, -1);
        const ssize_t n = ::read(inotifyFd, buffer, sizeof buffer);
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
            if ((event->mask & IN_MOVED_TO) && event->len && std::strcmp(event->name, name) == 0)
                return;
            at += ssize_t(sizeof(struct inotify_event) + event->len);
        }
    }
}

int watchFolder()
{
    const int fd = ::inotify_init1(IN_CLOEXEC);
    if (fd < 0 || ::inotify_add_watch(fd, dir.c_str(), IN_MOVED_TO) < 0)
        fail("inotify");
    return fd;
}

void printTrips(std::vector<double>& micros)
{
    std::sort(micros.begin(), micros.end());
    std::printf("{\"median_us\": %.2f, \"p99_us\": %.2f}\n", micros[micros.size() / 2],
                micros[std::min(micros.size() - 1, micros.size() * 99 / 100)]);
}

int queueTrips(int trips, const std::string& writer)
{
    const int watch = watchFolder();
    std::vector<double> micros;
    micros.reserve(size_t(trips));
    std::vector<std::pair<Clock::time_point, Clock::time_point>> moments;
    moments.reserve(size_t(trips));
    char buffer[4096];
    for (int i = 0; i < trips; ++i) {
        const std::string id = "bench-" + std::to_string(i);
        const std::string text = "{\"id\": \"" + id + "\", \"type\": \"ping\", \"params\": {}, \"writer\": " + writer + "}";
        const std::string reply = dir + "/" + id + ".reply";
        const Clock::time_point start = Clock::now();
        const std::string tmp = dir + "/." + id + ".tmp";
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, text.data(), text.size()) != ssize_t(text.size()) || ::close(fd) != 0
            || ::rename(tmp.c_str(), (dir + "/" + id + ".json").c_str()) != 0)
            fail(tmp);
        waitFor(watch, (id + ".reply").c_str());
        const int in = ::open(reply.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0 || ::read(in, buffer, sizeof buffer) <= 0)
            fail(reply);
        ::close(in);
        const Clock::time_point end = Clock::now();
        micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        moments.emplace_back(start, end);
        ::unlink(reply.c_str());
    }
    if (const char* tripsFile = std::getenv("SARNET_TRIPS_FILE")) {
        if (std::FILE* out = std::fopen(tripsFile, "w")) {
            for (size_t i = 0; i < moments.size(); ++i) {
                std::fprintf(out, "bench-%zu %lld %lld\n", i,
                             static_cast<long long>(std::chrono::nanoseconds(moments[i].first.time_since_epoch()).count()),
                             static_cast<long long>(std::chrono::nanoseconds(moments[i].second.time_since_epoch()).count()));
            }
            std::fclose(out);
        }
    }
    printTrips(micros);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: exchange_floor DIR [TRIPS [--queue WRITER]]\n");
        return 2;
    }
    dir = argv[1];
    const int trips = argc > 2 ? std::atoi(argv[2]) : 5000;
    if (argc > 4 && std::strcmp(argv[3], "--queue") == 0)
        return queueTrips(trips, argv[4]);
    const int clientWatch = watchFolder();
    std::thread server([trips] {
        const int serverWatch = watchFolder();
        const std::string request = dir + "/request.json";
        const std::string taken = dir + "/request.json.taken";
        char buffer[256];
        for (int i = 0; i < trips; ++i) {
            waitFor(serverWatch, "request.json");
            if (::rename(request.c_str(), taken.c_str()) != 0)
                fail(request);
            const int fd = ::open(taken.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::read(fd, buffer, sizeof buffer) < 0)
                fail(taken);
            ::close(fd);
            ::unlink(taken.c_str());
            put("response.json", "{\"id\":1,\"status\":\"ok\"}");
        }
    });
    // The server's watch is in place before the first request.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string response = dir + "/response.json";
    std::vector<double> micros;
    micros.reserve(size_t(trips));
    for (int i = 0; i < trips; ++i) {
        const Clock::time_point start = Clock::now();
        put("request.json", "{\"id\":1,\"type\":\"ping\"}");
        waitFor(clientWatch, "response.json");
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        ::unlink(response.c_str());
    }
    server.join();
    printTrips(micros);
    return 0;
}

// Where a queued request's time goes inside the bridge, for the exchange
// benchmark; nothing is kept or written unless SARNET_BRIDGE_TRACE names a file.
#include "bridge_internal.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace sarnet_bridge {

namespace {

const char* tracePath()
{
    static const char* const path = [] {
        const char* named = std::getenv("SARNET_BRIDGE_TRACE");
        return named && *named ? named : nullptr;
    }();
    return path;
}

}  // namespace

long long traceClock()
{
    if (!tracePath())
        return 0;
    struct timespec now {
    };
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// Main thread only. Opened once, for this user alone, never through a link.
void traceQueuedRun(const std::string& id, const TraceStamps& stamps)
{
    static const int fd = tracePath() ? ::open(tracePath(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)
                                      : -1;
    if (fd < 0)
        return;
    char line[400];
    const int n = std::snprintf(line, sizeof line, "%s %lld %lld %lld %lld %lld %lld\n", id.c_str(), stamps[0],
                                stamps[1], stamps[2], stamps[3], stamps[4], stamps[5]);
    if (n > 0 && size_t(n) < sizeof line)
        (void)!::write(fd, line, size_t(n));
}

}  // namespace sarnet_bridge

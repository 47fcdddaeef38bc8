// The agents' request queues (docs/architecture.md, "Exchange rules"): one
// folder, one file per request, taken by rename, always answered. The unit
// knows files and the exchange's rules only; what it needs of the rest of
// the bridge comes in as two calls, the log and the run of a taken request,
// so a driver program serves a folder with the very same code
// (tests/system/handlers/queue_driver.cpp).
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <time.h>

#include <sys/types.h>

namespace sarnet_bridge {

// The exchange's numbers and words, the one copy being common/exchange.json
// (embedded at build time; exchange_facts.cpp).
struct ExchangeFacts {
    std::chrono::milliseconds modalWatchWait{};  // the worker waits this long for the watch
    std::chrono::milliseconds sweepEvery{};
    std::chrono::milliseconds leftoverAge{};  // then replies and leftovers are swept
    off_t requestLimit = 0;                   // a larger request file is refused unread
    std::map<std::string, std::string> words;
};
const ExchangeFacts& exchangeFacts();
// The words of `name` with each {key} filled in.
std::string exchangeWords(const std::string& name,
                          std::initializer_list<std::pair<const char*, std::string>> fill = {});

inline const char* const kRequestTooLarge = "request is larger than 64 MiB";

// Letters, digits, '-' and '_', 1 to 128 of them: safe in a file name and in a reply.
bool isRequestId(const std::string& id);

// Text made safe inside a JSON string of the bridge's own replies.
std::string escapeReply(const std::string& text);
// {"id": ID, "status": "error", "message": MESSAGE}
std::string errorReply(const std::string& id, const std::string& message);

// `content` at `path`, whole or not at all, through a temporary file
// `path + tmpSuffix` created afresh for this user alone. On failure `failed`
// says why and nothing is left behind.
bool writeFileAtomic(const std::string& content, const std::string& path, const std::string& tmpSuffix,
                     std::string& failed);

// A request's writer as the request names it: its pid and start time (none
// when the request gave null).
struct WriterId {
    long long pid = 0;
    std::optional<std::string> start;
};

// Whether that process still runs (the start time compared where given).
bool writerRuns(const WriterId& writer);

// One queue folder (queue/ or modal-v1/queue/): each agent request its own
// file ID.json, taken by renaming it to ID.taken, answered as ID.reply.
class RequestQueue
{
public:
    // One line for bridge.log.
    using Log = std::function<void(const std::string&)>;
    // Runs a taken request (its id and text) and gives its reply; nothing
    // when it left none.
    using Run = std::function<std::optional<std::string>(const std::string& id, const std::string& text)>;

    RequestQueue(std::string directory, Log log);

    const std::string& directory() const { return dir; }

    // Lists the folder: a request first seen now goes to the end, in
    // change-time order; one that is gone is forgotten. One thread lists.
    void list();
    // The id of the oldest request waiting; empty when none waits.
    std::string head() const;
    bool waiting() const { return !byArrival.empty(); }
    std::size_t waitingCount() const { return byArrival.size(); }

    enum class Taken {
        Run,       // `text` is the request: run it, then answer()
        Gone,      // withdrawn by its writer before the take
        Answered,  // refused without running (no writer, too large) and answered
        NotRun     // taken but not run (its writer is gone; not a plain file): no reply
    };
    // Any thread, the one that runs the request; touches only files. Takes
    // ID.json by renaming it to ID.taken, reads it and looks up its writer.
    Taken take(const std::string& id, std::string& text) const;
    // Writes ID.reply whole, else a small error reply, else renames ID.taken
    // to ID.unanswered; ID.taken is gone afterwards. When not even that can
    // be done (a read-only spell) it is kept for retryAnswers().
    void answer(const std::string& id, const std::string& reply) const;
    // Each cycle of the listing thread: answers that could not be written at
    // all are tried again, so no writer waits on a request that has finished.
    void retryAnswers();
    // Whether an answer waits for retryAnswers().
    bool answersUnwritten() const;
    // take(), then `run` and answer() when it may run; true when it ran. A
    // writer gone by the end of the run is left no reply.
    bool serve(const std::string& id, const Run& run) const;
    // The end of a run of a taken request: its reply (or that it left none),
    // unless its writer has gone meanwhile.
    void finishRun(const std::string& id, const std::string& text, const std::optional<std::string>& reply) const;
    // The ids waiting, oldest first.
    std::vector<std::string> waitingIds() const;
    // Any thread: the writer of the request serve() is running now, if any
    // (for what the host keeps changed on a writer's behalf).
    std::optional<WriterId> runningWriter() const;

    // The ids of the requests queued at or before `when` (their change time).
    std::vector<std::string> queuedBefore(const struct timespec& when) const;

    // At start: ID.taken left by an earlier process is never answered by
    // anyone; its writer, when it still runs, is told so by an error reply,
    // and one that is gone has it removed.
    void adoptLeftovers() const;
    // Each cycle of the listing thread (acts about once a minute): replies
    // and leftovers nobody read for 5 minutes are removed.
    void sweep();

private:
    std::string path(const std::string& id, const char* suffix) const;
    bool placeReply(const std::string& id, const std::string& reply, std::string& failed) const;
    bool finish(const std::string& id, const std::string& reply) const;

    std::string dir;
    Log log;
    std::map<std::string, unsigned long long> arrival;    // id -> place
    std::map<unsigned long long, std::string> byArrival;  // place -> id
    unsigned long long nextPlace = 0;
    std::chrono::steady_clock::time_point nextSweep{};
    mutable std::mutex runningLock;
    mutable std::optional<WriterId> running;
    // Answers not even marked, by id (any thread adds, the listing thread retries).
    mutable std::mutex unfinishedLock;
    mutable std::map<std::string, std::string> unfinished;
};

}  // namespace sarnet_bridge

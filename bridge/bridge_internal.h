// The command bridge's units, shared through this one private header; never
// installed. Agent processes drop request files into the communication
// directory; a worker thread picks them up and has the agent's handler module
// run them on the host's main thread, under the host's own interpreter. A
// timer on the main thread answers the two native modal commands and
// dismisses a fixed set of dialogs that would otherwise keep the host from
// serving requests.
//
// Units: log.cpp (the bridge's log), directory.cpp (when a communication
// directory may be served), request_file.cpp (request and reply files),
// request_queue.h/.cpp (the agents' request queues, a unit of its own),
// python.cpp with snippet.py (the main-thread Python run), trace.cpp (where a
// queued run's time goes, for the benchmark), dialog_text.cpp
// (buttons and texts of dialogs), modal_watch.cpp (the watch and the native
// modal commands), automatic_rules.cpp (the dialogs the watch answers by
// itself), automatic_answers.cpp (their record for the agent side), worker.cpp (the worker and its states), bridge.cpp
// (start-up and the host's entry points).
//
// Threads: the five exports, the queued snippet and the modal watch run on the
// host's main thread; the worker and handleModalRequest on the worker thread.
// What each may touch is in bridge_threads.h: the only locks are the modal
// channel's two, never held together, a queue's own, and log.cpp's, held
// only around one write and taken under none.
//
// CPython is not linked: the host's interpreter is resolved at run time, so the
// library loads into a host whose Python is not (yet) initialised.
#pragma once

#include "communication_directory.h"
#include "log_escaping.h"
#include "platform.h"
#include "bridge_threads.h"
#include "request_queue.h"
#include "sarnet_bridge_export.h"

#include <QPointer>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

class QAbstractButton;
class QWidget;

namespace sarnet_bridge {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The exchange's timing. Agent-side writers and their time-outs are built on
// these values (bridge/README.md): they are part of the
// file protocol, not tuning knobs.
constexpr milliseconds kIdlePoll{100};             // a cycle while no request waits
constexpr milliseconds kWaitingPoll{80};           // a cycle while one waits for the main thread
constexpr milliseconds kMainBlockedAfter{2000};    // then the watch may dismiss prompts
constexpr milliseconds kBlockedReplyAfter{12000};  // then the worker answers by itself
constexpr int kModalWatchIntervalMs = 500;         // the watch's tick

// The bench builds a polling-only copy, to measure beside this one.
#ifdef SARNET_BRIDGE_POLLING_ONLY
constexpr bool kNotified = false;
#else
constexpr bool kNotified = true;
#endif

// bridge.log past this size becomes bridge.log.1, replacing the one before.
constexpr off_t kLogLimit = off_t(1) << 20;

using sarnet_comm::communicationDirectory;

// The automatic answers automatic_answers.json keeps, oldest first.
constexpr size_t kAutomaticAnswersKept = 20;
constexpr int kAutomaticAnswerTextLimit = 300;           // characters of each text
constexpr size_t kAutomaticAnswersFileLimit = 64 << 10;  // what readers accept

// The communication directory's paths, fixed at load.
struct BridgeState {
    BridgeState()
        : commDir(communicationDirectory()),
          requestPath(communicationDirectory() + "/request.json"),
          responsePath(communicationDirectory() + "/response.json"),
          modalDir(communicationDirectory() + "/modal-v1"),
          logPath(communicationDirectory() + "/bridge.log"),
          answersPath(communicationDirectory() + "/automatic_answers.json")
    {
    }

    const std::string commDir;
    const std::string requestPath;
    const std::string responsePath;
    const std::string modalDir;
    const std::string logPath;
    const std::string answersPath;
};

extern const BridgeState state;
extern WorkerLink workerLink;

// ---- log.cpp -------------------------------------------------------------------

// Control bytes from a request never reach the log raw (common/).
using sarnet_log::escapeForLog;
// Creates `path` for this user alone; missing parents get the usual mode.
void makePrivateDirectory(const std::string& path);
// Opened for appending only if it is a plain file of this user with one name.
int openPrivateAppend(const std::string& path);
// Past kLogLimit the log file open at `fd` moves to `path`.1 (one previous
// file kept) and a fresh one is opened; gives the descriptor to write to, or
// -1 (then `fd` is closed).
int keepLogBounded(int fd, const std::string& path);
// Any thread: one stamped line in bridge.log.
void log(const std::string& message);

// ---- directory.cpp -------------------------------------------------------------

enum class DirectoryState {
    Usable,
    Missing,
    Refused
};

// Why a communication directory must not be served (in `problem`): Usable
// when it is a real directory of this user that nobody else may write to.
DirectoryState checkDirectory(const std::string& path, struct stat& st, std::string& problem);
// A folder or link above `directory` that another user could swap; empty
// when none. `missingIsFine`: only the folders that exist so far are looked at.
std::string unsafeAncestor(const std::string& directory, bool missingIsFine = false);
// An entry of `directory` another user left there; empty when none.
std::string foreignEntry(const std::string& directory);

// ---- request_file.cpp ----------------------------------------------------------

// Textual lookup of a string value; the worker never parses the request.
std::string extractJsonString(const std::string& text, const std::string& key);
std::string requestType(const std::string& text);
bool writeResponseAtomic(const std::string& content, const std::string& path);

// A request file as the worker read it. The descriptor stays open while the
// object lives, so the file system cannot hand the inode number to the next
// request file and make it look like this one.
class RequestFile
{
public:
    enum Opened {
        Read,
        Missing,
        NotRegular,
        TooLarge,
        Unreadable,
        NotOurs
    };

    RequestFile() = default;
    RequestFile(const RequestFile&) = delete;
    RequestFile& operator=(const RequestFile&) = delete;
    RequestFile& operator=(RequestFile&& other) noexcept;
    ~RequestFile() { release(); }

    void release();
    // Never through a link, never blocking on a FIFO or a device, never more
    // than the request limit (a too large file gives only its first 64 KiB,
    // where its id is).
    Opened open(const std::string& path);
    bool isOpen() const { return fd >= 0; }
    bool sameFile(const RequestFile& other) const
    {
        return isOpen() && other.isOpen() && inode == other.inode && device == other.device;
    }

    int fd = -1;
    ino_t inode = 0;
    dev_t device = 0;
    std::string text;

private:
    bool readUpTo(off_t limit);
};

enum class Take {
    Taken,
    Gone,
    Refused
};

// Whoever moves request.json away first has taken it, and only the taker runs it.
Take takeRequest(const RequestFile& file, const std::string& path, std::string& error);
std::string blockedMessage(const std::string& dialog);

// ---- python.cpp ----------------------------------------------------------------

// A JSON string value is also a Python literal with the same value.
std::string pythonString(const std::string& s);
// The program the main thread runs for each request: snippet.py, compiled
// once per interpreter, then its serve() called with these paths.
std::string buildSnippet(const std::string& handler, const std::string& logFile,
                         const std::string& request, const std::string& response);
// snippet.py's text, embedded at build time.
const char* snippetSource();
// Names this snippet.py in the interpreter's main module (`_sarnet_defined`):
// a run whose main module holds these definitions already skips them.
std::string snippetTag();
// Where the handler module lies for a library file at `libraryFile`.
std::string handlerPathFrom(const std::string& libraryFile);
std::string handlerPath();
// The run of one queued request: the snippet, then its handler's reply left
// in the main-module global _sarnet_reply.
std::string buildQueuedRun(const std::string& handler, const std::string& logFile, const std::string& taken,
                           const std::string& id);
// The queued run given the request's text as read at the take (up to
// kRequestTextPassed bytes of UTF-8), so the snippet does not read the file
// again; otherwise the run as it was.
constexpr size_t kRequestTextPassed = 64 << 10;
std::string withRequestText(const std::string& queuedRun, const std::string& text);
unsigned long long untakenBySnippet();
// Main thread: runs `code` under the interpreter lock. With `queued`, the
// queue's request of that id is taken first (only once the interpreter can
// run it) and answered afterwards.
// `stamps`: the worker's two moments of a traced run (traceClock()).
void runQueuedSnippet(const std::string& code, bool clearInFlight, const std::string& queued = {},
                      const std::array<long long, 2>& stamps = {});
// Worker thread; returns at once. `cycleStarted`: when the cycle that queues it began (traceClock()).
void runOnMain(const char* code, bool clearInFlight, const std::string& queued = {}, long long cycleStarted = 0);

// ---- trace.cpp -----------------------------------------------------------------

// A queued request's moments inside the bridge (monotonic nanoseconds): the
// worker's cycle that queued it, its queuing, the main thread's start, the
// take done, the Python run done, the reply renamed in.
using TraceStamps = std::array<long long, 6>;
// Now, when SARNET_BRIDGE_TRACE names a file; else 0 (nothing is traced).
long long traceClock();
// Main thread: appends "ID" and the six moments as one line to that file.
void traceQueuedRun(const std::string& id, const TraceStamps& stamps);

// ---- dialog_text.cpp -----------------------------------------------------------

std::string lowered(std::string s);
// A button's text as shown, without mnemonic ampersands and outer spaces.
std::string strippedButtonText(const QAbstractButton* button);
std::vector<std::string> buttonTexts(const QWidget* dialog);
bool hasButton(const QWidget* dialog, const std::string& label);

enum class ClickResult {
    Clicked,
    Disabled,
    NoMatch
};

QAbstractButton* findClickable(QWidget* dialog, const std::vector<std::string>& labels,
                               ClickResult& result);
ClickResult clickButtonByText(QWidget* dialog, const std::vector<std::string>& labels);
bool looksLikeInfoOnly(const QWidget* dialog);
std::string dialogText(const QWidget* dialog);
std::string infoText(const QWidget* dialog);
std::string jsonStringArray(const std::vector<std::string>& list);
std::string blockingDescription(const QWidget* dialog);

// ---- modal_watch.cpp -----------------------------------------------------------

extern const std::string kTimeoutFragment;
extern const char* const kMismatchFragment;

// The watch, under the modal channel's lock.
std::string answerModalCommand(const ModalCommand& command, QWidget* dialog, QPointer<QAbstractButton>& toClick);
// Worker thread: has the watch answer a modal command (at most 3 s); the
// reply's fragment after its id.
std::string runModalCommand(const std::string& text);
// Worker thread: takes the request, has the watch answer it, writes the reply.
Take handleModalRequest(const RequestFile& file, const std::string& requestFile,
                        const std::string& responseFile);
// Main thread, every 0.5 s, also inside modal dialogs' own event loops.
void modalWatchTick();

// ---- automatic_rules.cpp -------------------------------------------------------

extern const char* const kMeshingMessage;

// Main thread: answers `dialog` when one of the fixed rules applies.
void applyAutomaticRules(const MainThread& main, QWidget* dialog);

// ---- automatic_answers.cpp -----------------------------------------------------

// The dialog's text an answer names: a message box's text, else its labels
// and visible text browsers.
std::string answeredText(const QWidget* dialog);
// Main thread: keeps the answer among the last ones and replaces
// automatic_answers.json with them (0600, through a temporary file).
void recordAutomaticAnswer(const MainThread& main, const std::string& rule, const std::string& dialog, const std::string& text,
                           const std::string& answer);
std::string automaticAnswersJson(long long pid, const std::deque<AutomaticAnswer>& answers);

// ---- worker.cpp ----------------------------------------------------------------

// Identity of a file system object, to log things about it once.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool known = false;
    static FileId of(const struct stat& st) { return {st.st_dev, st.st_ino, true}; }
    bool operator==(const FileId& o) const
    {
        return known == o.known && device == o.device && inode == o.inode;
    }
    bool operator!=(const FileId& o) const { return !(*this == o); }
};

Take refuseTooLarge(const RequestFile& file, const std::string& requestFile,
                    const std::string& responseFile);
Take replyBlocked(const RequestFile& held);

// Where the worker stands with request.json.
enum class RequestState {
    Idle,         // nothing held: no request, or the last one was served
    Queued,       // held and queued for the main thread's snippet
    MainBlocked,  // queued for over 2 s: the watch may dismiss prompts
    Untakable     // held but cannot be taken: left alone until replaced
};

// The worker's state between cycles. One cycle serves the modal side
// channel and the modal queue, then request.json and the queue (taking
// turns), and says how long to wait for the next one; an arrival of a
// request file ends that wait early.
class Worker
{
public:
    Worker();
    // `woken`: a request file arrived (or the main thread ended the wait)
    // since the last cycle; without that the queues are listed once a second.
    milliseconds cycle(bool woken = true);
    RequestState requestState() const { return current; }
    // At start: what an earlier process took and never answered is marked so.
    void adoptLeftovers();

    sarnet_platform::FileArrivalWatch arrivals{"request.json"};

private:
    // The one place the worker's state changes.
    void enter(RequestState next);
    // The state after a request the worker answered itself.
    milliseconds settle(Take take);
    bool directoriesUsable();
    void watchIfReplaced(const std::string& path, const FileId& now, FileId& watched, bool queue);
    void serveModalChannel();
    bool serveModalQueue();
    void ignore(const std::string& path, FileId& ignored, RequestFile::Opened why);
    milliseconds serveRequest();
    bool serveQueue();

    const std::string modalRequest;
    const std::string modalResponse;
    const std::string handler;  // the handler module's path, fixed at start
    const std::string snippet;  // fixed once built

    RequestState current = RequestState::Idle;
    RequestFile held;          // the request.json being waited on (not Idle)
    RequestFile modalRefused;  // a modal-v1 request that could not be taken
    Clock::time_point firstSeen{};
    FileId ignored;       // a request.json that is not a regular file, logged
    FileId modalIgnored;  // the same for modal-v1/request.json
    std::string refusal;  // why the directory is not served, as last logged
    void refuseWrittenWhileRefused(const std::string& why);
    // The directory, modal-v1 and the two queue folders: as watched, and as
    // last listed without another user's entry.
    std::array<FileId, 4> watched{};
    std::array<FileId, 4> vetted{};
    RequestQueue mainQueue;
    RequestQueue modalQueue;
    // A queued request's reply is read back from the interpreter.
    const bool queueServed;
    bool queueServedLast = false;      // request.json and the queue take turns
    Clock::time_point queuesListed{};  // when the queue folders were last listed
    bool queuesWatched = false;        // both queue folders' watches are in place
    bool allWatched = false;           // and those of the directory and modal-v1
    long long cycleStarted = 0;        // traceClock() at the cycle's start
};

[[noreturn]] void workerLoop();

// ---- bridge.cpp ----------------------------------------------------------------

// Set on the application object by the copy of the bridge that serves.
extern const char* const kServingProperty;

void pinSelf();
void startBridge();

}  // namespace sarnet_bridge

// The host's plug-in loader calls these on its main thread (bridge.cpp).
extern "C" {
SARNET_BRIDGE_EXPORT const char* GetActionName();
SARNET_BRIDGE_EXPORT const char* GetObjectNameTreeToAddAction();
SARNET_BRIDGE_EXPORT int GetPositionIndexToAddAction();
SARNET_BRIDGE_EXPORT void DoFunction();
SARNET_BRIDGE_EXPORT void DoFunctionStartUp();
}

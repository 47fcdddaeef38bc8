// libdrapix_mcp_bridge: the command bridge plug-in.
//
// Agent processes drop request files into the communication directory; a
// worker thread picks them up and has the agent's handler module run them on
// the host's main thread, under the host's own interpreter. A timer on the
// main thread answers the two native modal commands and dismisses a fixed set
// of dialogs that would otherwise keep the host from serving requests.
//
// Threads: the five exports, the queued snippet and the modal watch run on the
// host's main thread; workerLoop and handleModalRequest on the worker thread.
// The only locks are modalLock and blockingDialogLock, never held together.
//
// CPython is not linked: the host's interpreter is resolved at run time, so the
// library loads into a host whose Python is not (yet) initialised.

#include "communication_directory.h"
#include "platform.h"
#include "preserve_chat_focus.h"
#include "sarnet_bridge_export.h"
#include "sarnet_window.h"

#include <QAbstractButton>
#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QTextBrowser>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The exchange's timing. Agent-side writers and their time-outs are built on
// these values (docs/architecture.md, command bridge): they are part of the
// file protocol, not tuning knobs.
constexpr milliseconds kIdlePoll{100};             // a cycle while no request waits
constexpr milliseconds kWaitingPoll{80};           // a cycle while one waits for the main thread
constexpr milliseconds kMainBlockedAfter{2000};    // then the watch may dismiss prompts
constexpr milliseconds kBlockedReplyAfter{12000};  // then the worker answers by itself
constexpr int kModalWaitSteps = 60;                // the worker waits for the watch
constexpr milliseconds kModalWaitStep{50};         // ... 60 x 50 ms, at most 3 s
constexpr int kModalWatchIntervalMs = 500;         // the watch's tick

// The bench builds a polling-only copy, to measure beside this one.
#ifdef SARNET_BRIDGE_POLLING_ONLY
constexpr bool kNotified = false;
#else
constexpr bool kNotified = true;
#endif

// A request file larger than this is refused unread.
constexpr off_t kRequestLimit = off_t(64) << 20;
const char* const kRequestTooLarge = "request is larger than 64 MiB";

using PyIsInitializedFn = int (*)();
using PyInitializeFn = void (*)();
using PyGILStateEnsureFn = int (*)();  // PyGILState_STATE is an int-sized enum
using PyGILStateReleaseFn = void (*)(int);
// The header makes PyRun_SimpleString a macro, but the library still exports
// the function itself for binary compatibility; that export is what we bind.
using PyRunSimpleStringFn = int (*)(const char*);
// Optional: read back what the snippet did with the request (main-module global).
using PyImportAddModuleFn = void* (*)(const char*);
using PyModuleGetDictFn = void* (*)(void*);
using PyDictGetItemStringFn = void* (*)(void*, const char*);
using PyLongAsUnsignedLongLongFn = unsigned long long (*)(void*);
using PyErrClearFn = void (*)();

using sarnet_comm::communicationDirectory;

// Process-wide state of this copy of the library; never freed.
struct BridgeState {
    BridgeState()
        : commDir(communicationDirectory()),
          requestPath(communicationDirectory() + "/request.json"),
          responsePath(communicationDirectory() + "/response.json"),
          modalDir(communicationDirectory() + "/modal-v1"),
          logPath(communicationDirectory() + "/bridge.log")
    {
    }

    std::atomic<bool> started{false};
    const std::string commDir;
    const std::string requestPath;
    const std::string responsePath;
    const std::string modalDir;
    const std::string logPath;

    // Written by startBridge and read by the snippet, both on the main thread.
    PyIsInitializedFn pyIsInitialized = nullptr;
    PyInitializeFn pyInitialize = nullptr;
    PyGILStateEnsureFn pyGILStateEnsure = nullptr;
    PyGILStateReleaseFn pyGILStateRelease = nullptr;
    PyRunSimpleStringFn pyRunSimpleString = nullptr;
    PyImportAddModuleFn pyImportAddModule = nullptr;
    PyModuleGetDictFn pyModuleGetDict = nullptr;
    PyDictGetItemStringFn pyDictGetItemString = nullptr;
    PyLongAsUnsignedLongLongFn pyLongAsUnsignedLongLong = nullptr;
    PyErrClearFn pyErrClear = nullptr;

    bool pythonRunning = false;  // main thread only
    std::atomic<bool> mainBlocked{false};
    std::atomic<bool> snippetInFlight{false};
    std::atomic<bool> modalAnswered{false};
    // Inode of a request.json the last snippet run could not take (0: none);
    // stored before snippetInFlight is cleared, so the worker sees it.
    std::atomic<unsigned long long> untakenInode{0};
    // The inode the last queued snippet was queued for.
    std::atomic<unsigned long long> dispatchedInode{0};
    // The worker's wait; the main thread ends it when a snippet took its request.
    std::atomic<sarnet_platform::FileArrivalWatch*> arrivals{nullptr};

    std::mutex blockingDialogLock;
    std::string blockingDialogText;

    std::mutex modalLock;
    std::condition_variable modalAnsweredSignal;  // with modalLock
    std::string modalOp;
    std::string modalButton;
    qint64 modalWindowId = 0;
    std::string modalReply;

    // Main thread only; the widget is an identity, never dereferenced.
    Clock::time_point lastAutoActionTime{};
    const void* lastAutoActionWidget = nullptr;
};

BridgeState state;

// Control bytes from a request never reach the log raw: a line feed in a
// "type" must not start a line of its own.
std::string escapeForLog(const std::string& text)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte >= 32 && byte != 127) {
            out += ch;
        } else if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\t') {
            out += "\\t";
        } else {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 15];
        }
    }
    return out;
}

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

// Why a communication directory must not be served; empty when it is a real
// directory of this user that nobody else may write to.
enum class DirectoryState {
    Usable,
    Missing,
    Refused
};

DirectoryState checkDirectory(const std::string& path, struct stat& st, std::string& problem)
{
    problem.clear();
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? DirectoryState::Missing : DirectoryState::Refused;
    if (!S_ISDIR(st.st_mode)) {
        problem = path + " is not a directory (a link or a file); remove it";
    } else if (st.st_uid != ::geteuid()) {
        problem = path + " is owned by uid " + std::to_string(st.st_uid) + ", not by this user (uid "
                  + std::to_string(::geteuid()) + "); remove it";
    } else if (st.st_mode & 022) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        problem = path + " is writable by group or others (mode " + mode + "); chmod 700 it or remove it";
    }
    return problem.empty() ? DirectoryState::Usable : DirectoryState::Refused;
}

// Who owns a folder above the directory can swap the directory for a link
// to one of its own between our check and our opens, and have its requests
// run. So every folder or link on the way to it, as given and as resolved,
// must be root's or this user's, and a folder others may write to must be
// sticky (they cannot rename what is not theirs). Empty when so.
std::string unsafeAncestor(const std::string& directory)
{
    std::error_code error;
    const std::filesystem::path given = std::filesystem::absolute(directory, error);
    if (error)
        return directory + " cannot be examined: " + error.message();
    auto checkPrefixes = [&directory](const std::filesystem::path& folder) -> std::string {
        std::filesystem::path prefix;
        for (const std::filesystem::path& part : folder) {
            if (part.empty() || part == ".")
                continue;
            prefix /= part;
            struct stat st;
            if (::lstat(prefix.c_str(), &st) != 0)
                return directory + " cannot be examined: " + prefix.string() + ": " + std::strerror(errno);
            const std::string inside = directory + " is inside " + prefix.string() + ", which ";
            if (st.st_uid != 0 && st.st_uid != ::geteuid())
                return inside + "is owned by uid " + std::to_string(st.st_uid)
                       + " (neither root nor this user, uid " + std::to_string(::geteuid())
                       + "), who could put another directory in its place; use a directory of your own";
            if (S_ISDIR(st.st_mode) && (st.st_mode & 022) && !(st.st_mode & S_ISVTX)) {
                char mode[8];
                std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
                return inside + "is writable by group or others (mode " + mode
                       + "), so another user could put another directory in its place; chmod go-w it "
                         "or use another directory";
            }
        }
        return {};
    };
    const std::filesystem::path parent = given.parent_path();
    std::string problem = checkPrefixes(parent);
    if (problem.empty()) {
        const std::filesystem::path resolved = std::filesystem::canonical(parent, error);
        problem = error ? directory + " cannot be examined: " + error.message() : checkPrefixes(resolved);
    }
    return problem;
}

// What another user left in a directory while it was open to others (a
// directory at a private name, a planted request) outlives a chmod 700 and
// must not be served around; empty when every entry is this user's.
std::string foreignEntry(const std::string& directory)
{
    DIR* listing = ::opendir(directory.c_str());
    if (!listing)
        return directory + " cannot be listed: " + std::strerror(errno);
    std::string problem;
    while (const struct dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st;
        if (::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid != ::geteuid()) {
            problem = directory + " holds " + name + ", which belongs to uid " + std::to_string(st.st_uid)
                      + ", not to this user (uid " + std::to_string(::geteuid()) + "); remove it";
            break;
        }
    }
    ::closedir(listing);
    return problem;
}

// Where the handler module lies for a library file at `libraryFile`: beside the
// plug-in folder, which is one level up for the copy inside sarnet_chat/.
std::string handlerPathFrom(const std::string& libraryFile)
{
    QString dir = QFileInfo(QString::fromStdString(libraryFile)).absolutePath();
    const QFileInfo dirInfo(dir);
    if (dirInfo.fileName() == QLatin1String("sarnet_chat"))
        dir = dirInfo.absolutePath();
    if (!dir.endsWith(QLatin1Char('/')))
        dir += QLatin1Char('/');
    return (dir + QLatin1String("sarnet_bridge/plugin/drapix_handlers.py")).toStdString();
}

std::string handlerPath()
{
    const char* configured = std::getenv("DRAPIX_MCP_HANDLER_PATH");
    if (configured && *configured)
        return configured;
    Dl_info info{};
    const char* file = "";
    if (dladdr(reinterpret_cast<void*>(&handlerPath), &info) && info.dli_fname)
        file = info.dli_fname;
    return handlerPathFrom(file);
}

// One extra loader reference keeps this image mapped for the detached worker
// and the timer, even if whoever loaded it closes its handle.
void pinSelf()
{
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&pinSelf), &info) || !info.dli_fname || !*info.dli_fname)
        return;
    const std::string path = info.dli_fname;
    void* handle = dlopen(path.c_str(), RTLD_LAZY);
    log("pinSelf: " + path + (handle ? " ok" : " FAILED"));
}

// ---- Request and response files -------------------------------------------

// Reply escaping for the bridge's own JSON replies.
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

// The reply appears whole or not at all. The temporary file is created afresh
// for this user alone: whatever lies at its name (a planted link) is removed,
// never written through.
bool writeResponseAtomic(const std::string& content, const std::string& path)
{
    const std::string tmp = path + ".worker.tmp";
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(tmp.c_str(), flags, 0600);
    if (fd < 0 && errno == EEXIST && ::unlink(tmp.c_str()) == 0)
        fd = ::open(tmp.c_str(), flags, 0600);
    std::string failed;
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
    if (failed.empty())
        return true;
    log("writeResponseAtomic: " + path + " not written (" + failed + "); no response");
    return false;
}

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
    RequestFile& operator=(RequestFile&& other) noexcept
    {
        std::swap(fd, other.fd);
        std::swap(inode, other.inode);
        std::swap(device, other.device);
        text.swap(other.text);
        return *this;
    }
    ~RequestFile() { release(); }

    void release()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        inode = 0;
        device = 0;
        text.clear();
    }
    // Never through a link, never blocking on a FIFO or a device, never more
    // than the request limit (a too large file gives only its first 64 KiB,
    // where its id is).
    Opened open(const std::string& path)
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
        const bool tooLarge = st.st_size > kRequestLimit;
        const off_t wanted = tooLarge ? off_t(64) << 10 : kRequestLimit + 1;
        if (!readUpTo(wanted))
            return Unreadable;
        if (tooLarge || off_t(text.size()) > kRequestLimit) {
            text.resize(std::min(text.size(), size_t(64) << 10));
            return TooLarge;
        }
        return Read;
    }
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
    bool readUpTo(off_t limit)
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
};

enum class Take {
    Taken,
    Gone,
    Refused
};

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

std::string blockedReply(const std::string& id, const std::string& message)
{
    return "{\"id\": \"" + escapeReply(id) + "\", \"status\": \"error\", \"message\": \""
           + escapeReply(message) + "\"}";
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

// ---- Main-thread Python dispatch -------------------------------------------

// A JSON string value is also a Python literal with the same value.
std::string pythonString(const std::string& s)
{
    QJsonArray array;
    array.append(QString::fromUtf8(s.data(), qsizetype(s.size())));
    const QByteArray json = QJsonDocument(array).toJson(QJsonDocument::Compact);
    return std::string(json.constData() + 1, size_t(json.size()) - 2);
}

std::string buildSnippet(const std::string& handler, const std::string& logFile,
                         const std::string& request, const std::string& response)
{
    std::string s;
    auto line = [&s](int indent, const std::string& text) {
        s.append(size_t(indent), ' ');
        s += text;
        s += '\n';
    };
    line(0, "import os, stat, json, traceback, importlib.util");
    line(0, "_sarnet_handler_path = " + pythonString(handler));
    line(0, "_sarnet_log = " + pythonString(logFile));
    line(0, "_sarnet_limit = " + std::to_string(static_cast<long long>(kRequestLimit)));
    // The log is appended to only as a plain file of this user with one name.
    line(0, "def _sarnet_write_log(_text):");
    line(4, "try:");
    line(8, "_fd = os.open(_sarnet_log, os.O_WRONLY|os.O_APPEND|os.O_CREAT|os.O_NOFOLLOW|"
            "os.O_NONBLOCK|os.O_CLOEXEC, 0o600)");
    line(4, "except OSError:");
    line(8, "return");
    line(4, "try:");
    line(8, "_st = os.fstat(_fd)");
    line(8, "if stat.S_ISREG(_st.st_mode) and _st.st_uid == os.geteuid() and _st.st_nlink == 1:");
    line(12, "os.write(_fd, _text.encode('utf-8', 'replace'))");
    line(4, "finally:");
    line(8, "os.close(_fd)");
    // The same textual id the worker finds, for the snippet's own refusals.
    line(0, "def _sarnet_id(_t):");
    line(4, "_k = _t.find('\"id\"')");
    line(4, "_c = _t.find(':', _k) if _k >= 0 else -1");
    line(4, "_o = _t.find('\"', _c + 1) if _c >= 0 else -1");
    line(4, "_e = _t.find('\"', _o + 1) if _o >= 0 else -1");
    line(4, "return _t[_o + 1:_e] if _e >= 0 else ''");
    line(0, "if '_drapix_mcp_bridge_handler' not in globals():");
    line(4, "try:");
    line(8, "os.environ['DRAPIX_MCP_NATIVE_BRIDGE'] = '1'");
    line(8, "_spec = importlib.util.spec_from_file_location(");
    line(12, "'drapix_handlers', _sarnet_handler_path)");
    line(8, "_mod = importlib.util.module_from_spec(_spec)");
    line(8, "_spec.loader.exec_module(_mod)");
    line(8, "_drapix_mcp_bridge_handler = _mod.process_command");
    line(8, "_sarnet_write_log('[py] handler loaded from ' + _sarnet_handler_path + '\\n')");
    // BaseException throughout: a handler that calls sys.exit() or is
    // interrupted must not end the host or leave a taken request unanswered.
    line(4, "except BaseException:");
    line(8, "_sarnet_write_log('[py] load failed: '+traceback.format_exc()+'\\n')");
    line(8, "_drapix_mcp_bridge_handler = None");
    line(0, "_req = " + pythonString(request));
    line(0, "_resp = " + pythonString(response));
    // Whoever moves request.json away first has taken it, and only the taker
    // runs it: the rename is the take, and the text run is the renamed file's.
    // Anything but a plain file is left where it is (the worker logs it).
    line(0, "_sarnet_untaken = None");
    line(0, "if _drapix_mcp_bridge_handler is not None and os.path.lexists(_req):");
    line(4, "try:");
    line(8, "_data = ''");
    line(8, "_r = None");
    line(8, "_taken = _req + '.tick.taken'");
    line(8, "try:");
    line(12, "_st = os.lstat(_req)");
    line(12, "if not stat.S_ISREG(_st.st_mode) or _st.st_uid != os.geteuid():");
    line(16, "_taken = None");
    line(12, "else:");
    line(16, "os.rename(_req, _taken)");
    line(8, "except FileNotFoundError:");
    line(12, "_taken = None");
    line(8, "except OSError as _e:");
    line(12, "_taken = None");
    line(12, "try:");
    line(16, "_sarnet_untaken = os.lstat(_req).st_ino");
    line(12, "except OSError:");
    line(16, "pass");
    // The worker stops queuing an inode it is told of; one line per inode.
    line(12, "if globals().get('_sarnet_untaken_logged') != _sarnet_untaken:");
    line(16, "_sarnet_untaken_logged = _sarnet_untaken");
    line(16, "_sarnet_write_log('[py] request.json could not be taken, so it was not run: '+str(_e)+'\\n')");
    line(8, "if _taken is not None:");
    line(12, "try:");
    line(16, "_fd = os.open(_taken, os.O_RDONLY|os.O_NOFOLLOW|os.O_NONBLOCK|os.O_CLOEXEC)");
    line(16, "with os.fdopen(_fd, 'rb') as _f:");
    line(20, "_st = os.fstat(_f.fileno())");
    line(20, "if not stat.S_ISREG(_st.st_mode) or _st.st_uid != os.geteuid():");
    line(24, "raise OSError('request.json is not a regular file of this user')");
    line(20, "_raw = _f.read(_sarnet_limit + 1)");
    // Requests and replies are UTF-8 whatever the interpreter's locale; bytes
    // that are not UTF-8 must not keep the request from being answered.
    line(16, "_data = _raw[:65536].decode('utf-8', 'replace') if len(_raw) > _sarnet_limit else "
             "_raw.decode('utf-8', 'replace')");
    line(16, "if len(_raw) > _sarnet_limit:");
    line(20, "_r = json.dumps({'id': _sarnet_id(_data), 'status': 'error', 'message': " + pythonString(kRequestTooLarge) + "})");
    line(20, "_data = ''");
    line(16, "del _raw");
    // Any exception, not only a JSON error: deeply nested text raises
    // RecursionError, and the handler still gets the text to answer.
    line(16, "try:");
    line(20, "_payload = json.loads(_data) if _data else None");
    line(20, "_native_modal = isinstance(_payload, dict) and (_payload.get('type') or "
             "_payload.get('command')) in ('modal_click','modal_info')");
    line(20, "del _payload");
    line(16, "except Exception:");
    line(20, "_native_modal = False");
    // A modal command that came after the dispatch goes back to the worker,
    // never over a request that arrived meanwhile (a link does not replace).
    line(16, "if _native_modal:");
    line(20, "_data = ''");
    line(20, "try:");
    line(24, "os.link(_taken, _req)");
    line(20, "except OSError as _e:");
    line(24, "_sarnet_write_log('[py] a modal command could not be handed back to the worker: '+str(_e)+'\\n')");
    line(12, "finally:");
    line(16, "os.remove(_taken)");
    line(8, "if _data.strip():");
    line(12, "try:");
    line(16, "_r = _drapix_mcp_bridge_handler(_data)");
    line(12, "except BaseException:");
    line(16, "_r = json.dumps({'status':'error',");
    line(34, "'message':'handler raised: '+traceback.format_exc()})");
    line(12, "if not isinstance(_r, str):");
    // The request file is already gone here: a result json.dumps refuses must
    // still reach the agent, as an error reply, or it waits for nothing.
    line(16, "try:");
    line(20, "_r = json.dumps(_r)");
    line(16, "except Exception as _e:");
    line(20, "_r = json.dumps({'status':'error',");
    line(38, "'message':'handler result is not JSON-serialisable: '+type(_r).__name__+");
    line(38, "' ('+str(_e)+')'})");
    // Created afresh for this user alone (a link planted at the name is
    // removed, never written through), and renamed only once written whole.
    line(8, "if _r is not None:");
    line(12, "_tmp = _resp + '.tick.tmp'");
    line(12, "_flags = os.O_WRONLY|os.O_CREAT|os.O_EXCL|os.O_NOFOLLOW|os.O_CLOEXEC");
    line(12, "try:");
    line(16, "try:");
    line(20, "_fd = os.open(_tmp, _flags, 0o600)");
    line(16, "except FileExistsError:");
    line(20, "os.remove(_tmp)");
    line(20, "_fd = os.open(_tmp, _flags, 0o600)");
    line(16, "with os.fdopen(_fd, 'w', encoding='utf-8') as _f:");
    line(20, "_f.write(_r)");
    line(12, "except Exception as _e:");
    line(16, "try:");
    line(20, "os.remove(_tmp)");
    line(16, "except OSError:");
    line(20, "pass");
    line(16, "_sarnet_write_log('[py] reply not written ('+str(_e)+'); no response\\n')");
    line(12, "else:");
    line(16, "try:");
    line(20, "if os.path.lexists(_resp):");
    line(24, "os.remove(_resp)");
    line(16, "except OSError:");
    line(20, "pass");
    line(16, "os.rename(_tmp, _resp)");
    line(4, "except BaseException:");
    line(8, "_sarnet_write_log('[py] tick failed: '+traceback.format_exc()+'\\n')");
    // Compiled once per interpreter, run as top-level code of the main module
    // each time: compiling it took more time than the rest of a request.
    std::string run;
    run += "_sarnet_source = " + pythonString(s) + "\n";
    run += "_sarnet_compiled = globals().setdefault('_sarnet_compiled', {})\n";
    run += "if _sarnet_source not in _sarnet_compiled:\n";
    run += "    _sarnet_compiled[_sarnet_source] = compile(_sarnet_source, '<sarnet bridge>', 'exec')\n";
    run += "exec(_sarnet_compiled[_sarnet_source])\n";
    return run;
}

// The inode of the request.json the snippet just failed to take, read from
// its main-module global under the interpreter lock; 0 when it took or found
// nothing, or when the interpreter lacks the optional entry points.
unsigned long long untakenBySnippet()
{
    if (!state.pyImportAddModule || !state.pyModuleGetDict || !state.pyDictGetItemString
        || !state.pyLongAsUnsignedLongLong || !state.pyErrClear)
        return 0;
    void* main = state.pyImportAddModule("__main__");  // borrowed
    void* globals = main ? state.pyModuleGetDict(main) : nullptr;
    void* value = globals ? state.pyDictGetItemString(globals, "_sarnet_untaken") : nullptr;
    if (!value)
        return 0;
    const unsigned long long inode = state.pyLongAsUnsignedLongLong(value);  // None: error
    if (inode == static_cast<unsigned long long>(-1)) {
        state.pyErrClear();
        return 0;
    }
    return inode;
}

void runQueuedSnippet(const std::string& code, bool clearInFlight)
{
    std::optional<PreserveChatFocus> focusGuard;
    if (!state.pyIsInitialized) {
        log("runOnMain: Py_IsInitialized not resolved");
    } else if (state.pyIsInitialized() != 1) {
        // The bridge never initialises the host's interpreter itself.
        log("runOnMain: Python not initialized -- open Drapix's Script Editor and run any Python "
            "statement, then retry");
    } else {
        const int gil = state.pyGILStateEnsure();
        const bool wasRunning = state.pythonRunning;
        state.pythonRunning = true;
        focusGuard.emplace();
        const int rc = state.pyRunSimpleString(code.c_str());
        state.untakenInode.store(untakenBySnippet(), std::memory_order_relaxed);
        state.pythonRunning = wasRunning;
        state.pyGILStateRelease(gil);
        if (rc != 0)
            log("runOnMain: PyRun_SimpleString rc=" + std::to_string(rc));
    }
    if (clearInFlight)
        state.snippetInFlight.store(false, std::memory_order_release);
    // Once its request was taken the worker need not wait out its cycle: a
    // request written right after the reply is queued at once. Looked at
    // after the flag is cleared, so such a request is never missed.
    struct stat st;
    if (kNotified && focusGuard
        && (::lstat(state.requestPath.c_str(), &st) != 0
            || st.st_ino != state.dispatchedInode.load(std::memory_order_relaxed))) {
        if (sarnet_platform::FileArrivalWatch* arrivals = state.arrivals.load(std::memory_order_acquire))
            arrivals->wake();
    }
    // Focus goes back to the chat only after the worker may dispatch again.
    focusGuard.reset();
}

// Worker thread; returns at once.
void runOnMain(const char* code, bool clearInFlight)
{
    const bool queued = sarnet_platform::postToMainThread(
        [code = std::string(code), clearInFlight] { runQueuedSnippet(code, clearInFlight); });
    // Without an application nothing will ever run it; let the next cycle retry
    // instead of leaving the in-flight flag set for good.
    if (!queued && clearInFlight)
        state.snippetInFlight.store(false, std::memory_order_release);
}

// ---- Modal watch: buttons and texts ----------------------------------------

std::string lowered(std::string s)
{
    for (char& ch : s)
        ch = char(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

std::string strippedButtonText(const QAbstractButton* button)
{
    std::string text = button->text().toStdString();
    text.erase(std::remove(text.begin(), text.end(), '&'), text.end());
    auto space = [](char ch) { return std::isspace(static_cast<unsigned char>(ch)) != 0; };
    const auto first = std::find_if_not(text.begin(), text.end(), space);
    const auto last = std::find_if_not(text.rbegin(), text.rend(), space).base();
    return first < last ? std::string(first, last) : std::string();
}

std::vector<std::string> buttonTexts(const QWidget* dialog)
{
    std::vector<std::string> texts;
    for (const QAbstractButton* button : dialog->findChildren<QAbstractButton*>()) {
        std::string text = strippedButtonText(button);
        if (!text.empty())
            texts.push_back(std::move(text));
    }
    return texts;
}

bool hasButton(const QWidget* dialog, const std::string& label)
{
    const std::string wanted = lowered(label);
    for (const std::string& text : buttonTexts(dialog)) {
        if (lowered(text) == wanted)
            return true;
    }
    return false;
}

enum class ClickResult {
    Clicked,
    Disabled,
    NoMatch
};

// The first enabled button whose label matches, by label order. A disabled
// button's click() does nothing, so it is never reported as pressed.
QAbstractButton* findClickable(QWidget* dialog, const std::vector<std::string>& labels,
                               ClickResult& result)
{
    result = ClickResult::NoMatch;
    const QList<QAbstractButton*> buttons = dialog->findChildren<QAbstractButton*>();
    for (const std::string& label : labels) {
        const std::string wanted = lowered(label);
        for (QAbstractButton* button : buttons) {
            if (lowered(strippedButtonText(button)) != wanted)
                continue;
            if (button->isEnabled()) {
                result = ClickResult::Clicked;
                return button;
            }
            result = ClickResult::Disabled;
        }
    }
    return nullptr;
}

ClickResult clickButtonByText(QWidget* dialog, const std::vector<std::string>& labels)
{
    ClickResult result;
    if (QAbstractButton* button = findClickable(dialog, labels, result))
        button->click();
    return result;
}

bool looksLikeInfoOnly(const QWidget* dialog)
{
    const std::vector<std::string> texts = buttonTexts(dialog);
    return texts.size() == 1 && lowered(texts.front()) == "ok";
}

std::string dialogText(const QWidget* dialog)
{
    std::string text = dialog->windowTitle().toStdString();
    for (const QLabel* label : dialog->findChildren<QLabel*>())
        text += " " + label->text().toStdString();
    if (const auto* box = qobject_cast<const QMessageBox*>(dialog))
        text += " " + box->text().toStdString();
    return text;
}

std::string infoText(const QWidget* dialog)
{
    std::string text;
    for (const QLabel* label : dialog->findChildren<QLabel*>()) {
        const std::string part = label->text().toStdString();
        if (part.empty())
            continue;
        if (!text.empty())
            text += " | ";
        text += part;
    }
    for (const QTextBrowser* browser : dialog->findChildren<QTextBrowser*>()) {
        if (browser->isVisibleTo(dialog))
            text += " | " + browser->toPlainText().toStdString();
    }
    if (const auto* box = qobject_cast<const QMessageBox*>(dialog); box && !box->text().isEmpty()) {
        if (!text.empty())
            text += " | ";
        text += box->text().toStdString();
    }
    return text;
}

std::string jsonStringArray(const std::vector<std::string>& list)
{
    std::string out = "[";
    for (size_t i = 0; i < list.size(); ++i) {
        if (i)
            out += ", ";
        out += "\"" + escapeReply(list[i]) + "\"";
    }
    return out + "]";
}

std::string blockingDescription(const QWidget* dialog)
{
    std::string text = dialog->windowTitle().toStdString();
    if (const auto* box = qobject_cast<const QMessageBox*>(dialog); box && !box->text().isEmpty()) {
        if (!text.empty())
            text += ": ";
        text += box->text().toStdString();
    }
    if (text.empty())
        text = dialog->metaObject()->className();
    return text;
}

// ---- Modal commands ----------------------------------------------------------

const char* const kTimeoutFragment =
    "\"status\": \"error\", \"message\": \"modal watch timer did not respond (bridge not fully "
    "started?)\"";
const char* const kMismatchFragment =
    "\"status\":\"error\",\"message\":\"The inspected Drapix dialog changed. Inspect again.\"";

// Under modalLock. A button to press is handed back rather than pressed here:
// its click may open another modal dialog whose own loop runs this watch again.
std::string answerModalCommand(QWidget* dialog, QPointer<QAbstractButton>& toClick)
{
    if (state.modalWindowId != 0 && (!dialog || sarnet_window::id(dialog) != state.modalWindowId))
        return kMismatchFragment;
    if (state.modalOp == "info") {
        if (!dialog)
            return "\"status\": \"ok\", \"result\": {\"modal\": false}";
        return "\"status\": \"ok\", \"result\": {\"modal\": true, \"window_id\":"
               + std::to_string(sarnet_window::id(dialog)) + ",\"class\": \""
               + escapeReply(dialog->metaObject()->className()) + "\", \"title\": \""
               + escapeReply(dialog->windowTitle().toStdString()) + "\", \"text\": \""
               + escapeReply(infoText(dialog)) + "\", \"buttons\": "
               + jsonStringArray(buttonTexts(dialog)) + "}";
    }
    if (state.modalOp == "click") {
        if (!dialog)
            return "\"status\": \"error\", \"message\": \"No modal dialog is active.\"";
        if (state.modalButton.empty())
            return "\"status\": \"error\", \"message\": \"modal_click needs a 'button' label.\"";
        ClickResult result;
        toClick = findClickable(dialog, {state.modalButton}, result);
        if (result == ClickResult::Clicked)
            return "\"status\": \"ok\", \"result\": {\"clicked\": \"" + escapeReply(state.modalButton)
                   + "\"}";
        if (result == ClickResult::Disabled)
            return "\"status\": \"error\", \"message\": \"The button labeled '"
                   + escapeReply(state.modalButton)
                   + "' on the active modal is disabled; it was not clicked.\"";
        return "\"status\": \"error\", \"message\": \"No button labeled '"
               + escapeReply(state.modalButton) + "' on the active modal; buttons: "
               + escapeReply(jsonStringArray(buttonTexts(dialog))) + "\"";
    }
    return "\"status\": \"error\", \"message\": \"Unknown modal command.\"";
}

void modalWatchTick();

// Worker thread: takes the request, posts the command to the watch and waits
// up to 3 s for it. Nothing is answered unless the take succeeded.
Take handleModalRequest(const RequestFile& file, const std::string& requestFile,
                        const std::string& responseFile)
{
    const std::string& text = file.text;
    const std::string id = extractJsonString(text, "id");
    const std::string type = requestType(text);
    std::string error;
    const Take take = takeRequest(file, requestFile, error);
    if (take == Take::Refused)
        log("handleModalRequest: " + requestFile + " could not be taken, so it was not answered: "
            + error);
    if (take != Take::Taken)
        return take;
    {
        std::lock_guard<std::mutex> lock(state.modalLock);
        state.modalOp = type == "modal_click" ? "click" : "info";
        const QJsonObject params =
            QJsonDocument::fromJson(QByteArray::fromStdString(text)).object().value("params").toObject();
        state.modalButton = params.value("button").toString().toStdString();
        // An identity given as anything but a whole number matches no dialog;
        // taking it as "no check" would act on whichever dialog is up.
        const QJsonValue windowId = params.value("window_id");
        state.modalWindowId = windowId.isUndefined() || windowId.isNull() ? 0 : windowId.toInteger(-1);
        state.modalAnswered.store(false, std::memory_order_release);
    }
    // The watch answers now rather than at its next tick: a queued call is
    // served inside modal dialogs' own loops too.
    if (kNotified)
        sarnet_platform::postToMainThread(modalWatchTick);
    std::string fragment;
    {
        std::unique_lock<std::mutex> lock(state.modalLock);
        // The lock is released while waiting; the watch signals its answer.
        state.modalAnsweredSignal.wait_for(lock, kModalWaitSteps * kModalWaitStep, [] {
            return state.modalAnswered.load(std::memory_order_acquire);
        });
        fragment = state.modalAnswered.load(std::memory_order_acquire) ? state.modalReply
                                                                       : kTimeoutFragment;
        state.modalOp.clear();
        state.modalButton.clear();
        state.modalAnswered.store(false, std::memory_order_release);
    }
    writeResponseAtomic("{\"id\": \"" + escapeReply(id) + "\", " + fragment + "}", responseFile);
    log("handleModalRequest: " + type + " answered");
    return Take::Taken;
}

// ---- Modal watch: the timer ------------------------------------------------

const char* const kMeshingMessage =
    "Pattern Boundary is intersected while meshing. Please decrease the particle distance. "
    "Pattern Name:";

void applyAutomaticRules(QWidget* dialog)
{
    const Clock::time_point now = Clock::now();
    const bool throttled = state.lastAutoActionWidget == dialog
                           && now - state.lastAutoActionTime < std::chrono::seconds(1);
    auto clicked = [&](const char* label) {
        if (clickButtonByText(dialog, {label}) != ClickResult::Clicked)
            return false;
        state.lastAutoActionWidget = dialog;
        state.lastAutoActionTime = now;
        return true;
    };

    // Acknowledged only when it came up inside our own Python run.
    if (state.pythonRunning && !throttled && looksLikeInfoOnly(dialog)) {
        for (const QTextBrowser* browser : dialog->findChildren<QTextBrowser*>()) {
            if (!browser->isVisibleTo(dialog))
                continue;
            const QString text = browser->toPlainText().simplified();
            if (!text.startsWith(QLatin1String(kMeshingMessage)))
                continue;
            if (clicked("OK"))
                log("meshing_warning_acknowledged " + text.toStdString());
            return;
        }
    }
    if (throttled)
        return;

    const std::string className = dialog->metaObject()->className();
    if (className == "Voriant::DialogAddFile" && hasButton(dialog, "OK") && hasButton(dialog, "Cancel")) {
        if (clicked("OK"))
            log("load auto-accept: clicked 'OK' on garment AddFile dialog");
        return;
    }

    const std::vector<std::string> buttons = buttonTexts(dialog);
    const std::string text = lowered(dialogText(dialog));
    if ((lowered(dialog->windowTitle().toStdString()) == "warning"
         || text.find("warning") != std::string::npos)
        && buttons.size() == 2 && hasButton(dialog, "Proceed") && hasButton(dialog, "Cancel")) {
        if (clicked("Proceed"))
            log("load auto-accept: clicked 'Proceed' on low-memory warning");
        return;
    }

    // The rest only while a request has waited more than 2 s for the main thread.
    if (!state.mainBlocked.load(std::memory_order_acquire))
        return;

    std::vector<std::string> sorted;
    for (const std::string& b : buttons)
        sorted.push_back(lowered(b));
    std::sort(sorted.begin(), sorted.end());
    const bool unsavedButtons = sorted == std::vector<std::string>{"cancel", "no", "save as"}
                                || sorted == std::vector<std::string>{"cancel", "no", "overwrite", "save as"};
    if (text.find("not saved") != std::string::npos || text.find("want to save") != std::string::npos
        || unsavedButtons) {
        if (clicked("No"))
            log("Tier2 auto-dismiss: clicked 'No' on unsaved-changes prompt");
        else
            log("Tier2 auto-dismiss: unsaved prompt detected but no 'No' button");
        return;
    }

    if (looksLikeInfoOnly(dialog) && clicked("OK"))
        log("Tier2 auto-dismiss: clicked 'OK' on info-only dialog");
}

// Main thread, every 0.5 s, also inside modal dialogs' own event loops.
void modalWatchTick()
{
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return;
    QPointer<QWidget> dialog = QApplication::activeModalWidget();

    bool answered = false;
    QPointer<QAbstractButton> toClick;
    std::string clickLabel;
    {
        std::lock_guard<std::mutex> lock(state.modalLock);
        if (!state.modalOp.empty() && !state.modalAnswered.load(std::memory_order_acquire)) {
            state.modalReply = answerModalCommand(dialog, toClick);
            clickLabel = state.modalButton;
            state.modalAnswered.store(true, std::memory_order_release);
            answered = true;
        }
    }
    if (answered)
        state.modalAnsweredSignal.notify_all();
    if (toClick) {
        toClick->click();
        log("modal_click: clicked '" + clickLabel + "'");
    }
    if (answered)  // a click may have closed it
        dialog = QApplication::activeModalWidget();

    {
        std::lock_guard<std::mutex> lock(state.blockingDialogLock);
        if (!dialog) {
            state.blockingDialogText.clear();
            state.lastAutoActionWidget = nullptr;
            return;
        }
        state.blockingDialogText = blockingDescription(dialog);
    }
    applyAutomaticRules(dialog);
}

// ---- Worker ------------------------------------------------------------------

// Takes a request over the size limit and refuses it with its id.
Take refuseTooLarge(const RequestFile& file, const std::string& requestFile,
                    const std::string& responseFile)
{
    std::string error;
    const Take take = takeRequest(file, requestFile, error);
    if (take == Take::Refused)
        log(requestFile + " could not be taken, so it was not answered: " + error);
    if (take != Take::Taken)
        return take;
    writeResponseAtomic(blockedReply(extractJsonString(file.text, "id"), kRequestTooLarge), responseFile);
    log(requestFile + ": " + kRequestTooLarge + "; refused");
    return Take::Taken;
}

// Takes the request waited on and answers it in the worker's own words.
// Refused when the request cannot be taken (nothing is answered then).
Take replyBlocked(const RequestFile& held)
{
    RequestFile now;
    if (now.open(state.requestPath) != RequestFile::Read || !now.sameFile(held) || now.text.empty())
        return Take::Gone;
    std::string error;
    const Take take = takeRequest(now, state.requestPath, error);
    if (take == Take::Refused)
        log("replyBlocked: " + state.requestPath + " could not be taken, so it was not answered: "
            + error);
    if (take != Take::Taken)
        return take;
    const std::string id = extractJsonString(now.text, "id");
    std::string dialog;
    {
        std::lock_guard<std::mutex> lock(state.blockingDialogLock);
        dialog = state.blockingDialogText;
    }
    const std::string message = blockedMessage(dialog);
    writeResponseAtomic(blockedReply(id, message), state.responsePath);
    log("replyBlocked: " + message);
    return Take::Taken;
}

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

// The worker's state between cycles. One cycle serves the modal side
// channel, then request.json, and says how long to wait for the next one;
// an arrival of either request file ends that wait early.
class Worker
{
public:
    Worker()
        : modalRequest(state.modalDir + "/request.json"),
          modalResponse(state.modalDir + "/response.json"),
          snippet(buildSnippet(handlerPath(), state.logPath, state.requestPath, state.responsePath))
    {
    }

    milliseconds cycle()
    {
        if (!directoriesUsable()) {
            state.mainBlocked.store(false, std::memory_order_release);
            pending = false;
            held.release();
            return kIdlePoll;
        }
        serveModalChannel();
        return serveRequest();
    }

    sarnet_platform::FileArrivalWatch arrivals{"request.json"};

private:
    // Both directories must belong to this user alone before anything in
    // them is read; a refusal is logged once and looked at again each cycle.
    bool directoriesUsable()
    {
        struct stat st;
        std::string problem;
        DirectoryState comm = checkDirectory(state.commDir, st, problem);
        if (comm == DirectoryState::Usable) {
            const FileId commId = FileId::of(st);
            watchIfReplaced(state.commDir, commId, commWatched);
            DirectoryState modal = checkDirectory(state.modalDir, st, problem);
            if (modal == DirectoryState::Missing) {
                makePrivateDirectory(state.modalDir);
                modal = checkDirectory(state.modalDir, st, problem);
            }
            if (modal == DirectoryState::Usable)
                watchIfReplaced(state.modalDir, FileId::of(st), modalWatched);
            comm = modal;
            // Looked at once per pair of directories that became usable:
            // while they and the folders above are safe, only this user (or
            // root) could make them unsafe again.
            const FileId modalId = FileId::of(st);
            if (comm == DirectoryState::Usable && (commId != vettedComm || modalId != vettedModal)) {
                problem = unsafeAncestor(state.commDir);
                if (problem.empty())
                    problem = foreignEntry(state.commDir);
                if (problem.empty())
                    problem = foreignEntry(state.modalDir);
                if (problem.empty()) {
                    vettedComm = commId;
                    vettedModal = modalId;
                } else {
                    comm = DirectoryState::Refused;
                }
            }
        }
        if (comm != DirectoryState::Usable)
            vettedComm = vettedModal = FileId{};
        if (comm == DirectoryState::Missing)
            return false;  // nothing to serve until the agent makes it again
        if (comm == DirectoryState::Refused) {
            if (problem.empty())
                problem = state.commDir + " cannot be examined: " + std::strerror(errno);
            if (problem != refusal)
                log("communication directory refused: " + problem + "; nothing is served until then");
            refusal = problem;
            return false;
        }
        if (!refusal.empty())
            log("communication directory " + state.commDir + " is served again");
        refusal.clear();
        return true;
    }

    void watchIfReplaced(const std::string& path, const FileId& now, FileId& watched)
    {
        if (kNotified && now != watched && arrivals.watch(path))
            watched = now;
    }

    void serveModalChannel()
    {
        RequestFile modal;
        const RequestFile::Opened opened = modal.open(modalRequest);
        if (opened == RequestFile::Missing) {
            modalRefused.release();
            modalIgnored = {};
            return;
        }
        if (opened == RequestFile::NotRegular || opened == RequestFile::Unreadable
            || opened == RequestFile::NotOurs) {
            ignore(modalRequest, modalIgnored, opened);
            return;
        }
        modalIgnored = {};
        if (modal.sameFile(modalRefused))
            return;
        const Take take = opened == RequestFile::TooLarge
                              ? refuseTooLarge(modal, modalRequest, modalResponse)
                              : handleModalRequest(modal, modalRequest, modalResponse);
        if (take == Take::Refused)
            modalRefused = std::move(modal);  // left alone until replaced
    }

    // Logs once per file what cannot be served; nothing is answered.
    void ignore(const std::string& path, FileId& ignored, RequestFile::Opened why)
    {
        struct stat st;
        const FileId id = ::lstat(path.c_str(), &st) == 0 ? FileId::of(st) : FileId{};
        if (id == ignored)
            return;
        ignored = id;
        if (why == RequestFile::NotRegular)
            log(path + " is not a regular file (a link, directory or FIFO); it is left alone");
        else if (why == RequestFile::NotOurs)
            log(path + " belongs to uid " + std::to_string(st.st_uid) + ", not to this user (uid "
                + std::to_string(::geteuid()) + "), so it is not run; it is left alone");
        else
            log(path + " cannot be read (" + std::string(std::strerror(errno)) + "); it is left alone");
    }

    milliseconds serveRequest()
    {
        struct stat st;
        if (::lstat(state.requestPath.c_str(), &st) != 0) {
            state.mainBlocked.store(false, std::memory_order_release);
            pending = false;
            untakable = false;
            held.release();
            ignored = {};
            return kIdlePoll;
        }
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
            state.mainBlocked.store(false, std::memory_order_release);
            pending = false;
            held.release();
            ignore(state.requestPath, ignored, S_ISREG(st.st_mode) ? RequestFile::NotOurs : RequestFile::NotRegular);
            return kIdlePoll;
        }
        ignored = {};
        if (!pending || st.st_ino != held.inode || st.st_dev != held.device) {
            firstSeen = Clock::now();
            untakable = false;
            const RequestFile::Opened opened = held.open(state.requestPath);
            if (opened == RequestFile::Missing || opened == RequestFile::NotRegular
                || opened == RequestFile::NotOurs) {
                held.release();  // replaced meanwhile: looked at again next cycle
                pending = false;
                return milliseconds(0);
            }
            if (opened == RequestFile::TooLarge) {
                pending = untakable = refuseTooLarge(held, state.requestPath, state.responsePath) == Take::Refused;
                if (!pending)
                    held.release();
                return pending ? kWaitingPoll : milliseconds(0);
            }
            if (opened == RequestFile::Unreadable) {
                // Still queued: the snippet takes it and, finding no text, answers nothing.
                held.inode = st.st_ino;
                held.device = st.st_dev;
            }
            const std::string type = requestType(held.text);
            if (type == "modal_info" || type == "modal_click") {
                pending = untakable =
                    handleModalRequest(held, state.requestPath, state.responsePath) == Take::Refused;
                if (!pending)
                    held.release();
                return pending ? kWaitingPoll : milliseconds(0);
            }
        }
        pending = true;
        if (!untakable && state.untakenInode.load(std::memory_order_relaxed) == held.inode)
            untakable = true;
        if (untakable) {
            // Left where it is until it is replaced or removed; queuing it
            // again would only have the snippet fail the same way.
            state.mainBlocked.store(false, std::memory_order_release);
            return kWaitingPoll;
        }
        if (!state.snippetInFlight.exchange(true, std::memory_order_acq_rel)) {
            state.dispatchedInode.store(held.inode, std::memory_order_relaxed);
            runOnMain(snippet.c_str(), true);
        }
        const auto waited = std::chrono::duration_cast<milliseconds>(Clock::now() - firstSeen);
        // Follows this request's own wait: a flag left over from the
        // previous request would let the watch answer prompts (unsaved
        // changes: "No") for a request that has not waited at all.
        state.mainBlocked.store(waited > kMainBlockedAfter, std::memory_order_release);
        if (waited > kBlockedReplyAfter) {
            if (replyBlocked(held) == Take::Refused) {
                untakable = true;
            } else {
                pending = false;
                held.release();
            }
            state.mainBlocked.store(false, std::memory_order_release);
        }
        return kWaitingPoll;
    }

    const std::string modalRequest;
    const std::string modalResponse;
    const std::string snippet;  // fixed once built

    RequestFile held;          // the request.json being waited on
    RequestFile modalRefused;  // a modal-v1 request that could not be taken
    bool pending = false;
    bool untakable = false;  // the held request cannot be taken: nothing runs it
    Clock::time_point firstSeen{};
    FileId ignored;       // a request.json that is not a regular file, logged
    FileId modalIgnored;  // the same for modal-v1/request.json
    FileId commWatched;
    FileId modalWatched;
    std::string refusal;  // why the directory is not served, as last logged
    FileId vettedComm;    // the directories last listed without another user's entry
    FileId vettedModal;
};

[[noreturn]] void workerLoop()
{
    log("worker thread started");
    makePrivateDirectory(state.commDir);
    makePrivateDirectory(state.modalDir);
    // Never destroyed: the worker has no way to stop.
    auto* worker = new Worker;
    state.arrivals.store(&worker->arrivals, std::memory_order_release);
    for (;;) {
        milliseconds pause = kIdlePoll;
        try {
            pause = worker->cycle();
        } catch (...) {
            // Nothing may end the worker (or the host with it); try again next cycle.
        }
        // The timed poll stays: a notification can be missed, or the directory replaced.
        worker->arrivals.wait(int(pause.count()));
    }
}

// ---- Start-up ----------------------------------------------------------------

// Set on the application object by the copy of the bridge that serves.
const char* const kServingProperty = "_sarnet_bridge_serving";

template <typename Fn>
Fn resolve(void* handle, const char* name)
{
    return reinterpret_cast<Fn>(dlsym(handle, name));
}

void startBridge()
{
    if (state.started.exchange(true)) {
        log("startBridge: already started");
        return;
    }
    // One bridge per process. Another copy of this library (the plug-in and
    // the chat's copy in one folder) is another image with its own state; two
    // workers and two watches would serve one directory and click twice.
    // The application object is the one thing both copies share.
    QCoreApplication* app = QCoreApplication::instance();
    if (app && app->property(kServingProperty).isValid()) {
        log("startBridge: another bridge copy already serves this process");
        state.started.store(false, std::memory_order_release);
        return;
    }
    log("--- startBridge (sarnet) ---");
    log("handler path: " + handlerPath());

    // Only an interpreter the host has already loaded; never load one.
    void* python = dlopen(sarnet_platform::pythonLibrary(), RTLD_NOLOAD | RTLD_LAZY);
    if (!python)
        python = RTLD_DEFAULT;
    state.pyIsInitialized = resolve<PyIsInitializedFn>(python, "Py_IsInitialized");
    state.pyInitialize = resolve<PyInitializeFn>(python, "Py_Initialize");
    state.pyGILStateEnsure = resolve<PyGILStateEnsureFn>(python, "PyGILState_Ensure");
    state.pyGILStateRelease = resolve<PyGILStateReleaseFn>(python, "PyGILState_Release");
    state.pyRunSimpleString = resolve<PyRunSimpleStringFn>(python, "PyRun_SimpleString");
    if (!state.pyIsInitialized || !state.pyInitialize || !state.pyGILStateEnsure
        || !state.pyGILStateRelease || !state.pyRunSimpleString) {
        log("startBridge: failed to resolve CPython symbols");
        state.started.store(false, std::memory_order_release);
        return;
    }
    log("startBridge: CPython symbols resolved");
    if (app)
        app->setProperty(kServingProperty, QVariant::fromValue(quintptr(&state)));
    // Optional: without them the worker queues an untakable request again
    // on every cycle (the snippet still logs it once and never runs it).
    state.pyImportAddModule = resolve<PyImportAddModuleFn>(python, "PyImport_AddModule");
    state.pyModuleGetDict = resolve<PyModuleGetDictFn>(python, "PyModule_GetDict");
    state.pyDictGetItemString = resolve<PyDictGetItemStringFn>(python, "PyDict_GetItemString");
    state.pyLongAsUnsignedLongLong =
        resolve<PyLongAsUnsignedLongLongFn>(python, "PyLong_AsUnsignedLongLong");
    state.pyErrClear = resolve<PyErrClearFn>(python, "PyErr_Clear");

    pinSelf();

    sarnet_platform::startRepeatingTimer(kModalWatchIntervalMs, modalWatchTick);
    log("installModalWatch: run-loop timer scheduled (common + modal modes)");

    try {
        std::thread(workerLoop).detach();
        log("startBridge: worker thread launched");
    } catch (const std::system_error&) {
        log("startBridge: worker thread could not be created");
    }
}

}  // namespace

// ---- Host plug-in entry points ---------------------------------------------
// Called by the host's plug-in loader on its main thread. Nothing may escape
// into the host as an exception.

extern "C" {

SARNET_BRIDGE_EXPORT const char* GetActionName()
{
    return "Sarnet";
}

SARNET_BRIDGE_EXPORT const char* GetObjectNameTreeToAddAction()
{
    return "menuPlugins / menuPlug_In";
}

SARNET_BRIDGE_EXPORT int GetPositionIndexToAddAction()
{
    return 1;
}

SARNET_BRIDGE_EXPORT void DoFunction()
{
    try {
        log("DoFunction clicked");
        startBridge();
    } catch (...) {
    }
}

SARNET_BRIDGE_EXPORT void DoFunctionStartUp()
{
    try {
        log("DoFunctionStartUp called");
        startBridge();
    } catch (...) {
    }
}

}  // extern "C"

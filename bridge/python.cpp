// The main-thread Python run: the snippet built around snippet.py and queued
// from the worker to the host's main thread.
#include "bridge_internal.h"
#include "preserve_chat_focus.h"
#include "bridge_version.h"
#include "snippet_source.h"

#include <QByteArray>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUtf8StringView>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <optional>
#include <dlfcn.h>
#include <sys/stat.h>

namespace sarnet_bridge {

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

// A JSON string value is also a Python literal with the same value.
std::string pythonString(const std::string& s)
{
    QJsonArray array;
    array.append(QString::fromUtf8(s.data(), qsizetype(s.size())));
    const QByteArray json = QJsonDocument(array).toJson(QJsonDocument::Compact);
    return std::string(json.constData() + 1, size_t(json.size()) - 2);
}

const char* snippetSource()
{
    return kSnippetSource;
}

std::string snippetTag()
{
    uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (const char* c = snippetSource(); *c; ++c)
        hash = (hash ^ uint64_t(static_cast<unsigned char>(*c))) * 1099511628211ull;
    char text[40];
    std::snprintf(text, sizeof text, "sarnet-%016llx", static_cast<unsigned long long>(hash));
    return text;
}

namespace {

// snippet.py, compiled once per interpreter, run as top-level code of the
// main module: compiling it took more time than the rest of a request. Each
// run begins with it, and it is skipped where the main module already holds
// this very source's definitions (another copy of the bridge may have put
// its own there meanwhile): parsing its text on every request took a third
// of a request's main-thread time.
const std::string& snippetDefinitions()
{
    static const std::string run = [] {
        std::string text;
        text += "_sarnet_source = " + pythonString(snippetSource()) + "\n";
        text += "_sarnet_compiled = globals().setdefault('_sarnet_compiled', {})\n";
        text += "if _sarnet_source not in _sarnet_compiled:\n";
        text += "    _sarnet_compiled[_sarnet_source] = compile(_sarnet_source, '<sarnet bridge>', 'exec')\n";
        text += "exec(_sarnet_compiled[_sarnet_source])\n";
        text += "_sarnet_defined = " + pythonString(snippetTag()) + "\n";
        return text;
    }();
    return run;
}

// Which bridge runs the handler, for its ping.
std::string bridgeNames()
{
    return "{'bridge_version': " + pythonString(kBridgeVersion) + ", 'bridge_build': " + pythonString(kBridgeBuild)
           + "}";
}

// A global of the interpreter's main module (borrowed), read under the
// interpreter lock; null when absent or when the optional entry points are.
void* mainGlobal(const char* name)
{
    if (!python().pyImportAddModule || !python().pyModuleGetDict || !python().pyDictGetItemString || !python().pyErrClear)
        return nullptr;
    void* main = python().pyImportAddModule("__main__");  // borrowed
    void* globals = main ? python().pyModuleGetDict(main) : nullptr;
    return globals ? python().pyDictGetItemString(globals, name) : nullptr;
}

// The reply the snippet left for a queued request, as UTF-8.
std::optional<std::string> replyOfSnippet()
{
    void* value = python().pyUnicodeAsUTF8AndSize ? mainGlobal("_sarnet_reply") : nullptr;
    if (!value)
        return std::nullopt;
    ssize_t size = 0;
    const char* text = python().pyUnicodeAsUTF8AndSize(value, &size);  // None: an error
    if (!text) {
        python().pyErrClear();
        return std::nullopt;
    }
    return std::string(text, size_t(size));
}

// The code to run: without the definitions when the main module holds them already.
const char* codeToRun(const std::string& code)
{
    const std::string& definitions = snippetDefinitions();
    if (code.compare(0, definitions.size(), definitions) != 0 || !python().pyUnicodeAsUTF8AndSize)
        return code.c_str();
    void* value = mainGlobal("_sarnet_defined");
    if (!value)
        return code.c_str();
    ssize_t size = 0;
    const char* text = python().pyUnicodeAsUTF8AndSize(value, &size);
    if (!text) {
        python().pyErrClear();
        return code.c_str();
    }
    static const std::string tag = snippetTag();
    return std::string_view(text, size_t(size)) == tag ? code.c_str() + definitions.size() : code.c_str();
}

}  // namespace

std::string buildSnippet(const std::string& handler, const std::string& logFile,
                         const std::string& request, const std::string& response)
{
    return snippetDefinitions() + "_sarnet_serve(" + pythonString(handler) + ", " + pythonString(logFile) + ", "
           + std::to_string(static_cast<long long>(exchangeFacts().requestLimit)) + ", " + pythonString(kRequestTooLarge) + ", "
           + pythonString(request) + ", " + pythonString(response) + ", " + bridgeNames() + ", "
           + std::to_string(static_cast<long long>(kLogLimit)) + ")\n";
}

std::string buildQueuedRun(const std::string& handler, const std::string& logFile, const std::string& taken,
                           const std::string& id)
{
    return snippetDefinitions() + "_sarnet_serve_queued(" + pythonString(handler) + ", " + pythonString(logFile)
           + ", " + std::to_string(static_cast<long long>(exchangeFacts().requestLimit)) + ", " + pythonString(taken) + ", "
           + pythonString(id) + ", " + bridgeNames() + ", " + std::to_string(static_cast<long long>(kLogLimit))
           + ")\n";
}

std::string withRequestText(const std::string& queuedRun, const std::string& text)
{
    // Larger or not UTF-8: the snippet reads the file, decoding as it always does.
    if (text.size() > kRequestTextPassed || !QUtf8StringView(text).isValidUtf8() || queuedRun.size() < 2
        || queuedRun.compare(queuedRun.size() - 2, 2, ")\n") != 0)
        return queuedRun;
    return queuedRun.substr(0, queuedRun.size() - 2) + ", " + pythonString(text) + ")\n";
}

// The inode of the request.json the snippet just failed to take, read from
// its main-module global under the interpreter lock; 0 when it took or found
// nothing, or when the interpreter lacks the optional entry points.
unsigned long long untakenBySnippet()
{
    void* value = python().pyLongAsUnsignedLongLong ? mainGlobal("_sarnet_untaken") : nullptr;
    if (!value)
        return 0;
    const unsigned long long inode = python().pyLongAsUnsignedLongLong(value);  // None: error
    if (inode == static_cast<unsigned long long>(-1)) {
        python().pyErrClear();
        return 0;
    }
    return inode;
}

void runQueuedSnippet(const std::string& code, bool clearInFlight, const std::string& queued,
                      const std::array<long long, 2>& stamps)
{
    TraceStamps trace{stamps[0], stamps[1], traceClock(), 0, 0, 0};
    const MainThread main = MainThread::here();
    std::optional<PreserveChatFocus> focusGuard;
    RequestQueue* queue = workerLink.mainQueue.load(std::memory_order_acquire);
    bool tried = false;  // a queued request's take was tried
    if (!python().pyIsInitialized) {
        log("runOnMain: Py_IsInitialized not resolved");
    } else if (python().pyIsInitialized() != 1) {
        // The bridge never initialises the host's interpreter itself.
        log("runOnMain: Python not initialized -- open Drapix's Script Editor and run any Python "
            "statement, then retry");
    } else {
        tried = !queued.empty();
        // One run under the interpreter lock; a queued request is taken only
        // now that it can run: until then its writer may withdraw it.
        auto runPython = [&](bool isQueued, const std::string& run) {
            const int gil = python().pyGILStateEnsure();
            const bool wasRunning = main.state().pythonRunning;
            main.state().pythonRunning = true;
            focusGuard.emplace();
            const int rc = python().pyRunSimpleString(codeToRun(run));
            workerLink.untakenInode.store(isQueued ? 0 : untakenBySnippet(), std::memory_order_relaxed);
            const std::optional<std::string> reply = isQueued ? replyOfSnippet() : std::nullopt;
            main.state().pythonRunning = wasRunning;
            python().pyGILStateRelease(gil);
            if (rc != 0)
                log("runOnMain: PyRun_SimpleString rc=" + std::to_string(rc));
            return reply;
        };
        if (queued.empty())
            runPython(false, code);
        else if (queue && queue->serve(queued, [&](const std::string&, const std::string& text) {
                     trace[3] = traceClock();
                     std::optional<std::string> reply = runPython(true, withRequestText(code, text));
                     trace[4] = traceClock();
                     return reply;
                 })
                 && trace[0])
            trace[5] = traceClock();
    }
    if (clearInFlight)
        workerLink.snippetInFlight.store(false);
    // Once a run took its request the worker need not wait out its cycle for
    // what waits behind it (a request written later wakes it by itself), nor
    // for request.json once the snippet took it. Looked at after the flag is
    // cleared, so such a request is never missed. A run that could not start
    // Python wakes nobody: the worker's own rhythm queues it again.
    const bool wanted = workerLink.wakeAfterRun.exchange(false);
    struct stat st;
    if (kNotified && (focusGuard || tried)
        && (wanted
            || (!tried
                && (::lstat(state.requestPath.c_str(), &st) != 0
                    || st.st_ino != workerLink.dispatchedInode.load(std::memory_order_relaxed))))) {
        if (sarnet_platform::FileArrivalWatch* arrivals = workerLink.arrivals.load(std::memory_order_acquire))
            arrivals->wake();
    }
    // Focus goes back to the chat only after the worker may dispatch again.
    focusGuard.reset();
    if (trace[5])
        traceQueuedRun(queued, trace);
}

// Worker thread; returns at once.
void runOnMain(const char* code, bool clearInFlight, const std::string& queuedId, long long cycleStarted)
{
    const std::array<long long, 2> stamps{cycleStarted, cycleStarted ? traceClock() : 0};
    const bool queued = sarnet_platform::postToMainThread([code = std::string(code), clearInFlight, queuedId, stamps] {
        runQueuedSnippet(code, clearInFlight, queuedId, stamps);
    });
    // Without an application nothing will ever run it; let the next cycle retry
    // instead of leaving the in-flight flag set for good.
    if (!queued && clearInFlight)
        workerLink.snippetInFlight.store(false, std::memory_order_release);
}

}  // namespace sarnet_bridge

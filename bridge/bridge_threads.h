// The bridge's state, as owned objects whose thread rules their types say:
// the host's interpreter entry points (set on the main thread before the
// worker starts, read-only afterwards), what only the main thread touches
// (reached only through a MainThread token, which only code running there
// makes), the modal channel between the worker and the watch (its own
// locks), and what the worker and the main thread share (atomics only).
#pragma once

#include "platform.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include <sys/types.h>

namespace sarnet_bridge {

class RequestQueue;

// ---- the host's interpreter -----------------------------------------------------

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
// Optional: a queued request's reply is read back as UTF-8 (main-module global).
using PyUnicodeAsUTF8AndSizeFn = const char* (*)(void*, ssize_t*);

// The entry points of the host's interpreter, resolved at run time.
struct PythonApi {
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
    PyUnicodeAsUTF8AndSizeFn pyUnicodeAsUTF8AndSize = nullptr;

    // A queued request's reply can be read back from the interpreter.
    bool readsReplies() const
    {
        return pyUnicodeAsUTF8AndSize && pyImportAddModule && pyModuleGetDict && pyDictGetItemString && pyErrClear;
    }
};

// Read by any thread once the worker runs; nothing changes them then.
const PythonApi& python();
// Main thread, before the worker starts (startBridge, and tests).
PythonApi& installPython();

// ---- what only the main thread touches ------------------------------------------

// One answer the modal watch gave a dialog by itself, as automatic_answers.json
// records it.
struct AutomaticAnswer {
    unsigned long long seq = 0;  // 1, 2, ... within this process
    double at = 0;               // Unix time, seconds
    std::string rule;
    std::string dialog;  // the window title
    std::string text;    // the dialog's text, cut to 300 characters
    std::string answer;  // the button's text as shown
};

struct MainThreadState {
    bool pythonRunning = false;  // inside the snippet's run
    // The widget is an identity, never dereferenced.
    std::chrono::steady_clock::time_point lastAutoActionTime{};
    const void* lastAutoActionWidget = nullptr;
    std::deque<AutomaticAnswer> automaticAnswers;  // the last ones, oldest first
    unsigned long long lastAutomaticAnswerSeq = 0;
};

// Proof that the code holding it runs on the host's main thread: made only by
// here(), at the top of what the host or a queued call runs there, and passed
// down to whatever touches the main thread's state.
class MainThread
{
public:
    static MainThread here();
    MainThreadState& state() const;

private:
    MainThread() = default;
};

// ---- the modal channel -----------------------------------------------------------

// One modal command, as the worker read it.
struct ModalCommand {
    std::string op;  // "info" or "click"
    std::string button;
    long long windowId = 0;  // 0: any dialog
};

// The one modal command between the worker and the watch: the worker posts
// it and waits, the watch answers it on the main thread; and the text of
// the dialog that blocks the main thread, for the worker's blocked reply.
class ModalChannel
{
public:
    // Worker: the command the watch is to answer next.
    void post(ModalCommand command);
    // Worker: the watch's answer within `wait`, else nothing; the command is
    // gone afterwards either way.
    std::optional<std::string> answer(std::chrono::milliseconds wait);
    // The watch: answers the waiting command, if one waits, with `reply`;
    // true when it did.
    template <typename Reply>
    bool answerWith(Reply reply)
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!command || replied)
                return false;
            replied = reply(*command);
        }
        answered.notify_all();
        return true;
    }
    bool idle() const;

    void setBlockingDialog(std::string text);
    std::string blockingDialog() const;

private:
    mutable std::mutex lock;
    std::condition_variable answered;  // with lock
    std::optional<ModalCommand> command;
    std::optional<std::string> replied;
    mutable std::mutex dialogLock;  // never held with lock
    std::string dialogText;
};

ModalChannel& modalChannel();

// ---- what the worker and the main thread share -----------------------------------

struct WorkerLink {
    std::atomic<bool> started{false};
    // Set by the worker alone, from its state (Worker::enter).
    std::atomic<bool> mainBlocked{false};
    std::atomic<bool> snippetInFlight{false};
    // Inode of a request.json the last snippet run could not take (0: none);
    // stored before snippetInFlight is cleared, so the worker sees it.
    std::atomic<unsigned long long> untakenInode{0};
    // Something waits that the run in flight keeps from going to the main
    // thread: set by the worker before each try, cleared by the run's end,
    // which then ends the worker's wait. Without it nothing ends that wait.
    std::atomic<bool> wakeAfterRun{false};
    // The inode the last queued snippet was queued for.
    std::atomic<unsigned long long> dispatchedInode{0};
    // The worker's wait; the main thread ends it when a snippet took its request.
    std::atomic<sarnet_platform::FileArrivalWatch*> arrivals{nullptr};
    // Agents' queued requests (queue/): listed by the worker, taken and
    // answered on the main thread. Null until the worker made it, and for
    // good when the interpreter cannot hand a reply back.
    std::atomic<RequestQueue*> mainQueue{nullptr};
};

}  // namespace sarnet_bridge

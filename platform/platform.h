// Every fact that differs between the real host's OS and ours lives here.
// One implementation per OS; no other file tests the OS.
#pragma once

#include <QString>
#include <QtGlobal>
#include <functional>
#include <memory>
#include <string>

class QWidget;

namespace sarnet_platform {

// Runs `work` later on the main thread, served by the host's ordinary event
// loop. Safe to call from any thread. Returns false when there is no
// application object to run it.
bool postToMainThread(std::function<void()> work);

// Calls `tick` every `intervalMs`, first after `intervalMs`, on the main
// thread, also while a modal dialog runs its own event loop. Never stopped.
// Main thread only.
void startRepeatingTimer(int intervalMs, void (*tick)());

// The host's interpreter library, opened only if already loaded.
const char* pythonLibrary();

// The running host's version string ("2025.1.0").
QString hostVersion();

// The window-system number of the widget's top-level window.
qint64 nativeWindowNumber(QWidget* widget);

// Login shell when SHELL is not set.
QString defaultLoginShell();

// File-name suffix of shared libraries (".so").
const char* sharedLibrarySuffix();

// Who would accept a TCP connection to 127.0.0.1:port. Mine only when at
// least one socket listens there and every one that could take the
// connection belongs to this process's user; Unknown when the system's
// socket table cannot be read.
enum class LoopbackListener {
    Mine,
    OtherUser,
    None,
    Unknown
};
LoopbackListener loopbackListener(quint16 port);

// Called in a freshly forked child before it runs another program: ties the
// child's life to `parent` where the OS can (a killed host takes its child
// along). Only async-signal-safe calls; returns false when `parent` is
// already gone.
bool dieWithParent(qint64 parent);

// Ends a thread's wait soon after a file of one name arrives in any watched
// directory: moved in, or closed after writing (so a file written in place is
// complete; in a queue folder, where requests arrive by rename, only moved in),
// and when a watched directory itself changes mode or owner, is removed or is
// moved away. Linux: inotify. macOS: a kqueue with EVFILT_VNODE (NOTE_WRITE) on
// each directory's descriptor, opened with O_EVTONLY, and EVFILT_USER for
// wake(); a directory event carries no name there, so any change wakes.
// A notification can be missed (a directory replaced between two watch()
// calls), so callers keep looking on a timer as well.
class FileArrivalWatch
{
public:
    explicit FileArrivalWatch(std::string fileName);
    ~FileArrivalWatch();
    FileArrivalWatch(const FileArrivalWatch&) = delete;
    FileArrivalWatch& operator=(const FileArrivalWatch&) = delete;

    // Watches `directory` as it is now; call again once it was replaced.
    // With `anyRequest`, every name ending in ".json" counts (a queue folder).
    bool watch(const std::string& directory, bool anyRequest = false);
    // Waits up to `timeoutMs`; true when an arrival or wake() ended it early.
    // Without notifications it only sleeps.
    bool wait(int timeoutMs);
    // Any thread: ends the current or the next wait() at once.
    void wake();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// The start time of process `pid` as the system keeps it, as decimal text
// (Linux: field 22 of /proc/<pid>/stat, clock ticks since boot; macOS: the
// kinfo_proc start time in microseconds). Empty when there is no such live
// process (a zombie counts as gone). Tells a reused pid from its first owner.
std::string processStartTime(long pid);

}  // namespace sarnet_platform

// The owned parts of the bridge's state whose thread rules bridge_threads.h
// states: the interpreter's entry points, the main thread's own state and
// the modal channel.
#include "bridge_threads.h"

#include <QCoreApplication>
#include <QThread>

namespace sarnet_bridge {

namespace {

PythonApi installed;

}  // namespace

const PythonApi& python()
{
    return installed;
}

PythonApi& installPython()
{
    return installed;
}

MainThread MainThread::here()
{
    // Without an application there is no other thread that could be the main one yet.
    Q_ASSERT(!QCoreApplication::instance() || QThread::currentThread() == QCoreApplication::instance()->thread());
    return MainThread();
}

MainThreadState& MainThread::state() const
{
    static MainThreadState state;
    return state;
}

void ModalChannel::post(ModalCommand next)
{
    std::lock_guard<std::mutex> guard(lock);
    command = std::move(next);
    replied.reset();
}

std::optional<std::string> ModalChannel::answer(std::chrono::milliseconds wait)
{
    std::unique_lock<std::mutex> guard(lock);
    // The lock is released while waiting; the watch signals its answer.
    answered.wait_for(guard, wait, [this] { return replied.has_value(); });
    std::optional<std::string> reply = std::move(replied);
    command.reset();
    replied.reset();
    return reply;
}

bool ModalChannel::idle() const
{
    std::lock_guard<std::mutex> guard(lock);
    return !command;
}

void ModalChannel::setBlockingDialog(std::string text)
{
    std::lock_guard<std::mutex> guard(dialogLock);
    dialogText = std::move(text);
}

std::string ModalChannel::blockingDialog() const
{
    std::lock_guard<std::mutex> guard(dialogLock);
    return dialogText;
}

ModalChannel& modalChannel()
{
    static ModalChannel channel;
    return channel;
}

}  // namespace sarnet_bridge

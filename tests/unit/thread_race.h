// For the libraries whose answers live in one static buffer: a second thread
// calls the export while the main thread does, many times at once, as a
// handler's worker thread might next to the host.
#pragma once

#include <QByteArray>
#include <atomic>
#include <functional>
#include <thread>

struct RaceResult
{
    QByteArray mainWrong;   // the first main-thread answer that was not `mainExpected`
    QByteArray otherWrong;  // the first other-thread answer that was not `otherExpected`
};

// Both sides start together and call `rounds` times each; every answer is
// copied at once, as a caller must.
inline RaceResult raceCalls(const std::function<const char*()>& onMain, const QByteArray& mainExpected,
                            const std::function<const char*()>& offMain, const QByteArray& otherExpected,
                            int rounds = 20000)
{
    RaceResult result;
    std::atomic<bool> go{false};
    std::thread other([&] {
        while (!go.load())
            std::this_thread::yield();
        for (int i = 0; i < rounds; ++i) {
            const QByteArray answer(offMain());
            if (answer != otherExpected && result.otherWrong.isEmpty())
                result.otherWrong = answer;
        }
    });
    go.store(true);
    for (int i = 0; i < rounds; ++i) {
        const QByteArray answer(onMain());
        if (answer != mainExpected && result.mainWrong.isEmpty())
            result.mainWrong = answer;
    }
    other.join();
    return result;
}

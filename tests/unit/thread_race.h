// For the libraries whose answers live in one static buffer: a second thread
// calls the export while the main thread does, many times at once, as a
// handler's worker thread might next to the host.
#pragma once

#include <QByteArray>
#include <atomic>
#include <functional>
#include <thread>

// Both sides start together and call `rounds` times each; every answer is
// copied at once, as a caller must. Returns the first answer that was not
// the one its side expects, saying which side got it; empty when none.
inline QByteArray raceCalls(const std::function<const char*()>& onMain, const QByteArray& mainExpected,
                            const std::function<const char*()>& offMain, const QByteArray& otherExpected,
                            int rounds = 20000)
{
    QByteArray mainWrong, otherWrong;
    std::atomic<bool> go{false};
    std::thread other([&] {
        while (!go.load())
            std::this_thread::yield();
        for (int i = 0; i < rounds; ++i) {
            const QByteArray answer(offMain());
            if (answer != otherExpected && otherWrong.isEmpty())
                otherWrong = "the other thread got " + answer;
        }
    });
    go.store(true);
    for (int i = 0; i < rounds; ++i) {
        const QByteArray answer(onMain());
        if (answer != mainExpected && mainWrong.isEmpty())
            mainWrong = "the main thread got " + answer;
    }
    other.join();
    return mainWrong.isEmpty() ? otherWrong : mainWrong;
}

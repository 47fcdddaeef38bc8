// The chat server supervision reading a server that prints 0, 10 and 40 MB
// of other output before its readiness line: time from launch to the
// address being recognised, and the scan's own cost per MB of output.
// No main window exists, so no web view is built; only the supervision runs.
#include "chat_dock_internal.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>

#include <cstdio>

namespace {

// One figure; a target of 0 means it is only shown.
void figure(const QString& name, double value, const char* unit, double target = 0)
{
    QJsonObject line{{"bench", name}, {"value", value}, {"unit", unit}, {"better", "lower"}};
    if (target > 0)
        line.insert("target", target);
    std::printf("%s\n", QJsonDocument(line).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
}

// Prints argv[1] MB of log lines, then the readiness line, then waits.
const char* const server =
    "import sys, time\n"
    "line = b'x' * 99 + b'\\n'\n"
    "block = line * 10486\n"
    "out = sys.stdout.buffer\n"
    "for _ in range(int(sys.argv[1]) * 1024 * 1024 // len(block)):\n"
    "    out.write(block)\n"
    "out.write(b'Sarnet chat (bench): http://127.0.0.1:4567/\\n')\n"
    "out.flush()\n"
    "time.sleep(600)\n";

// Runs the event loop, as the host does, until done() or the time-out.
bool runUntil(const std::function<bool()>& done, int timeoutMs)
{
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    check.start(1);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    return done();
}

double launchToReadiness(const QString& folder, int megabytes)
{
    QFile description(folder + "/server.json");
    description.open(QIODevice::WriteOnly | QIODevice::Truncate);
    description.write(QJsonDocument(QJsonObject{{"command", QJsonArray{"/usr/bin/python3", "-c", server,
                                                                       QString::number(megabytes)}},
                                                {"bundled", true}})
                          .toJson());
    description.close();
    QElapsedTimer clock;
    clock.start();
    sarnet_chat::openChat(folder);
    if (!runUntil([] { return !sarnet_chat::chatAddress().isEmpty(); }, 120000))
        return -1;
    const double ms = clock.nsecsElapsed() / 1e6;
    sarnet_chat::serverProcess()->kill();
    runUntil([] { return !sarnet_chat::serverProcess(); }, 10000);
    return ms;
}

double scanPerMegabyte(int megabytes)
{
    const QByteArray chunk = QByteArray(99, 'x').append('\n').repeated(655);  // about 64 KB, as a pipe gives it
    const qsizetype total = qsizetype(megabytes) * 1024 * 1024;
    QElapsedTimer clock;
    clock.start();
    sarnet_chat::ReadinessScan scan;
    for (qsizetype fed = 0; fed < total; fed += chunk.size())
        if (!scan.feed(chunk).isEmpty())
            return -1;
    if (scan.feed("Sarnet chat (bench): http://127.0.0.1:4567/\n").isEmpty())
        return -1;
    return clock.nsecsElapsed() / 1e6 / megabytes;
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("DRAPIX_MCP_COMM_DIR", (home.path() + "/comm").toUtf8());
    qunsetenv("SARNET_CHAT_URL");
    for (int megabytes : {0, 10, 40})
        figure(QString("chat readiness after %1 MB of output").arg(megabytes), launchToReadiness(home.path(), megabytes),
               "ms", 1000);
    figure("chat readiness scan alone, per MB of output", scanPerMegabyte(40), "ms");
    return 0;
}

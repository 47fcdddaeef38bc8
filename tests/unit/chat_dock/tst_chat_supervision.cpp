// Chat server supervision against fake servers (small shell and Python
// scripts) and the real stand-in server of agent/.
#include "chat_dock.h"
#include "chat_dock_internal.h"
#include "chat_test_main.h"
#include "platform.h"

#include <QDir>
#include <QDockWidget>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMainWindow>
#include <QMessageBox>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTcpServer>
#include <QTimer>
#include <QWebEngineView>

#include <optional>

#include <sys/stat.h>
#include <unistd.h>

using sarnet_chat::chatAddress;
using sarnet_chat::serverProcess;

namespace {

// Closes every message box as soon as it runs, and remembers what it said.
struct DialogCatcher {
    // Entry i of this list and of texts come from the same box. Tests take texts.size() as the
    // number of dialogs raised so far, and an empty list as proof that a failure stayed silent.
    QStringList titles;
    QStringList texts;
    // Fires inside the event loop that a modal box runs, so a box can be closed while the call
    // that raised it has yet to return.
    QTimer timer;

    DialogCatcher()
    {
        QObject::connect(&timer, &QTimer::timeout, [this] {
            // The cast gives null when no modal widget is open or when it is not a message box,
            // and then the tick does nothing. Accepting the box hides it, so the next tick does
            // not record it a second time.
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                titles << box->windowTitle();
                texts << box->text();
                box->accept();
            }
        });
        // A box stays up for about 20 ms at most. The fixed waits of 50 and 100 ms in the tests
        // below are therefore long enough for one to be caught and counted.
        timer.start(20);
    }
};

// A file that cannot be opened reads as empty text, so the polling checks may call this before the
// file exists.
QString readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Gives the whole log, not only its last entry. Since init() removes the file, what a test finds
// here was written during that test, and endsWith() checks the latest entry.
QString eventLog()
{
    return readAll(QDir::homePath() + "/.sarnet/plugin/python_start.log");
}

// Asked for at each call instead of being kept, because logsAndTheirFoldersArePrivate() moves the
// folder through an environment variable while it runs.
QString serverLogPath()
{
    return sarnet_chat::bridgeFolder() + "/chat_server.log";
}

// Empty when the state has no "url" entry, which is how the tests recognise the starting page.
QString pageUrl()
{
    return sarnet_chat::dockState().pageState.value("url").toString();
}

// A server started directly: `sh -c script` (the appended arguments land in $0...).
QJsonObject shellServer(const QString& script)
{
    // "bundled" makes the launch run the command directly, without the login shell. With `sh -c`,
    // the first appended argument becomes $0 and the others $1 onwards, so "--port 0 --parent
    // <pid>" does not disturb the script.
    return QJsonObject{{"command", QJsonArray{"/bin/sh", "-c", script}}, {"bundled", true}};
}

// Restores an environment variable when the test ends.
struct ScopedEnv {
    QByteArray name;
    // Without a value the variable was not set at all, which is different from being set to empty
    // text. The destructor needs the difference to put back the exact earlier state.
    std::optional<QByteArray> old;
    ScopedEnv(const char* variable, const std::optional<QByteArray>& value) : name(variable)
    {
        if (qEnvironmentVariableIsSet(variable))
            old = qgetenv(variable);
        // No value removes the variable. A child process inherits the environment it is started
        // with, so the object has to be created before openChat() launches the server.
        value ? qputenv(variable, *value) : qunsetenv(variable);
    }
    // Runs as the test function returns, also when a failed check returns early, and so before
    // cleanup() is called.
    ~ScopedEnv() { old ? qputenv(name, *old) : qunsetenv(name); }
};

// The reason given for there being no running chat, kept in the page state next to "url". It is
// empty when there is no such entry.
QString stopped()
{
    return sarnet_chat::dockState().pageState.value("stopped").toString();
}

// Alive and not a zombie.
bool alive(qint64 pid)
{
    // The entry in /proc disappears once the process has ended and has been reaped, so a failed
    // open means that it is gone.
    QFile stat(QString("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    // The state letter follows the command name, which stands in parentheses and may itself
    // contain spaces or a parenthesis, so the search goes for the last one. In "4711 (sleep) S 1"
    // the offset of 2 skips ") " and lands on "S". A killed orphan that its new parent has not
    // reaped yet shows "Z" and counts as dead.
    return text.mid(text.lastIndexOf(')') + 2, 1) != "Z";
}

int mode(const QString& path)
{
    struct stat info {
    };
    // The mask drops the file type bits, so a regular file with st_mode 0100600 gives 0600. A path
    // that cannot be examined gives -1, which equals no expected mode and so fails the comparison.
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
}

// A program listening on a free port of `host`, run as this user or as
// uid 65534 (which needs root, for setpriv).
struct Listener {
    QProcess process;
    // Stays 0 until the child has reported its port, so 0 also means that the start failed.
    int port = 0;

    bool start(const QString& host, bool otherUser)
    {
        // Binding to port 0 lets the kernel choose a free port. The script listens before it
        // prints, so the port is already in the socket table when start() reads the number. The
        // flush is needed because Python buffers output to a pipe and would hold the line back
        // while it sleeps. The sleep also limits the life of a listener that nobody kills.
        const QString script =
            "import socket, sys, time\n"
            "s = socket.socket(socket.AF_INET6 if ':' in sys.argv[1] else socket.AF_INET)\n"
            "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
            "s.bind((sys.argv[1], 0)); s.listen()\n"
            "print(s.getsockname()[1], flush=True)\n"
            "time.sleep(120)\n";
        QStringList command{"/usr/bin/python3", "-c", script, host};
        // setpriv replaces itself with the Python program, so the process that the destructor
        // kills is the listener itself.
        if (otherUser)
            command = QStringList{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"} + command;
        // start() takes the list by reference, so it sees the list after takeFirst() has removed
        // the program name, in whatever order the two arguments are evaluated.
        process.start(command.takeFirst(), command);
        // Also fails when the script ends without output, as it does when the address cannot be
        // bound. loopbackListener() uses this to skip IPv6 rows on a machine without IPv6.
        if (!process.waitForReadyRead(10000))
            return false;
        port = process.readLine().trimmed().toInt();
        return port > 0;
    }

    // Waiting after the kill reaps the child, so neither a running process nor its port is left
    // for the next data row.
    ~Listener()
    {
        process.kill();
        process.waitForFinished();
    }
};

// A port nothing listens on (as far as anything can tell).
int closedPort()
{
    QTcpServer probe;
    // Without a port argument the system picks a free one. The probe closes when the function
    // returns, so the number is free again, though not reserved; callers use it at once.
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort();
}

}  // namespace

// Each test writes a server.json into a temporary folder, passes that folder to openChat(), and
// then watches the dock state, the two logs and the caught dialogs. The chat's state is global to
// the process, so init() and cleanup() run around every data row to keep one row from seeing the
// server, dock or log of another.
class TestChatSupervision : public QObject
{
    Q_OBJECT

    QMainWindow* window = nullptr;
    // The folder given to openChat(), which looks for server.json there. Tests also keep their
    // scripts and marker files in it, so these vanish with it.
    QTemporaryDir* folder = nullptr;
    // Exists from init() to cleanup(), so a dialog raised at any point of a test is closed instead
    // of blocking it.
    DialogCatcher* dialogs = nullptr;

    void describe(const QJsonObject& description) { describeRaw(QJsonDocument(description).toJson()); }

    // Takes bytes instead of a JSON object so that failures() can also write descriptions that are
    // malformed. A test that calls neither this nor describe() runs without a server.json.
    void describeRaw(const QByteArray& text)
    {
        QFile file(folder->filePath("server.json"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The text reaches the disk when the file object closes at the end of this function, so
        // openChat() reads the complete description.
        file.write(text);
    }

private slots:
    void init()
    {
        window = new QMainWindow;
        window->resize(1200, 800);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        folder = new QTemporaryDir;
        dialogs = new DialogCatcher;
        // Both logs have to start out absent: some tests compare the server log as a whole or from
        // its first character, and an old entry could satisfy a check on the event log.
        QFile::remove(serverLogPath());
        QFile::remove(QDir::homePath() + "/.sarnet/plugin/python_start.log");
    }

    void cleanup()
    {
        // Every fake server ends by itself; none may outlive its test.
        QTRY_VERIFY_WITH_TIMEOUT(!serverProcess(), 10000);
        // The chat is disposed of while the window still exists, and the catcher goes only
        // afterwards, so a dialog raised during disposal would still be closed.
        sarnet_chat_dispose();
        delete dialogs;
        delete folder;
        delete window;
    }

    // An empty address in a row means that the pattern must not match. The rows differ from the
    // announced line in one respect each, so a failing row names the part of the pattern that
    // changed.
    void readinessPattern_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("address");
        const QString line = "Sarnet chat (Drapix 2025.1.0): http://127.0.0.1:4567/";
        QTest::newRow("the announced line") << line << "http://127.0.0.1:4567/";
        QTest::newRow("trailing white space") << line + " \t"
                                              << "http://127.0.0.1:4567/";
        QTest::newRow("a line among other output")
            << "warning: slow disk\n" + line + "\nserving"
            << "http://127.0.0.1:4567/";
        QTest::newRow("the first of two lines wins")
            << line + "\nSarnet chat (x): http://127.0.0.1:9/\n"
            << "http://127.0.0.1:4567/";
        QTest::newRow("empty parentheses") << "Sarnet chat (): http://127.0.0.1:1/"
                                           << "http://127.0.0.1:1/";
        // The pattern only asks for digits and does not check the range of the port. That is left
        // to the scan, which skips ports 0 and 99999 in the rows of readinessScan_data().
        QTest::newRow("port 0 matches (the scan refuses it)") << "Sarnet chat (x): http://127.0.0.1:0/"
                                                              << "http://127.0.0.1:0/";
        QTest::newRow("a parenthesised text that runs into the next line")
            << "Sarnet chat (a\nb): http://127.0.0.1:4567/"
            << "";
        QTest::newRow("another host") << "Sarnet chat (x): http://localhost:4567/"
                                      << "";
        QTest::newRow("https") << "Sarnet chat (x): https://127.0.0.1:4567/"
                               << "";
        QTest::newRow("no port") << "Sarnet chat (x): http://127.0.0.1/"
                                 << "";
        QTest::newRow("no final slash") << "Sarnet chat (x): http://127.0.0.1:4567"
                                        << "";
        QTest::newRow("a path after the slash") << "Sarnet chat (x): http://127.0.0.1:4567/chat"
                                                << "";
        // The address must be the last thing on its line apart from white space, so text that
        // merely mentions the address does not count as the announcement.
        QTest::newRow("text after the address") << line + " ready"
                                                << "";
        QTest::newRow("text before the words") << "> " + line << "";
        QTest::newRow("a closing parenthesis inside") << "Sarnet chat (a) b): http://127.0.0.1:4567/"
                                                      << "";
    }

    void readinessPattern()
    {
        QFETCH(QString, output);
        QFETCH(QString, address);
        const QRegularExpressionMatch match = sarnet_chat::readinessPattern().match(output);
        // The first group holds the address alone, without the words before it or the white space
        // after it.
        QCOMPARE(match.hasMatch() ? match.captured(1) : QString(), address);
    }

    // Each row lists the pieces in which output arrives. Index -1 with an empty address means that
    // no piece may complete an announcement.
    void readinessScan_data()
    {
        QTest::addColumn<QByteArrayList>("chunks");
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("foundAt");  // index of the chunk that completes it
        const QByteArray line = "Sarnet chat (dev): http://127.0.0.1:4567/";
        const QString address = "http://127.0.0.1:4567/";
        // The first piece stops right before the port, so feeding it gives nothing. The second
        // completes the line, hence index 1. The third is never fed, because the test returns at
        // the first address found.
        QTest::newRow("a line split across chunks is found with its second part")
            << QByteArrayList{"banner\nSarnet chat (dev): http://127.0.0.1:", "4567/\n", "after\n"} << address << 1;
        QTest::newRow("an unfinished last line is found before its line feed") << QByteArrayList{line} << address << 0;
        QTest::newRow("the first announcing line wins")
            << QByteArrayList{"Sarnet chat (a): http://127.0.0.1:1/\nSarnet chat (b): http://127.0.0.1:2/\n"}
            << "http://127.0.0.1:1/" << 0;
        // Pieces 0 and 1 look like announcements but have ports outside the valid range. They must
        // neither give an address nor end the search, so the address comes from piece 2.
        QTest::newRow("ports 0 and 99999 announce nothing, a later line still does")
            << QByteArrayList{"Sarnet chat (x): http://127.0.0.1:0/\n", "Sarnet chat (x): http://127.0.0.1:99999/\n",
                              line + "\n"}
            << address << 2;
        // 200 pieces of 1000 bytes make one line of 200,000 bytes without a line feed. Piece 200
        // starts with the line feed that ends it, so the announcement still begins its own line.
        QByteArrayList longLine(200, QByteArray(1000, 'x'));
        longLine << "\n" + line + "\n";
        QTest::newRow("a long line of other output in many chunks, then the line") << longLine << address << 200;
        QTest::newRow("a carriage return before the line feed is white space")
            << QByteArrayList{line + "\r\n"} << address << 0;
        // Joined together the pieces would read like an announcement with a line feed inside the
        // parentheses. The scan must not match across that line feed.
        QTest::newRow("the parenthesised text ends with its line")
            << QByteArrayList{"Sarnet chat (a\n", "b): http://127.0.0.1:4567/\n"} << "" << -1;
        QTest::newRow("bytes that are not UTF-8 before the line") << QByteArrayList{"\xff\xfe\n", line + "\n"}
                                                                  << address << 1;
    }

    void readinessScan()
    {
        QFETCH(QByteArrayList, chunks);
        QFETCH(QString, address);
        QFETCH(int, foundAt);
        sarnet_chat::ReadinessScan scan;
        for (int i = 0; i < chunks.size(); ++i) {
            const QString found = scan.feed(chunks[i]);
            if (!found.isEmpty()) {
                QCOMPARE(found, address);
                QCOMPARE(i, foundAt);
                return;
            }
        }
        // Reached only when no piece gave an address. A row that expected one has an index of 0 or
        // more and fails here.
        QCOMPARE(-1, foundAt);
    }

    void readinessScanClearForgetsTheUnfinishedLine()
    {
        sarnet_chat::ReadinessScan scan;
        QCOMPARE(scan.feed("Sarnet chat (x): http://127.0.0.1:"), QString());
        scan.clear();
        // Without the clear() this piece would complete the address, just as the second piece does
        // in the first row of readinessScan_data(). On its own it is no announcement.
        QCOMPARE(scan.feed("4567/\n"), QString());
    }

    void lineSplitAcrossReadsOpensTheDock()
    {
        // The pause between the two printf calls makes the address arrive in two reads. The last
        // pause keeps the server alive long enough for the polling check to see its address before
        // the exit clears it.
        describe(shellServer("echo banner; printf 'Sarnet chat (dev): http://127.0.0.1:'; sleep 0.3; "
                             "printf '4567/\\n'; echo after; sleep 0.3"));
        sarnet_chat::openChat(folder->path());
        QVERIFY(serverProcess());
        QCOMPARE(pageUrl(), QString());  // the starting page while it starts
        QTRY_COMPARE(chatAddress(), QString("http://127.0.0.1:4567/"));
        QCOMPARE(pageUrl(), QString("http://127.0.0.1:4567/"));
        // The multiline option lets ^ match at any line, since this entry need not be the first in
        // the log.
        QVERIFY(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d chat server: http://127.0.0.1:4567/\n",
                                   QRegularExpression::MultilineOption)
                    .match(eventLog())
                    .hasMatch());

        // An exit after readiness is only logged.
        QTRY_VERIFY(!serverProcess());
        QCOMPARE(chatAddress(), QString());
        QVERIFY(eventLog().endsWith(" chat server exited with code 0\n"));
        // The log holds the output joined as the server wrote it, including what came after the
        // announcement, so logging goes on once the address has been found.
        QCOMPARE(readAll(serverLogPath()), QString("banner\nSarnet chat (dev): http://127.0.0.1:4567/\nafter\n"));
        QVERIFY(dialogs->texts.isEmpty());
        // Its address went with it.
        QCOMPARE(pageUrl(), QString());
        QCOMPARE(stopped(), QString("The chat server exited with code 0."));
        // The page must also lose its permission for the old address, since another program could
        // take the port after the server has gone.
        QVERIFY(dynamic_cast<sarnet_chat::LocalPage*>(sarnet_chat::dockState().view->page())->allowed.isEmpty());
    }

    void secondOpenWhileStartingLaunchesNothing()
    {
        // Every launch appends one line, so the contents of this file tell how many servers were
        // really started.
        const QString starts = folder->filePath("starts");
        // The pause keeps the first server in its starting phase during the second openChat(). The
        // exit without an announcement then counts as a failure and raises the dialog that the
        // test waits for.
        describe(shellServer("echo started >> '" + starts + "'; sleep 0.5; exit 4"));
        sarnet_chat::openChat(folder->path());
        QProcess* first = serverProcess();
        QVERIFY(first);
        sarnet_chat::openChat(folder->path());
        QCOMPARE(serverProcess(), first);
        QTRY_COMPARE(dialogs->texts.size(), 1);
        QCOMPARE(readAll(starts), QString("started\n"));
        // After the failure the next invocation tries again.
        sarnet_chat::openChat(folder->path());
        QTRY_COMPARE(dialogs->texts.size(), 2);
        QCOMPARE(readAll(starts), QString("started\nstarted\n"));
    }

    // "summary" is the part shared by the dialog, the event log and the starting page. "detailed"
    // tells whether the dialog also names the server log, which it does not when the description
    // gives no command to run.
    void failures_data()
    {
        QTest::addColumn<QByteArray>("description");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<bool>("detailed");
        const auto shell = [](const QString& script) { return QJsonDocument(shellServer(script)).toJson(); };
        QTest::newRow("an exit with code 3 before the readiness line")
            << shell("echo starting; exit 3") << "its server exited with code 3 before it was ready." << true;
        // Exit code 0 is a failure too: what counts is that the server ended before it announced
        // an address the chat accepts.
        QTest::newRow("an announcement on another host is no readiness line")
            << shell("echo 'Sarnet chat (x): http://localhost:4567/'")
            << "its server exited with code 0 before it was ready." << true;
        QTest::newRow("an https announcement is no readiness line")
            << shell("echo 'Sarnet chat (x): https://127.0.0.1:4567/'")
            << "its server exited with code 0 before it was ready." << true;
        QTest::newRow("an announcement without a port is no readiness line")
            << shell("echo 'Sarnet chat (x): http://127.0.0.1/'")
            << "its server exited with code 0 before it was ready." << true;
        QTest::newRow("port 0 announces nothing") << shell("echo 'Sarnet chat (x): http://127.0.0.1:0/'")
                                                  << "its server exited with code 0 before it was ready." << true;
        QTest::newRow("port 99999 announces nothing") << shell("echo 'Sarnet chat (x): http://127.0.0.1:99999/'")
                                                      << "its server exited with code 0 before it was ready." << true;
        QTest::newRow("a server killed by a signal")
            << shell("kill -9 $$") << "its server was stopped by signal 9 (SIGKILL) before it was ready." << true;
        QTest::newRow("a program that does not exist")
            << QByteArray(R"({"command": ["/nonexistent/sarnet-chat-server"], "bundled": true})")
            << "its server could not be run." << true;
        // Without "bundled" the launch goes through the login shell. The shell itself starts, so
        // the failure is the missing program, and the message can name it.
        QTest::newRow("a program the login shell cannot find")
            << QByteArray(R"({"command": ["/nonexistent/sarnet-chat-server"]})")
            << "its server could not be run: /nonexistent/sarnet-chat-server was not found." << true;
        const QString noCommand = "sarnet_chat/server.json names no command. Reinstall the chat plugin.";
        QTest::newRow("an empty command") << QByteArray(R"({"command": []})") << noCommand << false;
        QTest::newRow("a command that is a string") << QByteArray(R"({"command": "python3 server.py"})") << noCommand
                                                    << false;
        QTest::newRow("no command key") << QByteArray(R"({"bundled": true})") << noCommand << false;
        QTest::newRow("a description that is not JSON") << QByteArray("command: [python3]") << noCommand << false;
    }

    void failures()
    {
        QFETCH(QByteArray, description);
        QFETCH(QString, summary);
        QFETCH(bool, detailed);
        // Fixes the login shell, so that the row without "bundled" gives the same result whatever
        // shell the user of this machine has.
        ScopedEnv shell("SHELL", QByteArray("/bin/sh"));
        describeRaw(description);
        sarnet_chat::openChat(folder->path());
        QTRY_COMPARE(dialogs->texts.size(), 1);
        QCOMPARE(dialogs->titles.first(), QString("Sarnet"));
        QString text = "The Sarnet chat could not start: " + summary;
        if (detailed)
            text += "\n\nDetails: " + serverLogPath();
        QCOMPARE(dialogs->texts.first(), text);
        // The summary must be the last entry, so nothing may be logged after the failure, such as
        // a second report of the same exit.
        QVERIFY2(eventLog().endsWith(" chat server: " + summary + "\n"), qPrintable(eventLog()));
        QVERIFY(!serverProcess());
        QCOMPARE(chatAddress(), QString());
        // The dock stays on its starting page.
        QVERIFY(sarnet_chat::dockState().dock);
        QCOMPARE(pageUrl(), QString());
        QCOMPARE(stopped(), "The chat could not start: " + summary);
    }

    // A server whose wrapper started something else: however the server
    // ends, nothing of its process group is left.
    void nothingOfTheServersGroupOutlivesIt_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("end");
        // A non-interactive shell leaves a background job in its own process group, so the sleep
        // is a member of the server's group. It would run for 300 seconds, far longer than the
        // checks wait, so its end shows that it was killed.
        const QString start = "sleep 300 & echo $! > \"$SARNET_TEST_PID\"; ";
        const QString ready = "echo 'Sarnet chat (x): http://127.0.0.1:4567/'; ";
        QTest::newRow("the host quits") << start + ready + "wait"
                                        << "quit";
        // The pause gives the test time to find the sleep alive before the shell exits and the
        // group is cleared.
        QTest::newRow("the server exits after readiness") << start + ready + "sleep 0.3; exit 0"
                                                          << "exit";
        QTest::newRow("the server exits before readiness") << start + "sleep 0.3; exit 3"
                                                           << "exit";
        QTest::newRow("the server does not answer in time") << start + "wait"
                                                            << "time-out";
    }

    void nothingOfTheServersGroupOutlivesIt()
    {
        QFETCH(QString, script);
        QFETCH(QString, end);
        const QString pidFile = folder->filePath("sleep.pid");
        ScopedEnv pidPath("SARNET_TEST_PID", pidFile.toUtf8());
        describe(shellServer(script));
        sarnet_chat::openChat(folder->path());
        // Becomes null when the supervision deletes the process, so it can be held across the
        // server's end.
        QPointer<QProcess> process = serverProcess();
        QVERIFY(process);
        // The shell creates the file before echo writes to it, so the check waits for content and
        // not just for the file to exist.
        QTRY_VERIFY(!readAll(pidFile).trimmed().isEmpty());
        const qint64 left = readAll(pidFile).trimmed().toLongLong();
        // Without this check the last one could pass for a process that had never run.
        QVERIFY(alive(left));
        if (end == "quit") {
            QTRY_VERIFY(!chatAddress().isEmpty());
            // Emits the application's signal without ending the test program. The direct
            // connection runs the slots before the call returns, so the next check can look at the
            // process without waiting.
            QVERIFY(QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection));
            QCOMPARE(process->state(), QProcess::NotRunning);  // reaped
            // The process object still exists after the quit handling, so the test deletes it
            // before the common checks below.
            delete process.data();
        } else if (end == "time-out") {
            // Changing the interval of a running timer restarts it, so the time-out comes after 50
            // ms instead of a minute.
            process->findChild<QTimer*>("sarnet_chat_server_timeout")->setInterval(50);
        }
        QTRY_VERIFY(!serverProcess());
        // Polled, because the end of the group member may become visible slightly later than that
        // of the server.
        QTRY_VERIFY(!alive(left));
    }

    void logsAndTheirFoldersArePrivate()
    {
        QTemporaryDir root;
        // None of the three levels exists yet, so the chat has to create them all, and the loop
        // below checks each one and not just the innermost.
        const QString comm = root.filePath("a/b/comm");
        ScopedEnv commDir("DRAPIX_MCP_COMM_DIR", comm.toUtf8());
        // Folders left by earlier tests would keep the mode they have. Removing them forces the
        // chat to create them again.
        QDir(QDir::homePath() + "/.sarnet").removeRecursively();
        // A failing server is enough to get both logs written: its output goes to the server log
        // and its exit to the event log.
        describe(shellServer("echo starting; exit 3"));
        sarnet_chat::openChat(folder->path());
        QTRY_COMPARE(dialogs->texts.size(), 1);
        for (const QString& made : {root.filePath("a"), root.filePath("a/b"), comm, QDir::homePath() + "/.sarnet",
                                    QDir::homePath() + "/.sarnet/plugin"})
            QVERIFY2(mode(made) == 0700, qPrintable(QString("%1: %2").arg(made).arg(mode(made), 0, 8)));
        for (const QString& log : {comm + "/chat_server.log", QDir::homePath() + "/.sarnet/plugin/python_start.log"})
            QVERIFY2(mode(log) == 0600, qPrintable(QString("%1: %2").arg(log).arg(mode(log), 0, 8)));
        QCOMPARE(mode(root.path()), 0700);  // QTemporaryDir's own, left as it was
    }

    void outputBeforeAnExitLandsInTheServerLog()
    {
        // Both output channels must end up in the same log. Their order is not checked, since they
        // may arrive separately.
        describe(shellServer("echo 'first line'; echo 'to stderr' >&2; exit 3"));
        sarnet_chat::openChat(folder->path());
        QTRY_COMPARE(dialogs->texts.size(), 1);
        const QString log = readAll(serverLogPath());
        QVERIFY2(log.contains("first line\n") && log.contains("to stderr\n"), qPrintable(log));
    }

    void serverLogIsBounded_data()
    {
        QTest::addColumn<bool>("folderAtPrevious");
        QTest::newRow("the full log moves to chat_server.log.1") << false;
        QTest::newRow("a folder at chat_server.log.1: the log starts afresh in place") << true;
    }

    // 3.5 MiB of output, as a flooded server logs: each file stays within
    // 1 MiB, the latest output in chat_server.log. (A line the server's
    // output brought in two reads may start in one file and end in the next.)
    void serverLogIsBounded()
    {
        QFETCH(bool, folderAtPrevious);
        const QString log = serverLogPath();
        QFile::remove(log);
        QFile::remove(log + ".1");
        // Removes only an empty folder, while the line before removes only a file. Together they
        // clear whichever of the two an earlier run that stopped halfway left behind.
        QDir().rmdir(log + ".1");
        if (folderAtPrevious)
            QVERIFY(QDir().mkpath(log + ".1"));
        // 150000 lines of 23 bytes each, line feed included, make 3,450,000 bytes, more than three
        // times the limit of 1,048,576. The log therefore fills up several times, not just once.
        describe(shellServer("yes 'a line the server logs' | head -n 150000; echo 'the last line'; exit 3"));
        sarnet_chat::openChat(folder->path());
        QTRY_COMPARE_WITH_TIMEOUT(dialogs->texts.size(), 1, 20000);
        const qint64 limit = 1024 * 1024;
        const QString now = readAll(log);
        QVERIFY2(QFileInfo(log).size() <= limit, qPrintable(QString::number(QFileInfo(log).size())));
        QVERIFY(now.endsWith("the last line\n"));
        if (folderAtPrevious) {
            // The folder in the way must still be there: it is neither deleted nor replaced to
            // make room for the old log.
            QVERIFY(QFileInfo(log + ".1").isDir());
        } else {
            const QString previous = readAll(log + ".1");
            // The lower bound shows that the log moves only when it is nearly full. A line has 23
            // bytes, so a file closed because the next line no longer fits wastes far less than
            // 100.
            QVERIFY2(previous.size() <= limit && previous.size() > limit - 100, qPrintable(QString::number(previous.size())));
            QVERIFY(previous.contains("a line the server logs\na line the server logs\n"));
        }
        QFile::remove(log + ".1");
        QDir().rmdir(log + ".1");
    }

    void emptyShellCannotRunTheServer()
    {
        ScopedEnv shell("SHELL", QByteArray(""));
        // /bin/true exists and would exit with code 0, and there is no "bundled" entry, so the
        // failure reported here comes from the shell that should launch it.
        describe(QJsonObject{{"command", QJsonArray{"/bin/true"}}});
        sarnet_chat::openChat(folder->path());
        QTRY_COMPARE(dialogs->texts.size(), 1);
        QCOMPARE(dialogs->texts.first(),
                 "The Sarnet chat could not start: its server could not be run.\n\nDetails: " + serverLogPath());
    }

    void timeOutKillsTheServer()
    {
        // The printed text resembles the announcement but has neither parentheses nor an address.
        // exec turns the shell into the sleep, so killing the process ends the sleep directly.
        describe(shellServer("echo 'Sarnet chat starting'; exec sleep 30"));
        sarnet_chat::openChat(folder->path());
        QPointer<QProcess> process = serverProcess();
        QVERIFY(process);
        // The timer is a child of the process and is found by its object name, so three tests in
        // this file depend on that name.
        auto* timeout = process->findChild<QTimer*>("sarnet_chat_server_timeout");
        QVERIFY(timeout && timeout->isActive() && timeout->isSingleShot());
        QCOMPARE(timeout->interval(), 60000);
        timeout->setInterval(50);  // restarts it: the minute has passed
        QTRY_COMPARE(dialogs->texts.size(), 1);
        QCOMPARE(dialogs->texts.first(), "The Sarnet chat could not start: its server did not answer within a minute."
                                         "\n\nDetails: "
                                             + serverLogPath());
        QVERIFY(!serverProcess());
        // The process object is deleted later than the failure is reported, hence the polling on a
        // pointer that clears itself.
        QTRY_VERIFY(!process);  // killed and deleted
    }

    // The failed server is deleted only once control is back in the loop that
    // failed it, so while its dialog is open its own time-out may still fire.
    void timeOutOfAFailedServerLeavesTheNextOneAlone()
    {
        describe(shellServer("exec sleep 30"));
        sarnet_chat::openChat(folder->path());
        QPointer<QTimer> staleTimeout = serverProcess()->findChild<QTimer*>("sarnet_chat_server_timeout");
        QVERIFY(staleTimeout);
        QPointer<QProcess> next;
        bool fired = false;
        QEventLoop loop;
        // The steps run in a callback of an outer loop, so the wait below is a nested one. The
        // failed server is still waiting for its deletion there, and its timer can fire next to
        // the new server.
        QTimer::singleShot(0, &loop, [&] {
            sarnet_chat::chatFailed("stopped by the test.", QString());
            sarnet_chat::openChat(folder->path());
            next = serverProcess();
            if (staleTimeout && next) {
                QSignalSpy timeouts(staleTimeout.data(), &QTimer::timeout);
                // Restarts the old timer with 10 ms instead of its minute. The spy sits on the
                // timer itself, so it sees the time-out even when the supervision rightly ignores
                // it.
                staleTimeout->start(10);
                fired = timeouts.wait(2000);
                QTest::qWait(50);  // any dialog it raised is caught meanwhile
            }
            loop.quit();
        });
        loop.exec();
        // Without this the test could pass because the old timer was already gone and nothing had
        // been tried.
        QVERIFY(fired);
        QVERIFY(next);
        QCOMPARE(serverProcess(), next.data());
        // The one dialog is that of chatFailed(). A second would mean that the old time-out had
        // failed the new server.
        QCOMPARE(dialogs->texts.size(), 1);
        // The new server would sleep for 30 seconds, while cleanup() waits only 10. It is killed
        // after the dialogs are counted, because its end before readiness is a failure of its own.
        next->kill();
        QTRY_VERIFY(!serverProcess());
    }

    void launchPassesItsArgumentsUntouched_data()
    {
        QTest::addColumn<bool>("bundled");
        QTest::newRow("a release install starts the command directly") << true;
        QTest::newRow("a developer install goes through the login shell") << false;
    }

    // Arguments reach the server as they are, even ones a shell would act on.
    void launchPassesItsArgumentsUntouched()
    {
        QFETCH(bool, bundled);
        // The row without "bundled" needs a known login shell, because the arguments have to
        // survive that shell's quoting rules.
        ScopedEnv shell("SHELL", QByteArray("/bin/sh"));
        QCoreApplication::setApplicationVersion("2025.1.0");
        const QString record = folder->filePath("record.json");
        // Combines three ways in which a shell would run part of an argument: after a semicolon,
        // in $(...) and in backquotes. Each creates a file of its own, so the last loop can tell
        // which one got through.
        const QString hostile = "x; touch '" + folder->filePath("ran") + "' $(touch '" + folder->filePath("ran2") + "') `touch '" + folder->filePath("ran3") + "'`";
        QFile script(folder->filePath("server.py"));
        QVERIFY(script.open(QIODevice::WriteOnly));
        // The record is written before the announcement, so it can be read as soon as
        // chatAddress() is set. The sleep leaves the polling check time to see the address.
        script.write("import json, os, sys, time\n"
                     "json.dump({'argv': sys.argv[1:], 'cwd': os.getcwd(),\n"
                     "           'version': os.environ.get('SARNET_DRAPIX_HOST_VERSION')}, open(sys.argv[1], 'w'))\n"
                     "print('Sarnet chat (fake): http://127.0.0.1:4567/', flush=True)\n"
                     "time.sleep(0.3)\n");
        script.close();
        QDir(folder->path()).mkdir("work");
        describe(QJsonObject{{"command", QJsonArray{"/usr/bin/python3", script.fileName(), record, hostile}},
                             {"cwd", folder->filePath("work")},
                             {"bundled", bundled}});
        sarnet_chat::openChat(folder->path());
        QTRY_COMPARE(chatAddress(), QString("http://127.0.0.1:4567/"));
        const QJsonObject seen = QJsonDocument::fromJson(readAll(record).toUtf8()).object();
        // The launch appends its own arguments after those of the description. The last one is the
        // process id of this test program, which plays the host.
        const QJsonArray expected{record, hostile, "--port", "0", "--parent",
                                  QString::number(QCoreApplication::applicationPid())};
        QCOMPARE(seen.value("argv").toArray(), expected);
        // os.getcwd() gives a path with symbolic links resolved, so the expected path has to be
        // resolved as well if the temporary folder lies behind a link.
        QCOMPARE(seen.value("cwd").toString(), QDir(folder->filePath("work")).canonicalPath());
        // The version reaches the server through its environment, and only in a bundled install.
        // Otherwise the script finds no variable and writes Python's None, which becomes a JSON
        // null.
        QCOMPARE(seen.value("version"), bundled ? QJsonValue("2025.1.0") : QJsonValue(QJsonValue::Null));
        for (const char* name : {"ran", "ran2", "ran3"})
            QVERIFY2(!QFile::exists(folder->filePath(name)), name);
    }

    // Whatever else on this machine listens on the fixed port (the system
    // test checks each case in a network namespace of its own), the address
    // is shown only on this user's own listener.
    void missingDescriptionChecksTheFixedAddress()
    {
        sarnet_chat::openChat(folder->path());
        QVERIFY(!serverProcess());
        QVERIFY(sarnet_chat::dockState().dock);
        // The test cannot control who uses the fixed port, so it accepts both outcomes and checks
        // that each is consistent: a refusal with its reason shown and logged, or the address on a
        // listener of this user.
        if (pageUrl().isEmpty()) {
            QVERIFY2(stopped().contains("127.0.0.1:8776"), qPrintable(stopped()));
            QVERIFY(eventLog().contains(" chat address http://127.0.0.1:8776/ not opened: "));
        } else {
            QCOMPARE(pageUrl(), QString("http://127.0.0.1:8776/"));
            QCOMPARE(sarnet_platform::loopbackListener(8776), sarnet_platform::LoopbackListener::Mine);
        }
    }

    // Who listens where, as the kernel's socket table tells it.
    void loopbackListener_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("otherUser");
        QTest::addColumn<int>("expected");
        using L = sarnet_platform::LoopbackListener;
        QTest::newRow("this user on 127.0.0.1") << "127.0.0.1" << false << int(L::Mine);
        QTest::newRow("this user on every IPv4 address") << "0.0.0.0" << false << int(L::Mine);
        // An IPv6 socket on the unspecified address normally accepts IPv4 connections too, so it
        // also answers on 127.0.0.1. A socket bound to ::1 does not, as the next row shows.
        QTest::newRow("this user on every IPv6 address") << "::" << false << int(L::Mine);
        QTest::newRow("this user on ::1 only is not 127.0.0.1") << "::1" << false << int(L::None);
        QTest::newRow("this user on 127.0.0.2 is not 127.0.0.1") << "127.0.0.2" << false << int(L::None);
        QTest::newRow("another user on 127.0.0.1") << "127.0.0.1" << true << int(L::OtherUser);
        QTest::newRow("another user on every IPv4 address") << "0.0.0.0" << true << int(L::OtherUser);
        QTest::newRow("another user on every IPv6 address") << "::" << true << int(L::OtherUser);
        QTest::newRow("another user on the mapped 127.0.0.1") << "::ffff:127.0.0.1" << true << int(L::OtherUser);
    }

    void loopbackListener()
    {
        QFETCH(QString, host);
        QFETCH(bool, otherUser);
        QFETCH(int, expected);
        if (otherUser && geteuid() != 0)
            QSKIP("another user's listener needs root (setpriv to uid 65534)");
        Listener listener;
        // Only a failed IPv6 start is a reason to skip. A failed IPv4 start goes on to the port
        // check below and fails the test.
        if (!listener.start(host, otherUser) && host.contains(':'))
            QSKIP("this machine cannot listen on that IPv6 address");
        QVERIFY(listener.port > 0);
        QCOMPARE(int(sarnet_platform::loopbackListener(quint16(listener.port))), expected);
        // A port without a listener must give None even while the other listener is running, which
        // shows that the answer depends on the port.
        QCOMPARE(int(sarnet_platform::loopbackListener(quint16(closedPort()))), int(sarnet_platform::LoopbackListener::None));
    }

    void overrideAddress_data()
    {
        QTest::addColumn<QString>("address");   // %1: the listener's port
        QTest::addColumn<QString>("listener");  // "mine", "other", "none"
        QTest::addColumn<QString>("refusal");   // "" when shown; "-" when nothing is shown at all
        // "-" stands for no dock at all. That differs from a refusal, where the dock opens on its
        // starting page and gives the reason.
        QTest::newRow("a local address this user listens on is shown") << "http://127.0.0.1:%1/"
                                                                       << "mine"
                                                                       << "";
        QTest::newRow("a local address nobody listens on shows why")
            << "http://127.0.0.1:%1/"
            << "none"
            << "Nothing listens on 127.0.0.1:%1.";
        QTest::newRow("a local address another user listens on shows why")
            << "http://127.0.0.1:%1/"
            << "other"
            << "Another user's program listens on 127.0.0.1:%1, so the chat was not opened there.";
        // The listener belongs to this user, so only the scheme can be the cause of the refusal.
        // "Nor replaced" means that the server from server.json is not launched instead.
        QTest::newRow("an https address is neither shown nor replaced") << "https://127.0.0.1:%1/"
                                                                        << "mine"
                                                                        << "-";
        QTest::newRow("another host is neither shown nor replaced") << "http://example.com:%1/"
                                                                    << "mine"
                                                                    << "-";
    }

    void overrideAddress()
    {
        QFETCH(QString, address);
        QFETCH(QString, listener);
        QFETCH(QString, refusal);
        if (listener == "other" && geteuid() != 0)
            QSKIP("another user's listener needs root (setpriv to uid 65534)");
        // Declared at function level so that it listens until the test ends. Inside the branch
        // below it would be killed before openChat() looks at the port.
        Listener program;
        int port = 0;
        if (listener == "none") {
            port = closedPort();
        } else {
            QVERIFY(program.start("127.0.0.1", listener == "other"));
            port = program.port;
        }
        const QString url = address.arg(port);
        // Has to be set before openChat(), which takes this address in preference to the
        // description written next.
        ScopedEnv override("SARNET_CHAT_URL", url.toUtf8());
        // A server that would fail loudly if it were launched.
        describe(shellServer("exit 9"));
        sarnet_chat::openChat(folder->path());
        QVERIFY(!serverProcess());
        QCOMPARE(!sarnet_chat::dockState().dock.isNull(), refusal != "-");
        if (refusal.isEmpty()) {
            QCOMPARE(pageUrl(), url);
            // Checks that the entry is absent, which stopped() cannot tell from an entry with
            // empty text.
            QVERIFY(!sarnet_chat::dockState().pageState.contains("stopped"));
        } else if (refusal != "-") {
            QCOMPARE(pageUrl(), QString());
            QCOMPARE(stopped(), refusal.arg(port));
        }
        // Gives a late dialog time to appear: the catcher looks about five times in 100 ms.
        QTest::qWait(100);
        QVERIFY(dialogs->texts.isEmpty());
    }

    void realServerLoadsItsPageOnce()
    {
        QCoreApplication::setApplicationVersion("2025.1.0");
        // The macro has to be a string literal, since it is joined with the path at compile time.
        describe(QJsonObject{{"command", QJsonArray{"/usr/bin/python3", SARNET_SOURCE_DIR "/agent/chat_server.py"}},
                             {"bundled", true}});
        sarnet_chat::openChat(folder->path());
        QTRY_VERIFY_WITH_TIMEOUT(!chatAddress().isEmpty(), 15000);
        const QString address = chatAddress();
        // Having the address only means that the server has announced itself. The page loads after
        // that, so this waits separately, and the spy created below then counts only later loads.
        QTRY_VERIFY_WITH_TIMEOUT(sarnet_chat::dockState().pageState.value("loaded").toBool(), 15000);
        QCOMPARE(pageUrl(), address);
        QVERIFY(readAll(serverLogPath()).startsWith("Sarnet chat (Drapix 2025.1.0): " + address + "\n"));

        // Ready: the next invocation shows the same address and launches nothing.
        QProcess* server = serverProcess();
        QSignalSpy loads(sarnet_chat::dockState().view.data(), &QWebEngineView::loadStarted);
        sarnet_chat::openChat(folder->path());
        QCOMPARE(serverProcess(), server);
        // A reload would start from the event loop, so the test lets it run for a while before it
        // expects no load.
        QTest::qWait(300);
        QCOMPARE(loads.size(), 0);
        QCOMPARE(pageUrl(), address);

        // The server would go on running, and cleanup() expects it to be gone. Killing it also
        // covers the end by a signal after readiness, which is logged and shown on the page
        // without a dialog.
        server->kill();
        QTRY_VERIFY(!serverProcess());
        QVERIFY(eventLog().endsWith(" chat server was stopped by signal 9 (SIGKILL)\n"));
        QVERIFY(dialogs->texts.isEmpty());
        QCOMPARE(pageUrl(), QString());
        QCOMPARE(stopped(), QString("The chat server was stopped by signal 9 (SIGKILL)."));
    }
};

// The generated moc file is included after this because a class with Q_OBJECT that is defined in a
// source file needs its meta-object code compiled in the same file.
SARNET_CHAT_TEST_MAIN(TestChatSupervision)
#include "tst_chat_supervision.moc"

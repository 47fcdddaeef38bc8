// Launches the local chat server, watches its output for the address it
// announces, and reports every failure to start. Main thread only.
#include "chat_dock.h"
#include "chat_dock_internal.h"
#include "communication_directory.h"
#include "platform.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QPointer<QProcess> server;
QString address;
// Given to each launched server, which answers only requests that carry it.
QByteArray token;
sarnet_chat::ReadinessScan startupOutput;

const int serverTimeoutMs = 60 * 1000;
const char* const groupProperty = "_sarnet_process_group";

// The chat's logs are bounded as bridge.log is: a write that finds a log at
// logLimit first moves it to NAME.1 (replacing the one before), so a server
// flooded with requests cannot fill the disk that holds the exchange.
const qint64 logLimit = 1024 * 1024;

// Opened only as a plain file of this user with one name: the folder may be a
// communication directory others can write to, and a link or hard link
// planted at the name must not carry the text into another file.
int openLog(const QByteArray& name, struct stat& st)
{
    const int fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The log opened for appending with room left, moved first when it is full.
int openWithRoom(const QByteArray& name, struct stat& st)
{
    int fd = openLog(name, st);
    if (fd < 0 || st.st_size < logLimit)
        return fd;
    struct stat now;
    const bool same = ::lstat(name.constData(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev;
    if (!same || ::rename(name.constData(), (name + ".1").constData()) == 0) {
        ::close(fd);
        return openLog(name, st);
    }
    // Where it cannot be moved (a folder at NAME.1) it starts afresh in place.
    if (::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return -1;
    }
    st.st_size = 0;
    return fd;
}

void appendToLog(const QString& path, const QByteArray& bytes)
{
    const QByteArray name = QFile::encodeName(path);
    qsizetype done = 0;
    while (done < bytes.size()) {
        struct stat st;
        const int fd = openWithRoom(name, st);
        if (fd < 0)
            return;
        qsizetype piece = qMin(bytes.size() - done, qsizetype(logLimit - st.st_size));
        // A line that does not fit starts the next file, where one fits at all.
        if (piece < bytes.size() - done) {
            const qsizetype newline = bytes.lastIndexOf('\n', done + piece - 1);
            if (newline >= done)
                piece = newline + 1 - done;
        }
        const qsizetype end = done + piece;
        while (done < end) {
            const ssize_t n = ::write(fd, bytes.constData() + done, size_t(end - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += n;
        }
        ::close(fd);
        if (done < end)
            return;
    }
}

// Cuts every tie to the process, so none of its handlers runs again.
void disconnectServer(QProcess* process)
{
    process->disconnect();
    QObject::disconnect(QCoreApplication::instance(), nullptr, process, nullptr);
}

// The server runs in a process group of its own, so whatever it started
// (a wrapper's real server) is signalled with it.
void signalGroup(const QProcess* process, int signal)
{
    const qint64 group = process->property(groupProperty).toLongLong();
    if (group > 1)  // never 0 or 1: that would reach the host's own group or every process
        ::kill(-pid_t(group), signal);
}

QString signalName(int number)
{
    static const struct {
        int number;
        const char* name;
    } names[] = {{SIGHUP, "SIGHUP"}, {SIGINT, "SIGINT"}, {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"}, {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"}, {SIGFPE, "SIGFPE"}, {SIGKILL, "SIGKILL"}, {SIGUSR1, "SIGUSR1"}, {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"}, {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"}, {SIGXCPU, "SIGXCPU"}};
    for (const auto& entry : names)
        if (entry.number == number)
            return QString("signal %1 (%2)").arg(number).arg(entry.name);
    return QString("signal %1").arg(number);
}

// "exited with code 3" or "was stopped by signal 9 (SIGKILL)".
QString howItEnded(int exitCode, QProcess::ExitStatus status)
{
    if (status == QProcess::CrashExit)
        return "was stopped by " + signalName(exitCode);
    return QString("exited with code %1").arg(exitCode);
}

void onOutput(const QString& logPath)
{
    if (!server)
        return;
    const QByteArray chunk = server->readAll();
    appendToLog(logPath, chunk);
    if (!address.isEmpty())
        return;
    const QString announced = startupOutput.feed(chunk);
    if (announced.isEmpty())
        return;
    address = announced;
    startupOutput.clear();
    sarnet_chat::note("chat server: " + address);
    sarnet_chat::dockState().serverAddress = QUrl(address);
    sarnet_chat::dockState().serverToken = token;
    sarnet_chat_open(address.toUtf8().constData());
}

void onFinished(int exitCode, QProcess::ExitStatus status, const QString& program, bool throughShell,
                const QString& logPath)
{
    const bool wasReady = !address.isEmpty();
    address.clear();
    if (server) {
        // Whatever the server left running in its group goes with it.
        signalGroup(server, SIGKILL);
        server->deleteLater();
        server.clear();
    }
    const QString ended = howItEnded(exitCode, status);
    if (wasReady) {
        sarnet_chat::note("chat server " + ended);
        sarnet_chat::showChatStopped("The chat server " + ended + ".");
    } else if (throughShell && status == QProcess::NormalExit && exitCode == 127) {
        // The login shell's answer when it cannot find the program.
        sarnet_chat::chatFailed(QString("its server could not be run: %1 was not found.").arg(program), logPath);
    } else {
        sarnet_chat::chatFailed("its server " + ended + " before it was ready.", logPath);
    }
}

void onError(QProcess::ProcessError error, const QString& logPath)
{
    // A crash also finishes the process; only a failed start ends here.
    if (error == QProcess::FailedToStart)
        sarnet_chat::chatFailed("its server could not be run.", logPath);
}

void onTimeout(const QProcess* process, const QString& logPath)
{
    // A failed process is only deleted once its dialog has closed, so its
    // timer can still fire meanwhile: it must never fail a newer server.
    if (server && server == process && address.isEmpty())
        sarnet_chat::chatFailed("its server did not answer within a minute.", logPath);
}

void onQuit()
{
    if (!server)
        return;
    QProcess* process = server;
    disconnectServer(process);
    signalGroup(process, SIGTERM);
    process->waitForFinished(500);
    // The group's id stays reserved while any member lives, so this reaches
    // only what is left of the server's group.
    signalGroup(process, SIGKILL);
    process->waitForFinished(500);  // reaps it
}

QStringList commandOf(const QJsonObject& description)
{
    QStringList command;
    for (const QJsonValue& part : description.value("command").toArray())
        command << part.toString();  // a non-string element counts as ""
    return command;
}

// Creates each missing folder of path private to the user; existing ones are left as they are.
void makePrivatePath(const QString& path)
{
    const QString absolute = QDir::cleanPath(QDir(path).absolutePath());
    QStringList missing;
    QString at = absolute;
    while (!at.isEmpty() && !QFileInfo::exists(at)) {
        missing.prepend(at);
        const QString parent = QFileInfo(at).path();
        if (parent == at)
            break;
        at = parent;
    }
    for (const QString& folder : missing)
        if (!QDir().mkdir(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
            return;
}

// 256 random bits from the system's generator, as hex.
QByteArray newToken()
{
    quint32 words[8];
    QRandomGenerator::system()->fillRange(words);
    return QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex();
}

// The server's output, end, errors, the host's quit and the time-out, each
// handled as it comes.
void supervise(QProcess* process, const QString& program, bool bundled, const QString& logPath)
{
    QCoreApplication* app = QCoreApplication::instance();
    QObject::connect(process, &QIODevice::readyRead, process, [logPath] { onOutput(logPath); });
    QObject::connect(process, &QProcess::finished, app,
                     [program, bundled, logPath](int code, QProcess::ExitStatus status) {
                         onFinished(code, status, program, !bundled, logPath);
                     });
    QObject::connect(process, &QProcess::errorOccurred, app,
                     [logPath](QProcess::ProcessError error) { onError(error, logPath); });
    QObject::connect(app, &QCoreApplication::aboutToQuit, process, &onQuit);

    // A child of the process, so it goes away with it.
    auto* timeout = new QTimer(process);
    timeout->setObjectName("sarnet_chat_server_timeout");
    timeout->setSingleShot(true);
    timeout->setTimerType(Qt::CoarseTimer);
    QObject::connect(timeout, &QTimer::timeout, process, [process, logPath] { onTimeout(process, logPath); });
    timeout->start(serverTimeoutMs);
}

// A bundled server runs as given; a developer's command through the login
// shell.
void startServer(QProcess* process, const QString& program, QStringList command, QProcessEnvironment environment,
                 bool bundled)
{
    if (bundled) {
        environment.insert("SARNET_DRAPIX_HOST_VERSION", sarnet_platform::hostVersion());
        process->setProcessEnvironment(environment);
        command.removeFirst();
        process->start(program, command, QIODevice::ReadWrite);
    } else {
        // The login shell gives the command the user's own set-up. The command
        // travels as the shell's positional parameters, never inside the script
        // text, so no part of it is ever parsed by the shell.
        const QString shell = qEnvironmentVariableIsSet("SHELL") ? qEnvironmentVariable("SHELL")
                                                                 : sarnet_platform::defaultLoginShell();
        process->setProcessEnvironment(environment);
        process->start(shell, QStringList{"-l", "-c", "exec \"$@\"", "sarnet-chat"} + command, QIODevice::ReadWrite);
    }
}

void launch(const QJsonObject& description, QStringList command)
{
    const qint64 host = QCoreApplication::applicationPid();
    command << "--port"
            << "0"
            << "--parent" << QString::number(host);
    const QString folder = sarnet_chat::bridgeFolder();
    const QString logPath = sarnet_chat::serverLogPath();
    makePrivatePath(folder);
    address.clear();
    startupOutput.clear();
    token = newToken();
    sarnet_chat::showChatStarting();

    QCoreApplication* app = QCoreApplication::instance();
    auto* process = new QProcess(app);
    server = process;
    process->setProcessChannelMode(QProcess::MergedChannels);
    if (description.value("cwd").isString())
        process->setWorkingDirectory(description.value("cwd").toString());
    // In the child before it runs the server: only async-signal-safe calls.
    process->setChildProcessModifier([host] {
        setpgid(0, 0);
        if (!sarnet_platform::dieWithParent(host))
            _exit(1);
    });

    const bool bundled = description.value("bundled").toBool();
    const QString program = command.first();
    // The token travels in the environment, which only this user can read,
    // never on the command line, which every user can.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("SARNET_CHAT_TOKEN", QString::fromLatin1(token));
    supervise(process, program, bundled, logPath);
    startServer(process, program, command, environment, bundled);
    // A failed start has already been handled (and the process let go).
    if (server == process && process->processId() > 0)
        process->setProperty(groupProperty, process->processId());
}

void openIfOwn(const QString& text)
{
    const QUrl url(text);
    if (!sarnet_chat::isChatAddress(url)) {
        sarnet_chat_open(text.toUtf8().constData());  // refused: shows nothing
        return;
    }
    const QString refusal = sarnet_chat::listenerRefusal(url.port(), sarnet_chat::AddressCheck::Opening);
    if (refusal.isEmpty()) {
        sarnet_chat_open(text.toUtf8().constData());
        return;
    }
    sarnet_chat::note("chat address " + url.toString() + " not opened: " + refusal);
    sarnet_chat::showDock(QUrl());
    sarnet_chat::showChatStopped(refusal);
}

}  // namespace

namespace sarnet_chat {

const QRegularExpression& readinessPattern()
{
    // Within one line: neither the parenthesised text nor the trailing white
    // space may run on into the next line.
    static const QRegularExpression pattern(
        QStringLiteral("^Sarnet chat \\([^)\\n]*\\): (http://127\\.0\\.0\\.1:\\d+/)[^\\S\\n]*$"),
        QRegularExpression::MultilineOption);
    return pattern;
}

QString listenerRefusal(int port, AddressCheck when)
{
    using sarnet_platform::LoopbackListener;
    const QString where = QString("127.0.0.1:%1").arg(port);
    const bool opening = when == AddressCheck::Opening;
    switch (sarnet_platform::loopbackListener(quint16(port))) {
    case LoopbackListener::Mine:
        return QString();
    case LoopbackListener::OtherUser:
        return opening ? "Another user's program listens on " + where + ", so the chat was not opened there."
                       : "Another user's program listens on " + where + " now, so the chat was closed.";
    case LoopbackListener::None:
        return opening ? "Nothing listens on " + where + "."
                       : "Nothing listens on " + where + " any more, so the chat was closed.";
    case LoopbackListener::Unknown:
        break;
    }
    return "Who listens on " + where + " could not be checked, so the chat was "
           + (opening ? "not opened there." : "closed.");
}

QProcess* serverProcess()
{
    return server;
}

QString chatAddress()
{
    return address;
}

QString bridgeFolder()
{
    return QString::fromStdString(sarnet_comm::communicationDirectory());
}

QString serverLogPath()
{
    return bridgeFolder() + "/chat_server.log";
}

void appendServerLog(const QByteArray& bytes)
{
    const QString folder = bridgeFolder();
    makePrivatePath(folder);
    appendToLog(serverLogPath(), bytes);
}

void note(const QString& text)
{
    const QString folder = QDir::homePath() + "/.sarnet/plugin";
    makePrivatePath(folder);
    const QString stamp = QDateTime::currentDateTime().toString("yyyy-MM-dd'T'HH:mm:ss");
    appendToLog(folder + "/python_start.log", (stamp + ' ' + text + '\n').toUtf8());
}

void chatFailed(const QString& summary, const QString& details)
{
    note("chat server: " + summary);
    if (server) {
        QProcess* process = server;
        disconnectServer(process);
        signalGroup(process, SIGKILL);
        process->kill();
        process->deleteLater();
        server.clear();
    }
    showChatStopped("The chat could not start: " + summary);
    QString text = "The Sarnet chat could not start: " + summary;
    if (!details.isEmpty())
        text += "\n\nDetails: " + details;
    showWarning("Sarnet", text);
}

void openChat(const QString& folder)
{
    const QString override = qEnvironmentVariable("SARNET_CHAT_URL");
    if (!override.isEmpty()) {
        openIfOwn(override);
        return;
    }
    if (!address.isEmpty() && server && server->state() == QProcess::Running) {
        sarnet_chat_open(address.toUtf8().constData());
        return;
    }
    showDock(QUrl());
    if (server)
        return;  // still starting: that launch delivers the address

    QFile file(folder + "/server.json");
    if (!file.open(QIODevice::ReadOnly)) {
        openIfOwn("http://127.0.0.1:8776/");
        return;
    }
    const QJsonObject description = QJsonDocument::fromJson(file.readAll()).object();
    const QStringList command = commandOf(description);
    if (command.isEmpty()) {
        chatFailed("sarnet_chat/server.json names no command. Reinstall the chat plugin.", QString());
        return;
    }
    launch(description, command);
}

}  // namespace sarnet_chat

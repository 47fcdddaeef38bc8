// Launches the local chat server, watches its output for the address it
// announces, and reports every failure to start. Main thread only.
#include "chat_dock.h"
#include "chat_dock_internal.h"
#include "platform.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>

namespace {

QPointer<QProcess> server;
QString address;
QByteArray startupOutput;

const int serverTimeoutMs = 60 * 1000;

void appendToLog(const QString& path, const QByteArray& bytes)
{
    QFile log(path);
    if (log.open(QIODevice::WriteOnly | QIODevice::Append))
        log.write(bytes);
}

// Cuts every tie to the process, so none of its handlers runs again.
void disconnectServer(QProcess* process)
{
    process->disconnect();
    QObject::disconnect(QCoreApplication::instance(), nullptr, process, nullptr);
}

void onOutput(const QString& logPath)
{
    if (!server)
        return;
    const QByteArray chunk = server->readAll();
    appendToLog(logPath, chunk);
    if (!address.isEmpty())
        return;
    startupOutput += chunk;
    // The whole output so far is searched, so a line split across reads is found.
    const QRegularExpressionMatch match = sarnet_chat::readinessPattern().match(QString::fromUtf8(startupOutput));
    if (!match.hasMatch())
        return;
    address = match.captured(1);
    startupOutput.clear();
    sarnet_chat::note("chat server: " + address);
    sarnet_chat_open(address.toUtf8().constData());
}

void onFinished(int exitCode, const QString& logPath)
{
    const bool wasReady = !address.isEmpty();
    address.clear();
    if (server) {
        server->deleteLater();
        server.clear();
    }
    if (wasReady)
        sarnet_chat::note(QString("chat server exited with code %1").arg(exitCode));
    else
        sarnet_chat::chatFailed(QString("its server exited with code %1 before it was ready.").arg(exitCode), logPath);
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
    process->terminate();
    if (!process->waitForFinished(500))
        process->kill();
}

QStringList commandOf(const QJsonObject& description)
{
    QStringList command;
    for (const QJsonValue& part : description.value("command").toArray())
        command << part.toString();  // a non-string element counts as ""
    return command;
}

void launch(const QJsonObject& description, QStringList command)
{
    command << "--port" << "0" << "--parent" << QString::number(QCoreApplication::applicationPid());
    const QString folder = sarnet_chat::bridgeFolder();
    const QString logPath = folder + "/chat_server.log";
    QDir().mkpath(folder);
    address.clear();
    startupOutput.clear();

    QCoreApplication* app = QCoreApplication::instance();
    auto* process = new QProcess(app);
    server = process;
    process->setProcessChannelMode(QProcess::MergedChannels);
    if (description.value("cwd").isString())
        process->setWorkingDirectory(description.value("cwd").toString());

    QObject::connect(process, &QIODevice::readyRead, process, [logPath] { onOutput(logPath); });
    QObject::connect(process, &QProcess::finished, app, [logPath](int code) { onFinished(code, logPath); });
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

    if (description.value("bundled").toBool()) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("SARNET_DRAPIX_HOST_VERSION", sarnet_platform::hostVersion());
        process->setProcessEnvironment(environment);
        const QString program = command.takeFirst();
        process->start(program, command, QIODevice::ReadWrite);
        return;
    }
    // The login shell gives the command the user's own set-up. The command
    // travels as the shell's positional parameters, never inside the script
    // text, so no part of it is ever parsed by the shell.
    const QString shell = qEnvironmentVariableIsSet("SHELL") ? qEnvironmentVariable("SHELL")
                                                              : sarnet_platform::defaultLoginShell();
    process->start(shell, QStringList{"-l", "-c", "exec \"$@\"", "sarnet-chat"} + command, QIODevice::ReadWrite);
}

}  // namespace

namespace sarnet_chat {

const QRegularExpression& readinessPattern()
{
    static const QRegularExpression pattern(
        QStringLiteral("^Sarnet chat \\([^)]*\\): (http://127\\.0\\.0\\.1:\\d+/)\\s*$"),
        QRegularExpression::MultilineOption);
    return pattern;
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
    for (const char* name : {"DRAPIX_MCP_COMM_DIR", "DRAPIX3D_MCP_DIR"}) {
        const QString value = qEnvironmentVariable(name);
        if (!value.isEmpty())
            return value;
    }
    return QDir::homePath() + "/drapix3d_mcp";
}

void note(const QString& text)
{
    const QString folder = QDir::homePath() + "/.sarnet/plugin";
    QDir().mkpath(folder);
    QFile log(folder + "/python_start.log");
    if (!log.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
        return;
    const QString stamp = QDateTime::currentDateTime().toString("yyyy-MM-dd'T'HH:mm:ss");
    log.write((stamp + ' ' + text + '\n').toUtf8());
}

void chatFailed(const QString& summary, const QString& details)
{
    note("chat server: " + summary);
    if (server) {
        QProcess* process = server;
        disconnectServer(process);
        process->kill();
        process->deleteLater();
        server.clear();
    }
    QString text = "The Sarnet chat could not start: " + summary;
    if (!details.isEmpty())
        text += "\n\nDetails: " + details;
    showWarning("Sarnet", text);
}

void openChat(const QString& folder)
{
    const QString override = qEnvironmentVariable("SARNET_CHAT_URL");
    if (!override.isEmpty()) {
        sarnet_chat_open(override.toUtf8().constData());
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
        sarnet_chat_open("http://127.0.0.1:8776/");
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

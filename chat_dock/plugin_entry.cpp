// The host's entry into the chat plug-in: the menu entry, the compatibility
// gate, loading the bridge copy and opening the chat.
#include "chat_dock.h"
#include "chat_dock_internal.h"
#include "platform.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMessageBox>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>

#include <dlfcn.h>

namespace {

// Never closed: the plug-in and the bridge stay mapped for the life of the host.
void* selfHandle = nullptr;
void* bridgeHandle = nullptr;
bool pythonStartScheduled = false;

// Names the copy of the plug-in that owns the chat in this process; a
// property of the application object, so every loaded copy sees it.
const char* const ownerProperty = "_sarnet_chat_plugin_file";

const char* const invalidVersionsText =
    "Sarnet's Drapix compatibility information is missing or invalid. Reinstall Sarnet.";

// Trimmed UTF-8 content, or "" when the file cannot be opened.
QString readTrimmed(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll()).trimmed();
}

bool gateMandatory(const QDir& folder)
{
    if (QFileInfo::exists(folder.filePath("sarnet-release.json")))
        return true;
    QFile server(folder.filePath("sarnet_chat/server.json"));
    if (!server.open(QIODevice::ReadOnly))
        return false;
    const QJsonValue bundled = QJsonDocument::fromJson(server.readAll()).object().value("bundled");
    return bundled.isBool() && bundled.toBool();
}

}  // namespace

namespace sarnet_chat {

bool onMainThread()
{
    const QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void showWarning(const QString& title, const QString& text)
{
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok);
    box.setProperty(ownWindowProperty, true);
    box.exec();
}

const QRegularExpression& versionPattern()
{
    static const QRegularExpression pattern(
        QStringLiteral("\\A(?:0|[1-9][0-9]{0,5})(?:\\.(?:0|[1-9][0-9]{0,5})){2}\\z"));
    return pattern;
}

bool isVersion(const QString& text)
{
    return versionPattern().match(text).hasMatch();
}

int compareVersions(const QString& a, const QString& b)
{
    const QStringList left = a.split('.');
    const QStringList right = b.split('.');
    for (int i = 0; i < 3; ++i) {
        const int l = left.value(i).toInt();
        const int r = right.value(i).toInt();
        if (l != r)
            return l < r ? -1 : 1;
    }
    return 0;
}

QString outsideRangeMessage(const QString& range, const QString& host)
{
    // Both substituted in one pass, so a "%2" inside the range stays as it is.
    return QStringLiteral("This Sarnet release supports Drapix %1. You opened Drapix %2. Open a supported "
                          "Drapix version or install a compatible Sarnet release.")
        .arg(range, host);
}

QString compatibilityMessage(const QString& folderPath, const QString& host)
{
    const QDir folder(folderPath);
    const QString maxPath = folder.filePath("drapix-version.txt");
    if (!gateMandatory(folder) && !QFileInfo::exists(maxPath))
        return QString();
    const QString max = readTrimmed(maxPath);
    QString min = max;
    const QString minPath = folder.filePath("drapix-min-version.txt");
    if (QFileInfo::exists(minPath))
        min = readTrimmed(minPath);
    if (!isVersion(min) || !isVersion(max) || compareVersions(min, max) > 0)
        return QString::fromUtf8(invalidVersionsText);
    const QString range = min == max ? max : min + " through " + max;
    if (!isVersion(host))
        return "Sarnet could not identify this Drapix version. This Sarnet release supports Drapix " + range + ".";
    if (compareVersions(min, host) > 0 || compareVersions(host, max) > 0)
        return outsideRangeMessage(range, host);
    return QString();
}

}  // namespace sarnet_chat

using namespace sarnet_chat;

extern "C" const char* GetActionName()
{
    return "Sarnet";
}

extern "C" const char* GetObjectNameTreeToAddAction()
{
    return "menuPlugins / menuPlug_In";
}

extern "C" int GetPositionIndexToAddAction()
{
    return 1;
}

extern "C" void DoFunction()
{
    if (!onMainThread())
        return;
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&DoFunction), &info) || !info.dli_fname || !*info.dli_fname)
        return;
    const QString file = QFileInfo(QFile::decodeName(info.dli_fname)).canonicalFilePath();
    if (file.isEmpty())
        return;
    const QDir folder = QFileInfo(file).absoluteDir();

    // A second copy of the plug-in would add a second dock and server.
    QCoreApplication* app = QCoreApplication::instance();
    const QString owner = app->property(ownerProperty).toString();
    if (!owner.isEmpty() && owner != file) {
        note("Sarnet chat plug-in " + file + " ignored: " + owner + " already runs the chat");
        return;
    }
    app->setProperty(ownerProperty, file);

    const QString refusal = compatibilityMessage(folder.absolutePath(), sarnet_platform::hostVersion());
    if (!refusal.isEmpty()) {
        showWarning("Sarnet compatibility", refusal);
        return;
    }

    if (!selfHandle)
        selfHandle = dlopen(info.dli_fname, RTLD_LAZY);
    if (!bridgeHandle) {
        const QString bridge = folder.filePath(QStringLiteral("sarnet_chat/libdrapix_mcp_backend")
                                               + QString::fromLatin1(sarnet_platform::sharedLibrarySuffix()));
        // Local scope: the copy exports the same entry-point names as this plug-in.
        bridgeHandle = dlopen(bridge.toUtf8().constData(), RTLD_LAZY | RTLD_LOCAL);
    }
    using Entry = void (*)();
    const auto bridgeEntry = bridgeHandle ? reinterpret_cast<Entry>(dlsym(bridgeHandle, "DoFunction")) : nullptr;
    if (!bridgeEntry) {
        showWarning("Sarnet", "The Sarnet bridge is missing. Reinstall the chat plugin.");
        return;
    }
    bridgeEntry();

    openChat(folder.filePath("sarnet_chat"));

    if (!pythonStartScheduled) {
        pythonStartScheduled = true;
        QTimer::singleShot(600, Qt::PreciseTimer, QCoreApplication::instance(), &startPython);
    }
}

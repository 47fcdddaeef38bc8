#include "platform.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>
#include <QWidget>

namespace sarnet_platform {

bool postToMainThread(std::function<void()> work)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return false;
    return QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

void startRepeatingTimer(int intervalMs, void (*tick)())
{
    // Parented to the application so it lives on the main thread for the
    // life of the process; QTimer also fires inside nested event loops.
    auto* timer = new QTimer(QCoreApplication::instance());
    timer->setInterval(intervalMs);
    QObject::connect(timer, &QTimer::timeout, timer, [tick] { tick(); });
    timer->start();
}

const char* pythonLibrary()
{
    return "libpython3.11.so.1.0";
}

QString hostVersion()
{
    return QCoreApplication::applicationVersion();
}

qint64 nativeWindowNumber(QWidget* widget)
{
    if (!widget)
        return 0;
    QWidget* window = widget->window();
    return window ? qint64(window->winId()) : 0;
}

QString defaultLoginShell()
{
    return QStringLiteral("/bin/sh");
}

const char* sharedLibrarySuffix()
{
    return ".so";
}

}  // namespace sarnet_platform

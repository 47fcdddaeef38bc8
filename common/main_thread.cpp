#include "main_thread.h"

#include <QApplication>
#include <QThread>

namespace sarnet_thread {

bool onMainThread()
{
    // A QCoreApplication has no widgets to act on.
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    return app && QThread::currentThread() == app->thread();
}

}  // namespace sarnet_thread

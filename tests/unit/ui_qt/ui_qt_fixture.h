// Shared by the ui_qt tests: a stand-in host main window and the entry called
// with JSON exactly as the handler module calls it.
#pragma once

#include "sarnet_ui_qt.h"
#include "ui_qt_internal.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMainWindow>
#include <QTest>
#include <QTimer>

// The class name is what marks the host's main window.
class DrapixMainWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit DrapixMainWindow(const QString& title = QStringLiteral("Drapix"))
    {
        setWindowTitle(title);
        resize(640, 480);
    }
};

inline QJsonObject call(const QJsonObject& request)
{
    const QByteArray text = QJsonDocument(request).toJson(QJsonDocument::Compact);
    return QJsonDocument::fromJson(sarnet_ui_qt(text.constData())).object();
}

inline QString errorOf(const QJsonObject& request)
{
    return call(request).value("error").toString();
}

// Every window a test opened must be gone when it ends.
inline bool noWindowsLeft()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return QApplication::topLevelWidgets().isEmpty();
}

// Deferred work a test cancelled is kept for the next result; it must not
// reach the next test's answers.
inline void forgetCancellations()
{
    ui_qt::takeCancellations();
}

// Zero-delay timers fire in the order they were started: once this one has
// fired, every deferred step queued before it has run (or been dropped).
inline bool deferredStepsRan()
{
    bool ran = false;
    QTimer::singleShot(0, [&ran] { ran = true; });
    return QTest::qWaitFor([&ran] { return ran; });
}

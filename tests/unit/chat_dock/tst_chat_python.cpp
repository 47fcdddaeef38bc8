// Host Python start-up, against a stand-in "Python Script" action and an
// interpreter probe defined here, whose answer the test controls.
#include "chat_dock_internal.h"
#include "chat_test_main.h"

#include <QAction>
#include <QDir>
#include <QDockWidget>
#include <QFile>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QTest>

#include <climits>
#include <memory>

namespace {

int probeCalls = 0;
int readyFromCall = INT_MAX;

QString lastLogLine()
{
    QFile log(QDir::homePath() + "/.sarnet/plugin/python_start.log");
    if (!log.open(QIODevice::ReadOnly))
        return QString();
    const QList<QByteArray> lines = log.readAll().trimmed().split('\n');
    const QString line = QString::fromUtf8(lines.last());
    // Drop the time stamp ("2026-12-17T09:15:02 ").
    return line.section(' ', 1);
}

}  // namespace

// The start-up finds the interpreter by this name in every loaded image.
extern "C" __attribute__((visibility("default"))) int Py_IsInitialized()
{
    ++probeCalls;
    return probeCalls >= readyFromCall ? 1 : 0;
}

class TestChatPython : public QObject {
    Q_OBJECT

    // A host with a Script menu whose action opens a Python editor window.
    struct Host {
        QMainWindow window;
        QAction* action = nullptr;
        int triggered = 0;
        QPointer<QWidget> editor;
        double opacityWhenShown = -1;

        explicit Host(bool enabled = true)
        {
            QMenu* menu = window.menuBar()->addMenu("Script");
            menu->setObjectName("menuScript");
            action = menu->addAction("Python Script");
            action->setObjectName("action_Python_Script_Drapix");
            action->setEnabled(enabled);
            QObject::connect(action, &QAction::triggered, &window, [this] {
                ++triggered;
                editor = new QWidget;
                editor->setAttribute(Qt::WA_DeleteOnClose);
                editor->setWindowTitle("Python Editor");
                editor->show();
                opacityWhenShown = editor->windowOpacity();
            });
            window.show();
        }
        ~Host() { delete editor; }
    };

private slots:
    void init()
    {
        probeCalls = 0;
        readyFromCall = INT_MAX;
        QFile::remove(QDir::homePath() + "/.sarnet/plugin/python_start.log");
    }

    void cleanup()
    {
        sarnet_chat::dockState().dock.clear();
    }

    void interpreterAlreadyRunningTouchesNothing()
    {
        readyFromCall = 1;
        Host host;
        sarnet_chat::startPython();
        QCOMPARE(lastLogLine(), QString("Python already initialized"));
        QCOMPARE(host.triggered, 0);
        QVERIFY(!host.editor);
    }

    void noEnabledActionStartsNothing_data()
    {
        QTest::addColumn<bool>("hasAction");
        QTest::newRow("no Python Script action at all") << false;
        QTest::newRow("only a disabled Python Script action") << true;
    }

    void noEnabledActionStartsNothing()
    {
        QFETCH(bool, hasAction);
        std::unique_ptr<Host> host;
        if (hasAction)
            host = std::make_unique<Host>(false);
        sarnet_chat::startPython();
        QCOMPARE(lastLogLine(), QString("Python Script action not found; Python not started"));
        if (host)
            QCOMPARE(host->triggered, 0);
    }

    void editorStaysInvisibleAndClosesOnceReady()
    {
        // Calls: the first check, then one per tick; ready on the third tick.
        readyFromCall = 4;
        Host host;
        QWidget earlier;
        earlier.setWindowTitle("Open before the start-up");
        earlier.show();
        // The chat, floating as its own window, appears while the start-up runs.
        std::unique_ptr<QDockWidget> floatingChat;
        QObject::connect(host.action, &QAction::triggered, &host.window, [&floatingChat] {
            floatingChat = std::make_unique<QDockWidget>("Sarnet");
            sarnet_chat::dockState().dock = floatingChat.get();
            floatingChat->show();
        });

        sarnet_chat::startPython();
        QCOMPARE(host.triggered, 1);
        QCOMPARE(host.opacityWhenShown, 0.0);
        QTRY_COMPARE(lastLogLine(), QString("Py_IsInitialized=1 after 90 ms; closed 1 hidden window(s)"));
        QVERIFY(!host.editor);  // closed, and so deleted
        QVERIFY(earlier.isVisible());
        QCOMPARE(earlier.windowOpacity(), 1.0);
        QVERIFY(floatingChat && floatingChat->isVisible());
        QCOMPARE(floatingChat->windowOpacity(), 1.0);
    }

    void hiddenWindowDestroyedMeanwhileIsNotCounted()
    {
        readyFromCall = 4;
        Host host;
        QObject::connect(host.action, &QAction::triggered, &host.window,
                         [&host] { QTimer::singleShot(10, &host.window, [&host] { delete host.editor; }); });
        sarnet_chat::startPython();
        QTRY_COMPARE(lastLogLine(), QString("Py_IsInitialized=1 after 90 ms; closed 0 hidden window(s)"));
    }

    void readyInterpreterWithoutWindowWaitsSixtySixTicks()
    {
        readyFromCall = 2;  // ready from the first tick on
        QMainWindow window;
        QAction* action = window.menuBar()->addMenu("Script")->addAction("Python Script");
        action->setObjectName("action_Python_Script_Drapix");
        window.show();
        sarnet_chat::startPython();
        QTRY_COMPARE_WITH_TIMEOUT(lastLogLine(), QString("Py_IsInitialized=1 after 1980 ms; closed 0 hidden window(s)"),
                                  10000);
    }

    void interpreterThatNeverComesUpGivesUpAfterThreeSeconds()
    {
        Host host;
        sarnet_chat::startPython();
        QTRY_COMPARE_WITH_TIMEOUT(lastLogLine(), QString("Py_IsInitialized=0 after 3000 ms; closed 1 hidden window(s)"),
                                  10000);
        QVERIFY(!host.editor);
    }
};

SARNET_CHAT_TEST_MAIN(TestChatPython)
#include "tst_chat_python.moc"

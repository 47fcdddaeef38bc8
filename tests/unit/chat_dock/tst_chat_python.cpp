// Host Python start-up, against a stand-in "Python Script" action and an
// interpreter probe defined here, whose answer the test controls.
#include "chat_dock_internal.h"
#include "chat_test_main.h"

#include <QAction>
#include <QDir>
#include <QDockWidget>
#include <QEventLoop>
#include <QFile>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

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

class TestChatPython : public QObject
{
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
        QCOMPARE(host.triggered, 0);  // queued, behind the poll timer
        QTRY_COMPARE(host.triggered, 1);
        QCOMPARE(host.opacityWhenShown, 0.0);
        QTRY_COMPARE(lastLogLine(), QString("Py_IsInitialized=1 after 90 ms; closed 1 hidden window(s)"));
        QVERIFY(!host.editor);  // closed, and so deleted
        QVERIFY(earlier.isVisible());
        QCOMPARE(earlier.windowOpacity(), 1.0);
        QVERIFY(floatingChat && floatingChat->isVisible());
        QCOMPARE(floatingChat->windowOpacity(), 1.0);
    }

    // As a host whose editor runs its own modal loop (exec()): the action
    // returns only once the editor closes, so the poll must close it.
    void modalEditorIsClosedByThePoll()
    {
        readyFromCall = 4;
        Host host;
        QObject::disconnect(host.action, nullptr, &host.window, nullptr);
        bool returned = false;
        QObject::connect(host.action, &QAction::triggered, &host.window, [&host, &returned] {
            ++host.triggered;
            host.editor = new QWidget;
            host.editor->setAttribute(Qt::WA_DeleteOnClose);
            host.editor->setWindowModality(Qt::ApplicationModal);
            host.editor->show();
            host.opacityWhenShown = host.editor->windowOpacity();
            QEventLoop loop;
            QObject::connect(host.editor, &QObject::destroyed, &loop, &QEventLoop::quit);
            QTimer::singleShot(5000, &loop, &QEventLoop::quit);  // a test that fails, not one that hangs
            loop.exec();
            returned = true;
        });
        sarnet_chat::startPython();
        QTRY_VERIFY(returned);
        QCOMPARE(host.opacityWhenShown, 0.0);
        QVERIFY(!host.editor);
        QCOMPARE(lastLogLine(), QString("Py_IsInitialized=1 after 90 ms; closed 1 hidden window(s)"));
    }

    // Only what the host's action opens is hidden: never the plug-in's own
    // dialog, and no window that appears once the action has returned.
    void onlyTheActionsWindowsAreHidden_data()
    {
        QTest::addColumn<bool>("ownDialog");
        QTest::newRow("the plug-in's failure dialog while the action runs") << true;
        QTest::newRow("a host window after the action returned") << false;
    }

    void onlyTheActionsWindowsAreHidden()
    {
        QFETCH(bool, ownDialog);
        readyFromCall = 4;
        Host host;
        double opacity = -1;
        bool openAtTheEnd = false;
        std::unique_ptr<QWidget> later;
        if (ownDialog) {
            // The editor runs its modal loop; the dialog comes up inside it.
            QObject::connect(host.action, &QAction::triggered, &host.window, [&] {
                QTimer::singleShot(40, &host.window, [&] {
                    QTimer::singleShot(150, &host.window, [&] {
                        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                        QVERIFY(box);
                        opacity = box->windowOpacity();
                        openAtTheEnd = box->isVisible() && lastLogLine().startsWith("Py_IsInitialized=1");
                        box->accept();
                    });
                    sarnet_chat::showWarning("Sarnet", "The Sarnet chat could not start: test");
                });
                QEventLoop loop;
                QObject::connect(host.editor, &QObject::destroyed, &loop, &QEventLoop::quit);
                QTimer::singleShot(5000, &loop, &QEventLoop::quit);
                loop.exec();
            });
        } else {
            QObject::connect(host.action, &QAction::triggered, &host.window, [&] {
                QTimer::singleShot(40, &host.window, [&] {
                    later = std::make_unique<QWidget>();
                    later->show();
                    opacity = later->windowOpacity();
                });
            });
        }
        sarnet_chat::startPython();
        QTRY_COMPARE(lastLogLine(), QString("Py_IsInitialized=1 after 90 ms; closed 1 hidden window(s)"));
        QTRY_VERIFY(opacity >= 0);
        QCOMPARE(opacity, 1.0);
        if (ownDialog)
            QTRY_VERIFY(openAtTheEnd);
        else
            QVERIFY(later->isVisible());
        QVERIFY(!host.editor);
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

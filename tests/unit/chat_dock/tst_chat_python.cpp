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

enum class Shows {
    Immediately,
    Queued
};
Q_DECLARE_METATYPE(Shows)

// The start-up finds the interpreter by this name in every loaded image.
extern "C" __attribute__((visibility("default"))) int Py_IsInitialized()
{
    ++probeCalls;
    return probeCalls >= readyFromCall ? 1 : 0;
}

class TestChatPython : public QObject
{
    Q_OBJECT

    // A host with a Script menu whose action opens a Python editor window,
    // while it runs or, as some hosts do, on a later turn (a queued call).
    struct Host {
        QMainWindow window;
        QAction* action = nullptr;
        int triggered = 0;
        QPointer<QWidget> editor;
        double opacityWhenShown = -1;

        explicit Host(bool enabled = true, Shows shows = Shows::Immediately)
        {
            QMenu* menu = window.menuBar()->addMenu("Script");
            menu->setObjectName("menuScript");
            action = menu->addAction("Python Script");
            action->setObjectName("action_Python_Script_Drapix");
            action->setEnabled(enabled);
            QObject::connect(action, &QAction::triggered, &window, [this, shows] {
                ++triggered;
                if (shows == Shows::Immediately)
                    showEditor();
                else
                    QTimer::singleShot(0, &window, [this] { showEditor(); });
            });
            window.show();
        }
        ~Host() { delete editor; }

        void showEditor()
        {
            editor = new QWidget;
            editor->setAttribute(Qt::WA_DeleteOnClose);
            editor->setWindowTitle("Python Editor");
            editor->show();
            opacityWhenShown = editor->windowOpacity();
        }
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

    void editorStaysInvisibleAndClosesOnceReady_data()
    {
        QTest::addColumn<Shows>("shows");
        QTest::newRow("an editor shown while the action runs") << Shows::Immediately;
        QTest::newRow("an editor shown on a later turn") << Shows::Queued;
    }

    void editorStaysInvisibleAndClosesOnceReady()
    {
        QFETCH(Shows, shows);
        // Calls: the first check, then one per tick; ready on the third tick.
        readyFromCall = 4;
        Host host(true, shows);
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
        QTRY_VERIFY(host.editor);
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

    // Never the plug-in's own dialog, shown inside the host's editor loop.
    void thePluginsOwnDialogIsNotHidden()
    {
        readyFromCall = 4;
        Host host;
        double opacity = -1;
        bool openAtTheEnd = false;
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
        sarnet_chat::startPython();
        QTRY_COMPARE(lastLogLine(), QString("Py_IsInitialized=1 after 90 ms; closed 1 hidden window(s)"));
        QTRY_VERIFY(opacity >= 0);
        QCOMPARE(opacity, 1.0);
        QTRY_VERIFY(openAtTheEnd);
        QVERIFY(!host.editor);
    }

    // From the action on until the poll ends every new host window is the
    // start-up's, whenever it shows; after the end none is touched.
    void windowsAreHiddenUntilThePollEnds()
    {
        readyFromCall = 2;  // ready from the first tick on; no window until the fifth
        Host host(true, Shows::Queued);
        QObject::disconnect(host.action, nullptr, &host.window, nullptr);
        std::unique_ptr<QWidget> console;
        double opacity = -1;
        QObject::connect(host.action, &QAction::triggered, &host.window, [&] {
            QTimer::singleShot(150, &host.window, [&] {
                host.showEditor();
                opacity = host.opacityWhenShown;
            });
        });
        sarnet_chat::startPython();
        QTRY_VERIFY(lastLogLine().startsWith("Py_IsInitialized=1 after "));
        QVERIFY(lastLogLine().endsWith(" ms; closed 1 hidden window(s)"));
        QCOMPARE(opacity, 0.0);
        QVERIFY(!host.editor);
        console = std::make_unique<QWidget>();
        console->show();
        QCOMPARE(console->windowOpacity(), 1.0);
        QTest::qWait(100);
        QVERIFY(console->isVisible());
    }

    // A menu the user opens meanwhile (one the host made hidden at start-up
    // or one made on the spot) is a popup, never the action's window.
    void aMenuOpenedDuringThePollIsLeftAlone_data()
    {
        QTest::addColumn<bool>("madeThen");
        QTest::newRow("a menu of the menu bar") << false;
        QTest::newRow("a context menu made then") << true;
    }

    void aMenuOpenedDuringThePollIsLeftAlone()
    {
        QFETCH(bool, madeThen);
        readyFromCall = 4;
        Host host;
        QPointer<QMenu> menu = host.window.menuBar()->findChild<QMenu*>("menuScript");
        double opacity = -1;
        QObject::connect(host.action, &QAction::triggered, &host.window, [&] {
            QTimer::singleShot(20, &host.window, [&] {
                if (madeThen) {
                    menu = new QMenu(&host.window);
                    menu->addAction("Delete Pattern");
                }
                menu->popup(host.window.geometry().center());
                opacity = menu->windowOpacity();
            });
        });
        sarnet_chat::startPython();
        QTRY_COMPARE(lastLogLine(), QString("Py_IsInitialized=1 after 90 ms; closed 1 hidden window(s)"));
        QCOMPARE(opacity, 1.0);
        QVERIFY(menu && menu->isVisible());
        menu->close();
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

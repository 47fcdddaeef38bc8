// The exported control functions, called as the handler module calls them.
#include "chat_dock.h"
#include "chat_dock_internal.h"
#include "chat_test_main.h"

#include <QDialog>
#include <QDockWidget>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEngineView>

#include <functional>
#include <memory>
#include <thread>

using sarnet_chat::dockState;

namespace {

// The window is held by value and owns the menus, the action and any dock added to it, so all of
// them go when the host does. A test must keep its host for as long as it uses the dock.
struct Host {
    QMainWindow window;
    QAction* pluginAction = nullptr;

    // The window is shown here because showDock() makes no dock without a visible main window. The
    // menus carry object names besides their titles, and the entry is kept so that tests can pick
    // it themselves.
    Host()
    {
        window.setWindowTitle("Drapix");
        window.setCentralWidget(new QWidget);
        QMenu* plugins = window.menuBar()->addMenu("Plugins");
        plugins->setObjectName("menuPlugins");
        QMenu* plugIn = plugins->addMenu("Plug-In");
        plugIn->setObjectName("menuPlug_In");
        pluginAction = plugIn->addAction("Sarnet");
        window.resize(1200, 800);
        window.show();
    }
};

// Text that is not a JSON object gives an empty object. A missing key then reads as undefined,
// which equals neither false, 0 nor "", so comparisons with those values also prove that the key
// is there.
QJsonObject status()
{
    return QJsonDocument::fromJson(sarnet_chat_status()).object();
}

// A dock on the right of a fresh host, at its settled width.
std::unique_ptr<Host> hostWithDock()
{
    auto host = std::make_unique<Host>();
    // If showDock() fails, the wait is skipped and the caller finds no dock. A width that does not
    // reach 400 within 5 s is only warned about: the QVERIFY family returns without a value and
    // cannot be used in a function that returns one.
    if (sarnet_chat::showDock(QUrl()) && !QTest::qWaitFor([] { return dockState().dock->width() == 400; }, 5000))
        qWarning("the dock did not settle at its width");
    return host;
}

}  // namespace

// Tests call the exported functions directly and check three things: the int result, the JSON from
// status(), and the process-wide dockState() behind both. Much of the work finishes on later turns
// of the event loop, so a result of 1 is often followed by a QTRY_ macro that runs the loop until
// the effect shows.
class TestChatControl : public QObject
{
    Q_OBJECT

private slots:
    // Runs after each test and each data row, when the test's own host is already destroyed.
    // Disposal leaves the page state in place, so that is emptied separately; otherwise a url from
    // one test would show up in the status of the next.
    void cleanup()
    {
        sarnet_chat_dispose();
        dockState().pageState = QJsonObject();
    }

    // The host is visible but has no dock, and even its title is not reported. The status still
    // holds its usual keys with false, 0 or "" as values; url is the exception and is absent until
    // the page state has one.
    void statusBeforeAnyDock()
    {
        Host host;
        const QJsonObject s = status();
        QCOMPARE(s.value("open"), QJsonValue(false));
        QCOMPARE(s.value("plugin_action_connected"), QJsonValue(false));
        QCOMPARE(s.value("floating"), QJsonValue(false));
        QCOMPARE(s.value("visible"), QJsonValue(false));
        QCOMPARE(s.value("dock_button_visible"), QJsonValue(false));
        for (const char* key : {"width", "height", "browser_height", "dock_area", "tabbed_peer_count"})
            QCOMPARE(s.value(key), QJsonValue(0));
        QCOMPARE(s.value("host_title"), QJsonValue(""));
        QCOMPARE(s.value("modal"), QJsonValue(""));
        QVERIFY(!s.contains("url"));
    }

    void offTheMainThreadNothingIsTouched()
    {
        auto host = hostWithDock();
        QByteArray statusText;
        QList<int> results;
        const QByteArray png = QTemporaryDir().filePath("x.png").toUtf8();
        // The main thread sits in join() and runs no events meanwhile. A function that handed its
        // work to the main thread and waited for it would hang here instead of returning 0.
        std::thread worker([&] {
            statusText = sarnet_chat_status();
            // A braced list is evaluated from left to right, so dispose comes last, after the
            // calls that need a dock. The list has eleven entries, the number compared below.
            results = {sarnet_chat_open("http://127.0.0.1:9/"), sarnet_chat_evaluate("1"),
                       sarnet_chat_capture(png), sarnet_chat_capture_host(png),
                       sarnet_chat_close(), sarnet_chat_toggle(),
                       sarnet_chat_click_dock(), sarnet_chat_drag_separator(10),
                       sarnet_chat_double_click_title(), sarnet_chat_trigger_plugin(),
                       sarnet_chat_dispose()};
        });
        worker.join();
        QCOMPARE(statusText, QByteArray("{\"error\":\"main thread required\"}"));
        QCOMPARE(results, QList<int>(11, 0));
        // The dock is still there and visible, so neither the close nor the dispose from the
        // worker had any effect.
        QVERIFY(dockState().dock && dockState().dock->isVisible());
        QCOMPARE(dockState().pageState.value("url").toString(), QString());
        QVERIFY(!dockState().pageState.contains("open"));
    }

    void statusDescribesTheDock()
    {
        auto host = hostWithDock();
        QJsonObject s = status();
        QCOMPARE(s.value("open"), QJsonValue(true));
        QCOMPARE(s.value("plugin_action_connected"), QJsonValue(true));
        QCOMPARE(s.value("visible"), QJsonValue(true));
        QCOMPARE(s.value("enabled"), QJsonValue(true));
        QCOMPARE(s.value("dock_button_visible"), QJsonValue(true));
        QCOMPARE(s.value("resize_grip_visible"), QJsonValue(true));
        // 2 is the value of Qt::RightDockWidgetArea; the left area is 1.
        QCOMPARE(s.value("dock_area"), QJsonValue(2));
        QCOMPARE(s.value("host_title"), QJsonValue("Drapix"));
        QCOMPARE(s.value("width"), QJsonValue(400));
        QVERIFY(s.value("browser_height").toInt() > 300);
        // Present but empty: a dock shown without an address has set the key, unlike the state
        // before any dock.
        QCOMPARE(s.value("url"), QJsonValue(""));

        // Declared after the host, so it is destroyed first and takes itself out of the window. In
        // the other order the window would delete this stack object as its child.
        QDockWidget peer("Property Editor", &host->window);
        host->window.addDockWidget(Qt::RightDockWidgetArea, &peer);
        host->window.tabifyDockWidget(dockState().dock, &peer);
        QDialog modal;
        modal.setWindowTitle("Preferences");
        modal.setWindowModality(Qt::ApplicationModal);
        // show() with application modality returns at once, where exec() would block the test
        // until the dialog closed.
        modal.show();
        QTRY_VERIFY(QApplication::activeModalWidget() == &modal);
        s = status();
        // The count leaves out the chat dock itself: two docks share the tabs, and one is
        // reported.
        QCOMPARE(s.value("tabbed_peer_count"), QJsonValue(1));
        QCOMPARE(s.value("modal"), QJsonValue("Preferences"));
    }

    // A result of 1 says only that the script was handed to the page. The answer comes later,
    // under the evaluation key of the page state.
    void evaluationArrivesAfterThePageAnswers()
    {
        QCOMPARE(sarnet_chat_evaluate("document.title"), 0);  // no web view yet
        auto host = hostWithDock();
        QWebEngineView* view = dockState().view;
        QSignalSpy loaded(view, &QWebEngineView::loadFinished);
        view->setHtml("<title>Sarnet test page</title>");
        QVERIFY(loaded.wait(10000));

        QCOMPARE(sarnet_chat_evaluate("document.title"), 1);
        // No event loop has run since the call, so the answer cannot have arrived yet.
        QVERIFY(!status().contains("evaluation"));
        QTRY_COMPARE(status().value("evaluation"), QJsonValue("Sarnet test page"));

        // The outer parentheses make this an object expression; without them JavaScript would read
        // the braces as a block.
        QCOMPARE(sarnet_chat_evaluate("({answer: 42, items: [1, 'two']})"), 1);
        QVERIFY(!status().contains("evaluation"));  // removed until the new answer comes
        QTRY_COMPARE(status().value("evaluation"), QJsonValue(QJsonObject{{"answer", 42}, {"items", QJsonArray{1, "two"}}}));
    }

    // A positive dx moves the separator to the right. The grip of a right-side dock is on its left
    // edge, so the width changes by -dx: from 600, a dx of 120 gives 480 and one of -250 gives
    // 850. The latter still fits the limit of 1200 - 320 = 880 in this host.
    void dragSeparator_data()
    {
        QTest::addColumn<int>("dx");
        QTest::addColumn<int>("result");
        QTest::addColumn<int>("widthChange");
        QTest::newRow("120 to the right narrows a right-side dock by 120") << 120 << 1 << -120;
        QTest::newRow("250 to the left widens it by 250") << -250 << 1 << 250;
        QTest::newRow("301 is refused") << 301 << 0 << 0;
        QTest::newRow("-301 is refused") << -301 << 0 << 0;
    }

    void dragSeparator()
    {
        QFETCH(int, dx);
        QFETCH(int, result);
        QFETCH(int, widthChange);
        auto host = hostWithDock();
        QDockWidget* dock = dockState().dock;
        host->window.resizeDocks({dock}, {600}, Qt::Horizontal);  // room to narrow
        QTRY_COMPARE(dock->width(), 600);
        const int start = dock->width();
        QCOMPARE(sarnet_chat_drag_separator(dx), result);
        if (result) {
            QTRY_COMPARE(dock->width(), start + widthChange);
        } else {
            // The width already equals start, so a retrying comparison would pass at once. The
            // fixed wait gives a drag that was wrongly begun time to show.
            QTest::qWait(500);
            QCOMPARE(dock->width(), start);
        }
    }

    // Two ways to have no grip: no dock at all, and a floating dock, whose grip is hidden.
    void dragSeparatorNeedsAVisibleGrip()
    {
        QCOMPARE(sarnet_chat_drag_separator(10), 0);
        auto host = hostWithDock();
        dockState().dock->setFloating(true);
        QTRY_VERIFY(!dockState().grip->isVisible());
        QCOMPARE(sarnet_chat_drag_separator(10), 0);
    }

    void dragSurvivesTheDocksDisposal()
    {
        auto host = hostWithDock();
        // Returns with the moves still to come. The wait of 100 ms lets some of them happen, so
        // the disposal falls in the middle of the drag.
        QCOMPARE(sarnet_chat_drag_separator(100), 1);
        QTest::qWait(100);
        QCOMPARE(sarnet_chat_dispose(), 1);
        QTest::qWait(500);  // the remaining moves and the release are dropped
        QVERIFY(!dockState().dock);
    }

    void doubleClickOnTheTitleTogglesFloating()
    {
        QCOMPARE(sarnet_chat_double_click_title(), 0);
        auto host = hostWithDock();
        QDockWidget* dock = dockState().dock;
        QCOMPARE(sarnet_chat_double_click_title(), 1);
        QTRY_VERIFY(dock->isFloating());
        QCOMPARE(status().value("floating"), QJsonValue(true));
        QCOMPARE(sarnet_chat_double_click_title(), 1);
        QTRY_VERIFY(!dock->isFloating());
        QCOMPARE(host->window.dockWidgetArea(dock), Qt::RightDockWidgetArea);
    }

    // Both calls need a dock button the user could see. They return 0 without a dock and also with
    // a closed one, whose button still exists but is hidden with it.
    void toggleNeedsAVisibleDockButton()
    {
        QCOMPARE(sarnet_chat_toggle(), 0);
        QCOMPARE(sarnet_chat_click_dock(), 0);
        auto host = hostWithDock();
        QDockWidget* dock = dockState().dock;
        QCOMPARE(sarnet_chat_close(), 1);
        QVERIFY(!dock->isVisible());
        QCOMPARE(sarnet_chat_toggle(), 0);
        QCOMPARE(sarnet_chat_click_dock(), 0);

        QVERIFY(sarnet_chat::showDock(QUrl()));
        // Either call switches between docked and floating: the toggle floats the dock here and
        // the click brings it back.
        QCOMPARE(sarnet_chat_toggle(), 1);
        QTRY_VERIFY(dock->isFloating());
        QCOMPARE(sarnet_chat_click_dock(), 1);
        QTRY_VERIFY(!dock->isFloating());
    }

    void triggerPluginPicksTheMenuEntry()
    {
        QCOMPARE(sarnet_chat_trigger_plugin(), 0);  // not known before the first dock
        auto host = hostWithDock();
        QSignalSpy picked(host->pluginAction, &QAction::triggered);
        // Closed first, so that the visible dock at the end can only come from picking the entry.
        sarnet_chat_close();
        QCOMPARE(sarnet_chat_trigger_plugin(), 1);
        QCOMPARE(picked.size(), 1);
        QVERIFY(dockState().dock->isVisible());
    }

    void disposeForgetsTheDockAndTheAction()
    {
        auto host = hostWithDock();
        // A QPointer turns null when its object is destroyed. It is checked straight after the
        // call, so the dock must be deleted at once and not on a later turn of the event loop.
        QPointer<QDockWidget> dock = dockState().dock;
        QCOMPARE(sarnet_chat_dispose(), 1);
        QVERIFY(!dock);
        QJsonObject s = status();
        QCOMPARE(s.value("open"), QJsonValue(false));
        QCOMPARE(s.value("plugin_action_connected"), QJsonValue(false));
        QCOMPARE(s.value("url"), QJsonValue(""));  // the page state stays
        QCOMPARE(sarnet_chat_trigger_plugin(), 0);

        // The action no longer shows a dock; the next show builds a new one.
        host->pluginAction->trigger();
        QVERIFY(!dockState().dock);
        QVERIFY(sarnet_chat::showDock(QUrl()));
        QVERIFY(dockState().dock && dockState().dock != dock);
        QCOMPARE(status().value("plugin_action_connected"), QJsonValue(true));
    }

    void captures()
    {
        QTemporaryDir out;
        const QByteArray dockPng = out.filePath("dock.png").toUtf8();
        QCOMPARE(sarnet_chat_capture(dockPng), 0);
        auto host = hostWithDock();
        QCOMPARE(sarnet_chat_capture(dockPng), 1);
        QCOMPARE(QImage(QString::fromUtf8(dockPng)).size(), dockState().dock->size());
        // The ending of the file name selects the image format: jpg works as png does, and the
        // unknown ending below gives 0.
        QCOMPARE(sarnet_chat_capture_host(out.filePath("host.jpg").toUtf8()), 1);
        QCOMPARE(QImage(out.filePath("host.jpg")).size(), host->window.size());
        QCOMPARE(sarnet_chat_capture(out.filePath("dock.nope").toUtf8()), 0);
        // A folder that does not exist is not created; the capture fails.
        QCOMPARE(sarnet_chat_capture(out.filePath("missing/dock.png").toUtf8()), 0);
        QCOMPARE(sarnet_chat_capture(nullptr), 0);
        // A link planted at the path is replaced, never written through; what
        // a capture replaces does not lend it its mode.
        const QString kept = out.filePath("kept.txt");
        QFile file(kept);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("kept") == 4);
        file.close();
        // Others may read this file, and QFile::copy() carries permissions over, so old.png starts
        // out readable by others. The check in the loop expects that bit to be gone after the
        // capture.
        QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
        QVERIFY(QFile::link(kept, out.filePath("link.png")));
        QVERIFY(QFile::copy(kept, out.filePath("old.png")));
        for (const char* name : {"link.png", "old.png"}) {
            QCOMPARE(sarnet_chat_capture(out.filePath(name).toUtf8()), 1);
            // The mask below leaves out Qt's separate bits for the current user (0x0700), which
            // would otherwise appear beside the owner's and spoil the comparison.
            const QFileInfo written(out.filePath(name));
            QVERIFY2(!written.isSymLink() && written.isFile(), name);
            // The owner's, the group's and others' bits.
            QCOMPARE(written.permissions() & QFile::Permissions(0x7077), QFile::ReadOwner | QFile::WriteOwner);
        }
        // Reading the link's target back shows that the capture to link.png did not reach it.
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("kept"));
        host.reset();  // the main window, and the dock with it, are gone
        QCOMPARE(sarnet_chat_capture_host(out.filePath("gone.png").toUtf8()), 0);
        QCOMPARE(status().value("open"), QJsonValue(false));
    }
};

// Defines main(). The file generated by moc is included after it because the class with Q_OBJECT
// is defined in this source file and not in a header.
SARNET_CHAT_TEST_MAIN(TestChatControl)
#include "tst_chat_control.moc"

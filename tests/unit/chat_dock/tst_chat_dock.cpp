// The chat dock window: which addresses it shows, where the page may go,
// its title bar, resize grip and selection notifications.
#include "chat_dock.h"
#include "chat_dock_internal.h"
#include "chat_test_main.h"

#include <QAction>
#include <QBoxLayout>
#include <QDockWidget>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QWebEngineView>

#include <memory>

using sarnet_chat::dockState;

namespace {

// A host main window with the plug-in menu the dock looks for.
struct Host {
    // Held by value: when a test's host leaves its scope, the field, the menus and a dock attached
    // to the window are destroyed with it.
    QMainWindow window;
    QLineEdit* field = nullptr;
    QAction* pluginAction = nullptr;

    // The size matters where several hosts are open, since the dock goes to the largest one.
    explicit Host(QSize size = QSize(1200, 800))
    {
        // An ordinary input widget outside the dock, used as the target for keys and clicks meant
        // for the host.
        field = new QLineEdit;
        window.setCentralWidget(field);
        QMenu* plugins = window.menuBar()->addMenu("Plugins");
        plugins->setObjectName("menuPlugins");
        QMenu* plugIn = plugins->addMenu("Plug-In");
        plugIn->setObjectName("menuPlug_In");
        plugIn->addAction("Other");
        // The blanks and the mnemonic ampersand are deliberate, as is the other entry before it:
        // the dock must still recognise this action, which firstShowBuildsTheDockOnTheRight()
        // checks.
        pluginAction = plugIn->addAction(" &Sarnet ");
        window.resize(size);
        window.show();
    }
};

// The using declarations make protected members public, so tests can put a navigation or an alert
// to the page directly, without loading anything. The last one takes over the constructors.
struct PageProbe : sarnet_chat::LocalPage {
    using LocalPage::acceptNavigationRequest;
    using LocalPage::javaScriptAlert;
    using LocalPage::LocalPage;
};

// Reads the address recorded in the shared state, not the one in the web view. A missing key gives
// an empty string, just as an address that was cleared does.
QString pageUrl()
{
    return dockState().pageState.value("url").toString();
}

// Takes a global position because the grip itself moves while it is dragged; the local position is
// worked out afresh for each event. sendEvent() delivers at once, so the widget has handled the
// event when this returns. For a move, button is NoButton and buttons says what is held down.
void sendMouse(QWidget* target, QEvent::Type type, QPoint global, Qt::MouseButton button, Qt::MouseButtons buttons)
{
    QMouseEvent event(type, target->mapFromGlobal(global), global, button, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &event);
}

// The page's completion value of a script, or undefined after 5 s.
QJsonValue evaluate(const char* script)
{
    // Without this, the wait below would be satisfied by the answer to an earlier script.
    dockState().pageState.remove("evaluation");
    // Undefined differs from the values the tests expect, and its toString() is empty, so a script
    // that was not taken or not answered fails the check that uses it.
    if (!sarnet_chat_evaluate(script))
        return QJsonValue(QJsonValue::Undefined);
    if (!QTest::qWaitFor([] { return dockState().pageState.contains("evaluation"); }, 5000))
        return QJsonValue(QJsonValue::Undefined);
    return dockState().pageState.value("evaluation");
}

// Any alpha above 0 counts as drawn, so the soft edge of an antialiased stroke does too.
bool opaqueAt(const QImage& image, int x, int y)
{
    return qAlpha(image.pixel(x, y)) > 0;
}

}  // namespace

// Tests open the dock on a Host, act on its widgets or on the page, and compare the widgets with
// what dockState() records. That state is shared by the whole process. Placement, page loads and
// script answers arrive on later turns of the event loop: QTRY_ macros wait for something that
// should happen, and a fixed qWait() followed by a plain comparison shows that something does not.
class TestChatDock : public QObject
{
    Q_OBJECT

private slots:
    // Runs after each data row as well. It covers the dock and the page state only; a test that
    // sets other fields of dockState() has to restore them itself.
    void cleanup()
    {
        sarnet_chat_dispose();
        dockState().pageState = QJsonObject();
    }

    void chatOpenAcceptsOnlyLocalHttpWithAPort_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("http on 127.0.0.1 with a port") << "http://127.0.0.1:8080/" << true;
        QTest::newRow("a path and query on the same origin") << "http://127.0.0.1:1/chat?x=1" << true;
        QTest::newRow("https") << "https://127.0.0.1:8080/" << false;
        QTest::newRow("a host name instead of the address") << "http://localhost:8080/" << false;
        QTest::newRow("no port") << "http://127.0.0.1/" << false;
        QTest::newRow("port 0") << "http://127.0.0.1:0/" << false;
        QTest::newRow("a host that only starts with the address") << "http://127.0.0.1.example.com:8080/" << false;
        QTest::newRow("the IPv6 loopback") << "http://[::1]:8080/" << false;
        QTest::newRow("another scheme") << "ftp://127.0.0.1:21/" << false;
        QTest::newRow("no scheme") << "127.0.0.1:8080" << false;
        QTest::newRow("nothing") << "" << false;
    }

    void chatOpenAcceptsOnlyLocalHttpWithAPort()
    {
        QFETCH(QString, address);
        QFETCH(bool, accepted);
        Host host;
        QCOMPARE(sarnet_chat_open(address.toUtf8().constData()), accepted ? 1 : 0);
        // A refused address must not even leave an empty dock behind.
        QCOMPARE(!dockState().dock.isNull(), accepted);
        // Read before the event loop runs again. Nothing was started to listen on these ports, and
        // the watch tested in shownAddressClosesOnceItIsNotTheUsersOwn() closes such a chat.
        if (accepted)
            QCOMPARE(pageUrl(), address);
    }

    void chatOpenRefusesNoAddress()
    {
        Host host;
        // A null pointer is refused with 0 like an empty address; it does not mean a dock without
        // an address.
        QCOMPARE(sarnet_chat_open(nullptr), 0);
        QVERIFY(!dockState().dock);
    }

    void noVisibleMainWindowCreatesNothing()
    {
        Host host;
        host.window.hide();
        QCOMPARE(sarnet_chat_open("http://127.0.0.1:8080/"), 0);
        QVERIFY(!dockState().dock);
        // Compares the whole object, so the refused address must not have been recorded beside the
        // error.
        QCOMPARE(dockState().pageState, QJsonObject({{"error", "No visible Drapix main window"}}));
    }

    // Covers both halves of the choice: between windows of equal size the first in Qt's list of
    // top-level widgets wins, and otherwise the largest does.
    void dockAttachesToTheLargestMainWindow()
    {
        Host first(QSize(900, 700));
        Host second(QSize(900, 700));
        QMainWindow* expected = nullptr;
        // The list is in no promised order, so the expected window is found by walking it here
        // instead of assuming that the first one created comes first.
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (!expected && (widget == &first.window || widget == &second.window))
                expected = static_cast<QMainWindow*>(widget);
        QVERIFY(sarnet_chat::showDock(QUrl()));
        QCOMPARE(dockState().mainWindow.data(), expected);
        QCOMPARE(dockState().dock->parentWidget(), expected);

        // A dock that exists is reused and would stay with its window, so it has to go before the
        // choice is made again.
        sarnet_chat_dispose();
        // One pixel wider is enough: 901 x 700 is 630700 pixels against 630000.
        Host larger(QSize(901, 700));
        QVERIFY(sarnet_chat::showDock(QUrl()));
        QCOMPARE(dockState().mainWindow.data(), &larger.window);
    }

    void firstShowBuildsTheDockOnTheRight()
    {
        Host host;
        QVERIFY(sarnet_chat::showDock(QUrl()));
        QDockWidget* dock = dockState().dock;
        QVERIFY(dock);
        QCOMPARE(dock->objectName(), QString("sarnet_chat_prototype_dock"));
        QCOMPARE(dock->windowTitle(), QString("Sarnet"));
        QCOMPARE(host.window.dockWidgetArea(dock), Qt::RightDockWidgetArea);
        // Top and bottom are excluded, so the grip only has to deal with horizontal resizing.
        QCOMPARE(dock->allowedAreas(), Qt::LeftDockWidgetArea | Qt::RightDockWidgetArea);
        QVERIFY(!dock->isFloating());
        QVERIFY(dock->isVisible());
        QCOMPARE(dock->titleBarWidget()->objectName(), QString("sarnet_chat_title_bar"));
        QCOMPARE(dock->titleBarWidget()->height(), 22);
        QCOMPARE(dockState().dockButton->toolTip(), QString("Undock Sarnet"));
        QCOMPARE(dockState().grip->objectName(), QString("sarnet_chat_resize_grip"));
        QVERIFY(dockState().grip->isVisible());
        // The placement on the right is queued, so the width is reached only after the event loop
        // has run.
        QTRY_COMPARE(dock->width(), 400);
        // The starting page, then its load.
        QCOMPARE(pageUrl(), QString());
        // The starting page counts as loaded although no address is recorded for it.
        QTRY_VERIFY(dockState().pageState.value("loaded").toBool());
        QCOMPARE(dockState().pluginAction.data(), host.pluginAction);
    }

    void laterAddressNavigatesOnlyWhenItChanges()
    {
        Host host;
        OwnListener chat;
        QVERIFY(sarnet_chat::showDock(QUrl()));
        QTRY_VERIFY(dockState().pageState.value("loaded").toBool());  // the starting page
        // Attached after the starting page has loaded, so it counts only loads of the chat
        // address. It watches the start of a load because the listener does not accept connections
        // and the load would not finish.
        QSignalSpy loads(dockState().view.data(), &QWebEngineView::loadStarted);
        QVERIFY(sarnet_chat::showDock(QUrl(chat.url())));
        QCOMPARE(pageUrl(), chat.url());
        QCOMPARE(dockState().pageState.value("loaded"), QJsonValue(false));  // until this page has loaded
        QTRY_COMPARE(loads.size(), 1);
        // Neither the address already shown nor an empty one may start a load or clear the
        // recorded address. The 200 ms that follow give a needless second load time to begin.
        QVERIFY(sarnet_chat::showDock(QUrl(chat.url())));
        QVERIFY(sarnet_chat::showDock(QUrl()));
        QTest::qWait(200);
        QCOMPARE(loads.size(), 1);
        QCOMPARE(pageUrl(), chat.url());
    }

    // An address the plug-in did not launch is checked while it is shown:
    // once this user's program no longer listens there, the chat closes.
    // The launched server's own address is the supervision's to watch.
    void shownAddressClosesOnceItIsNotTheUsersOwn_data()
    {
        // The two rows end in opposite ways after the same loss of the listener: the first closes
        // the chat, the second leaves it alone.
        QTest::addColumn<bool>("launched");
        QTest::newRow("an address given from outside") << false;
        QTest::newRow("the launched server's address") << true;
    }

    void shownAddressClosesOnceItIsNotTheUsersOwn()
    {
        QFETCH(bool, launched);
        Host host;
        OwnListener chat;
        // Recording the same address as the launched server's is what exempts it from the watch.
        // It has to be in place before the dock shows the address.
        if (launched) {
            dockState().serverAddress = QUrl(chat.url());
            dockState().serverToken = "token";
        }
        QVERIFY(sarnet_chat::showDock(QUrl(chat.url())));
        QTest::qWait(700);  // a tick of the watch, with this user's program listening
        QCOMPARE(pageUrl(), chat.url());
        chat.stop();
        // Built from the port the system picked. The same text must appear in the page state and
        // on the page itself.
        const QString reason = QString("Nothing listens on 127.0.0.1:%1 any more, so the chat was closed.").arg(chat.port);
        if (launched) {
            // Longer than the 700 ms above, which already span a tick, so the watch has had its
            // chance to close the chat and did not.
            QTest::qWait(1200);
            QCOMPARE(pageUrl(), chat.url());
            QVERIFY(!dockState().pageState.contains("stopped"));
            // cleanup() does not reset these two, and later tests would otherwise see a launched
            // server.
            dockState().serverAddress.clear();
            dockState().serverToken.clear();
        } else {
            QTRY_COMPARE(dockState().pageState.value("stopped"), QJsonValue(reason));
            QCOMPARE(pageUrl(), QString());
            // The recorded address is cleared before the replacement page has loaded, so the
            // script is repeated until the text is there.
            QTRY_VERIFY(evaluate("document.body.innerText").toString().contains(reason));
        }
    }

    // An origin is scheme, host and port together, and a difference in any one of them is refused.
    // An http address without a port means port 80, hence a different origin from port 4000. Data
    // addresses and about:blank pass even when no origin is allowed, because the dock's local
    // pages have no http address; setHtml() itself loads its text as a data address.
    void pageStaysOnTheAnnouncedOrigin_data()
    {
        QTest::addColumn<QString>("allowed");
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("accepted");
        const QString chat = "http://127.0.0.1:4000/";
        QTest::newRow("another path on the same origin") << chat << "http://127.0.0.1:4000/history?x=1" << true;
        QTest::newRow("another port of 127.0.0.1") << chat << "http://127.0.0.1:4001/" << false;
        QTest::newRow("the same origin without its port") << chat << "http://127.0.0.1/" << false;
        QTest::newRow("another host") << chat << "http://example.com:4000/" << false;
        QTest::newRow("localhost") << chat << "http://localhost:4000/" << false;
        QTest::newRow("https on the same host and port") << chat << "https://127.0.0.1:4000/" << false;
        QTest::newRow("a file") << chat << "file:///etc/passwd" << false;
        QTest::newRow("a data address") << chat << "data:text/html,hello" << true;
        QTest::newRow("about:blank") << chat << "about:blank" << true;
        QTest::newRow("nothing allowed yet refuses http") << ""
                                                          << "http://127.0.0.1:4000/" << false;
        QTest::newRow("nothing allowed yet still shows data") << ""
                                                              << "data:text/html,hello" << true;
    }

    void pageStaysOnTheAnnouncedOrigin()
    {
        QFETCH(QString, allowed);
        QFETCH(QString, target);
        QFETCH(bool, accepted);
        PageProbe page{QUrl(allowed), nullptr};
        // Three kinds of navigation in the main frame and in a subframe make six calls for each
        // row. All must agree, so a redirect or an embedded frame gets no more freedom than a
        // clicked link.
        for (auto type : {QWebEnginePage::NavigationTypeLinkClicked, QWebEnginePage::NavigationTypeTyped,
                          QWebEnginePage::NavigationTypeRedirect})
            for (bool mainFrame : {true, false})
                QCOMPARE(page.acceptNavigationRequest(QUrl(target), type, mainFrame), accepted);
    }

    void titleIconsDrawTheirShapes()
    {
        // A pixmap of 32 pixels for a drawing of 16 units: unit (8,8) is pixel (16,16), and unit
        // (6,6) is pixel (12,12).
        const QImage close = sarnet_chat::titleIcon(true).pixmap(QSize(32, 32)).toImage();
        QCOMPARE(close.size(), QSize(32, 32));
        // Both diagonals from (5,5) to (11,11) in 16-unit coordinates, at twice the resolution.
        QVERIFY(opaqueAt(close, 16, 16));
        QVERIFY(opaqueAt(close, 12, 12) && opaqueAt(close, 20, 20));
        QVERIFY(opaqueAt(close, 20, 12) && opaqueAt(close, 12, 20));
        // Pixel (16,10) is unit (8,5), between the upper ends of the two strokes. The other two
        // are units (1,1) and (14,14), on the line of a diagonal but beyond its ends at 5 and 11.
        QVERIFY(!opaqueAt(close, 16, 10) && !opaqueAt(close, 2, 2) && !opaqueAt(close, 28, 28));

        const QImage dock = sarnet_chat::titleIcon(false).pixmap(QSize(32, 32)).toImage();
        // The front window's frame at (6,4) 7 by 6: its edges, not its inside.
        QVERIFY(opaqueAt(dock, 18, 8) && opaqueAt(dock, 12, 14) && opaqueAt(dock, 26, 14) && opaqueAt(dock, 18, 20));
        // Pixel (18,14) is unit (9,7), inside a frame that spans 6 to 13 across and 4 to 10 down.
        QVERIFY(!opaqueAt(dock, 18, 14));
        // The window behind: its left edge at x=3 and bottom at y=12.
        QVERIFY(opaqueAt(dock, 6, 18) && opaqueAt(dock, 12, 24));
        QVERIFY(!opaqueAt(dock, 28, 28) && !opaqueAt(dock, 2, 28));
        // rgb() leaves the transparency out of the comparison, so only the colour of the stroke is
        // checked.
        QCOMPARE(dock.pixelColor(6, 18).rgb(), QColor("#dedede").rgb());
    }

    // The expected width is given as a word because the limits depend on the window and on the
    // dock's size hints, which are known only once the dock exists.
    void gripDragClampsTheWidth_data()
    {
        QTest::addColumn<int>("dx");
        QTest::addColumn<QString>("expect");
        QTest::newRow("dragging a right-side grip to the left widens the dock") << -100 << "start+100";
        QTest::newRow("dragging it to the right narrows the dock") << 50 << "start-50";
        QTest::newRow("never wider than the main window minus 320") << -2000 << "max";
        QTest::newRow("never narrower than the dock's minimum") << 2000 << "min";
    }

    void gripDragClampsTheWidth()
    {
        QFETCH(int, dx);
        QFETCH(QString, expect);
        Host host;
        QVERIFY(sarnet_chat::showDock(QUrl()));
        QDockWidget* dock = dockState().dock;
        QWidget* grip = dockState().grip;
        QTRY_COMPARE(dock->width(), 400);
        const int start = dock->width();
        // Taken once, before the press. The grip travels with the edge, so asking for its centre
        // again during the drag would give a different point.
        const QPoint from = grip->mapToGlobal(grip->rect().center());
        sendMouse(grip, QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
        // A stop halfway catches a handler that adds up offsets wrongly. With dx = -100 the moves
        // are 50 and 100 from the press; adding both to the starting 400 would give 550 instead of
        // 500.
        sendMouse(grip, QEvent::MouseMove, from + QPoint(dx / 2, 0), Qt::NoButton, Qt::LeftButton);
        sendMouse(grip, QEvent::MouseMove, from + QPoint(dx, 0), Qt::NoButton, Qt::LeftButton);
        sendMouse(grip, QEvent::MouseButtonRelease, from + QPoint(dx, 0), Qt::LeftButton, Qt::NoButton);
        // The dock cannot be narrower than either its set minimum or what its contents ask for, so
        // the larger of the two is the real limit.
        const int smallest = qMax(dock->minimumWidth(), dock->minimumSizeHint().width());
        // The host is 1200 wide, so the upper limit is 880. A dx of -2000 would ask for 2400 and
        // stops there, while a dx of 50 simply gives 350.
        const int expected = expect == "max"   ? host.window.width() - 320
                             : expect == "min" ? smallest
                                               : start - dx;
        QTRY_COMPARE(dock->width(), expected);
        // The release ended the drag: later moves change nothing.
        sendMouse(grip, QEvent::MouseMove, from + QPoint(-30, 0), Qt::NoButton, Qt::LeftButton);
        // That last move still reported the left button as held, so the button state alone would
        // have continued the drag.
        QCOMPARE(dock->width(), expected);
    }

    // A host whose docks fill the window, as the real host's do: each layout
    // pass shares the want of room among them. The drag ends at its width
    // however its moves arrive, one per turn or all in one turn (a loaded
    // machine).
    void gripDragEndsAtItsWidthInACrowdedHost_data()
    {
        // Moves sent in one turn leave no layout pass between them, so the widget sizes may lag
        // behind the pointer; with a turn for each move, a pass can follow every step. Both have
        // to end at the same width.
        QTest::addColumn<bool>("oneTurn");
        QTest::newRow("each move on a turn of its own") << false;
        QTest::newRow("every move in one turn") << true;
    }

    void gripDragEndsAtItsWidthInACrowdedHost()
    {
        QFETCH(bool, oneTurn);
        Host host(QSize(1500, 900));
        auto* centre = new QWidget;
        // With no width for the centre, the docks have to share the window among themselves, and
        // any room the chat gains is taken from another dock.
        centre->setFixedWidth(0);
        host.window.setCentralWidget(centre);
        // The window is parent to each dock and deletes it, so the pointers returned stay valid as
        // long as the host.
        const auto addDock = [&host](Qt::DockWidgetArea area, int minimumWidth) {
            auto* dock = new QDockWidget(&host.window);
            auto* content = new QWidget;
            content->setMinimumWidth(minimumWidth);
            dock->setWidget(content);
            host.window.addDockWidget(area, dock);
            return dock;
        };
        QDockWidget* left2d = addDock(Qt::LeftDockWidgetArea, 100);
        QDockWidget* left3d = addDock(Qt::LeftDockWidgetArea, 100);
        // Puts the two left docks side by side; stacked, they would share one width and ask for
        // less room.
        host.window.splitDockWidget(left2d, left3d, Qt::Horizontal);
        QDockWidget* editor = addDock(Qt::RightDockWidgetArea, 380);
        // The three widths add up to 1480 of the window's 1500, so there is hardly any spare room
        // when the chat dock arrives.
        host.window.resizeDocks({left2d, left3d, editor}, {540, 540, 400}, Qt::Horizontal);
        QVERIFY(QTest::qWaitForWindowExposed(&host.window));

        QVERIFY(sarnet_chat::showDock(QUrl()));
        QDockWidget* dock = dockState().dock;
        QWidget* grip = dockState().grip;
        QTest::qWait(300);  // the queued placement on the right
        // Measured, not assumed to be 400: in a host this full the dock may be given another
        // width.
        const int start = dock->width();
        const QPoint from = grip->mapToGlobal(grip->rect().center());
        sendMouse(grip, QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
        for (int k = 1; k <= 12; ++k) {
            // Twelve steps in whole pixels, each an offset from the press: -16 for k = 1, -33 for
            // k = 2 and exactly -200 for k = 12, so the rounding leaves no error at the end.
            sendMouse(grip, QEvent::MouseMove, from + QPoint(-200 * k / 12, 0), Qt::NoButton, Qt::LeftButton);
            if (!oneTurn)
                QTest::qWait(30);
        }
        sendMouse(grip, QEvent::MouseButtonRelease, from + QPoint(-200, 0), Qt::LeftButton, Qt::NoButton);
        // Compared without retrying: the full width must be in force as soon as the release has
        // been handled.
        QCOMPARE(dock->width(), start + 200);
        QTest::qWait(300);  // later layout passes leave it there
        QCOMPARE(dock->width(), start + 200);
    }

    void gripFollowsTheDocksPlace()
    {
        Host host;
        QVERIFY(sarnet_chat::showDock(QUrl()));
        QDockWidget* dock = dockState().dock;
        QWidget* grip = dockState().grip;
        auto* layout = qobject_cast<QBoxLayout*>(dock->widget()->layout());
        // On the right side the grip comes first in the layout and so lies on the dock's left
        // edge, the one facing the host.
        QCOMPARE(layout->direction(), QBoxLayout::LeftToRight);

        // Adding a dock that already belongs to the window moves it. On the left its inner edge is
        // the right one, so the layout has to be reversed.
        host.window.addDockWidget(Qt::LeftDockWidgetArea, dock);
        QTRY_COMPARE(layout->direction(), QBoxLayout::RightToLeft);
        QTRY_VERIFY(grip->geometry().left() > dock->widget()->width() / 2);  // on the edge facing the host
        QVERIFY(grip->isVisible());

        // A floating window is resized by its own frame and has no edge shared with the host.
        dock->setFloating(true);
        QTRY_VERIFY(!grip->isVisible());
    }

    void dockButtonFloatsAndReturnsAtTheFloatingWidth()
    {
        Host host;
        QVERIFY(sarnet_chat::showDock(QUrl()));
        QDockWidget* dock = dockState().dock;
        QToolButton* button = dockState().dockButton;
        button->click();
        QTRY_VERIFY(dock->isFloating());
        QCOMPARE(button->toolTip(), QString("Dock Sarnet"));
        // Neither the first width of 400 nor any limit, so the 520 found after docking can only
        // have been carried over from the floating window.
        dock->resize(520, 600);
        QTRY_COMPARE(dock->width(), 520);

        button->click();
        QTRY_VERIFY(!dock->isFloating());
        QCOMPARE(host.window.dockWidgetArea(dock), Qt::RightDockWidgetArea);
        QCOMPARE(button->toolTip(), QString("Undock Sarnet"));
        QTRY_COMPARE(dock->width(), 520);
    }

    void closeButtonOnlyHidesTheDock()
    {
        Host host;
        QVERIFY(sarnet_chat::showDock(QUrl()));
        QPointer<QDockWidget> dock = dockState().dock;
        // The button is not kept in dockState(), so it is looked up by its object name; renaming
        // it breaks this line.
        dock->findChild<QToolButton*>("sarnet_chat_close_button")->click();
        QVERIFY(!dock->isVisible());
        // A dock deleted on close would go here.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // The QPointer would be null had the close deleted the dock. The next show must bring back
        // this same dock, and with it the page and its conversation.
        QVERIFY(dock);
        QVERIFY(sarnet_chat::showDock(QUrl()));
        QCOMPARE(dockState().dock, dock);
        QVERIFY(dock->isVisible());
    }

    // No page dialog may open a window: each would block the whole host.
    // Nor may a page flood the log: 20 dialogs per load are logged, then one
    // line says the rest are not, until the page loads again.
    void pageDialogsOpenNoWindow()
    {
        Host host;
        // The log is appended to, and the tests share one folder. Removing it first lets the
        // checks below start from the first line.
        QFile::remove(sarnet_chat::serverLogPath());
        QVERIFY(sarnet_chat::showDock(QUrl()));
        QWebEngineView* view = dockState().view;
        QStringList modals;
        QTimer watch;
        // Records and closes any modal window within about 5 ms. A dialog that did open would run
        // its own event loop, where this timer still fires, so the test fails with the titles
        // instead of hanging.
        QObject::connect(&watch, &QTimer::timeout, [&modals] {
            if (QWidget* modal = QApplication::activeModalWidget()) {
                modals << modal->windowTitle();
                modal->close();
            }
        });
        watch.start(5);
        QSignalSpy loaded(view, &QWebEngineView::loadFinished);
        // The scripts raise 502 dialogs during a single load: a confirm, a prompt and 500 alerts.
        view->setHtml("<script>window.answers = [confirm('Leave?'), prompt('Name?', 'x')];"
                      "for (let i = 0; i < 500; i++) alert('again ' + i);</script>");
        QVERIFY(loaded.wait(10000));
        // The page gets the answers of a user who cancelled: false from confirm() and null from
        // prompt().
        QCOMPARE(evaluate("JSON.stringify(answers)"), QJsonValue("[false,null]"));
        QVERIFY2(modals.isEmpty(), qPrintable(modals.join(", ")));
        const auto logText = [] {
            QFile log(sarnet_chat::serverLogPath());
            return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
        };
        const QString text = logText();
        QVERIFY(text.startsWith("chat page confirm (answered: cancel): Leave?\n"
                                "chat page prompt (answered: cancel): Name?\n"
                                "chat page alert: again 0\n"));
        // The confirm and the prompt use up two of the 20, which leaves 18 alerts, numbered 0 to
        // 17.
        QCOMPARE(text.count("chat page alert: again "), 18);
        QVERIFY(text.endsWith("chat page alert: again 17\n"
                              "chat page: further dialogs are not logged until the page loads again\n"));

        loaded.clear();
        view->setHtml("<script>alert('a new load')</script>");
        QVERIFY(loaded.wait(10000));
        // The new load is logged again, right after the notice that ends in "again", so the count
        // starts over while the file is kept.
        QVERIFY(logText().endsWith("again\nchat page alert: a new load\n"));
    }

    // What a page writes reaches the log cut short, with no control byte:
    // no second line, no carriage return over a line, no terminal escape.
    void pageDialogTextIsCutAndEscaped()
    {
        Host host;
        QFile::remove(sarnet_chat::serverLogPath());
        QVERIFY(sarnet_chat::showDock(QUrl()));
        QWebEngineView* view = dockState().view;
        QSignalSpy loaded(view, &QWebEngineView::loadFinished);
        // The doubled backslashes leave the escapes to JavaScript, which turns them into a real
        // line feed, an escape byte, an accented letter and a bell.
        view->setHtml("<script>alert('one\\ntwo\\x1b[2J\\u00e9\\x07');"
                      "alert('A'.repeat(5000));</script>");
        QVERIFY(loaded.wait(10000));
        QFile log(sarnet_chat::serverLogPath());
        QTRY_VERIFY(log.size() > 0);
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = log.readAll().split('\n');
        QCOMPARE(lines.size(), 3);  // two lines and the empty rest after the last line feed
        // The control characters appear as visible backslash text on a single line. The accented
        // letter is not a control character and stays as it is.
        QCOMPARE(QString::fromUtf8(lines[0]), QString("chat page alert: one\\ntwo\\x1b[2J\u00e9\\x07"));
        const QString cut = QString::fromUtf8(lines[1]);
        QVERIFY(cut.startsWith("chat page alert: " + QString(300, 'A')));
        // The prefix "chat page alert: " is 17 characters long and 300 of the text are kept, so
        // the note begins at 317. It gives the full length, 5000.
        QCOMPARE(cut.mid(17 + 300), QString("\u2026 (5000 characters in all)"));
        QVERIFY(lines[2].isEmpty());

        // This engine delivers a carriage return as a line feed; another may not.
        log.close();
        // Calls the page's handler directly, so the carriage return reaches it unchanged by the
        // engine.
        PageProbe page(QUrl(), nullptr);
        page.javaScriptAlert(QUrl(), "over\rwritten");
        QVERIFY(log.open(QIODevice::ReadOnly));
        QVERIFY(log.readAll().endsWith("\nchat page alert: over\\rwritten\n"));
    }

    // A page that reloads itself after each twenty alerts starts a new count
    // every time; the page as a whole is held to ten loads' worth.
    void pageThatReloadsItselfCannotFloodTheLog()
    {
        QFile::remove(sarnet_chat::serverLogPath());
        const QUrl chat("http://127.0.0.1:8776/");
        PageProbe page(chat, nullptr);
        // A hundred loads of 25 alerts each would be 2500 lines without a limit.
        for (int load = 0; load < 100; ++load) {
            // Nothing is really loaded here: accepting a reload of the main frame is what starts a
            // new count.
            QVERIFY(page.acceptNavigationRequest(chat, QWebEnginePage::NavigationTypeReload, true));
            for (int i = 0; i < 25; ++i)
                page.javaScriptAlert(chat, "again");
        }
        QFile log(sarnet_chat::serverLogPath());
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray text = log.readAll();
        // Ten loads log 20 alerts and one notice each, which makes 210 lines. A single line about
        // the reloading follows, and the remaining 90 loads add nothing.
        QCOMPARE(text.count("\n"), 211);
        QCOMPARE(text.count("chat page alert: again\n"), 200);
        QVERIFY(text.endsWith("\nchat page: further dialogs are not logged: the page reloaded itself too often\n"));
    }

    void stoppedChatForgetsItsAddress()
    {
        Host host;
        OwnListener chat;
        QVERIFY(sarnet_chat::showDock(QUrl(chat.url())));
        QWebEngineView* view = dockState().view;
        // A page that would rather not be left.
        QSignalSpy loaded(view, &QWebEngineView::loadFinished);
        view->setHtml("<script>addEventListener('beforeunload', e => { e.preventDefault(); e.returnValue = 'stay'; });"
                      "</script><input id=input>");
        QVERIFY(loaded.wait(10000));
        // The trailing 1 gives the script a value to return, as focus() has none.
        evaluate("document.getElementById('input').focus(); 1");

        sarnet_chat::showChatStopped("The chat server exited with code 0.");
        auto* page = dynamic_cast<sarnet_chat::LocalPage*>(view->page());
        QVERIFY(page);
        // With no address allowed the page refuses any http navigation, so the old page cannot
        // find its way back to the server.
        QVERIFY(page->allowed.isEmpty());
        QCOMPARE(pageUrl(), QString());
        QCOMPARE(dockState().pageState.value("stopped"), QJsonValue("The chat server exited with code 0."));
        // The recorded state changes at once but the page with the reason loads later, hence the
        // retry here and the plain comparisons above.
        QTRY_VERIFY(evaluate("document.body.innerText").toString().contains("The chat server exited with code 0."));
        QCOMPARE(dockState().pageState.value("loaded"), QJsonValue(false));  // the local page is no chat
        // The input field is gone, so the old page was really left, in spite of its beforeunload
        // handler.
        QCOMPARE(evaluate("document.getElementById('input') === null"), QJsonValue(true));

        // A new launch starts from the starting page, and its address loads again.
        sarnet_chat::showChatStarting();
        QVERIFY(!dockState().pageState.contains("stopped"));
        QTRY_VERIFY(evaluate("document.body.innerText").toString().contains("Starting Sarnet"));
        // An address that is already shown does not load a second time. This one does, because
        // stopping the chat forgot it.
        QVERIFY(sarnet_chat::showDock(QUrl(chat.url())));
        QCOMPARE(pageUrl(), chat.url());
        QCOMPARE(page->allowed, QUrl(chat.url()));
    }

    void selectionNotificationsComeOnlyFromTheHost()
    {
        Host host;
        QVERIFY(sarnet_chat::showDock(QUrl()));
        QWebEngineView* view = dockState().view;
        QSignalSpy loaded(view, &QWebEngineView::loadFinished);
        // The page counts the events it receives in a global n, which the test reads back through
        // the evaluation.
        view->setHtml("<script>window.n = 0; addEventListener('sarnet-selection', () => n++);</script>");
        QVERIFY(loaded.wait(10000));
        const auto notifications = [] {
            dockState().pageState.remove("evaluation");
            sarnet_chat_evaluate("n");
            // No answer gives -1, which matches neither 0 nor 1, so a silent page is not taken for
            // one without notifications.
            if (!QTest::qWaitFor([] { return dockState().pageState.contains("evaluation"); }, 5000))
                return -1;
            return dockState().pageState.value("evaluation").toInt(-1);
        };

        // Input inside the dock is the user talking to the chat.
        QWidget* page = view->focusProxy() ? view->focusProxy() : view;
        QTest::mouseClick(page, Qt::LeftButton);
        QTest::mouseClick(dockState().grip, Qt::LeftButton);
        // Well past the delay of 120 ms, so a notification wrongly started by these clicks would
        // have been counted.
        QTest::qWait(300);
        QCOMPARE(notifications(), 0);

        // A burst of host input is one notification, 120 ms after the last release.
        QTest::keyClick(host.field, Qt::Key_A);
        // Three inputs in quick succession: each release restarts the delay, so only the last one
        // leads to a notification.
        QTest::mouseClick(host.field, Qt::LeftButton);
        QTest::keyClick(host.field, Qt::Key_B);
        QTRY_COMPARE(notifications(), 1);
        // The first check passes as soon as the count is 1. Waiting on shows that the other two
        // inputs do not follow with events of their own.
        QTest::qWait(300);
        QCOMPARE(notifications(), 1);

        // Nothing while the dock is hidden.
        dockState().dock->close();
        QTest::keyClick(host.field, Qt::Key_C);
        QTest::qWait(300);
        QVERIFY(sarnet_chat::showDock(QUrl()));
        // Still 1: the key pressed while the dock was hidden is dropped, not saved up and sent
        // when the dock is shown again.
        QCOMPARE(notifications(), 1);
    }
};

// The macro gives the process a temporary home and log folder before the application object
// exists, so the log that these tests delete is not the user's own.
SARNET_CHAT_TEST_MAIN(TestChatDock)
#include "tst_chat_dock.moc"

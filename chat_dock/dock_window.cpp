// The dock that holds the chat page (chat_page.cpp): its title bar, the web
// view, the resize grip and the selection watcher.
// Main thread only.
#include "chat_dock.h"
#include "chat_dock_internal.h"

#include <QAction>
#include <QApplication>
#include <QBoxLayout>
#include <QDockWidget>
#include <QIcon>
#include <QLayout>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QToolButton>
#include <QWebEngineScript>
#include <QWebEngineView>

#include <cmath>
#include <limits>

namespace {

// Builds a single dock around a web view and keeps it in step with the chat server's state.
// showDock either creates the dock or points the existing page at a new address. The parts find
// one another through the one DockState, whose guarded pointers turn null when Qt destroys a
// widget, so the code tests them before use. Stopping and restarting the chat swap what the view
// shows and set or remove the "stopped" key in the page state, which the load handler reads, so
// that key has to change before the new page loads.
const char* const startingPage =
    "<!doctype html><html><body style='margin:0;height:100vh;background:#141416;color:#a1a1aa;"
    "font:13px -apple-system,BlinkMacSystemFont,sans-serif;display:flex;align-items:center;"
    "justify-content:center'>Starting Sarnet\u2026</body></html>";

// Shown once the chat address is no longer trusted; %1 is the reason.
const char* const stoppedPage =
    "<!doctype html><html><body style='margin:0;height:100vh;background:#141416;color:#a1a1aa;"
    "font:13px -apple-system,BlinkMacSystemFont,sans-serif;display:flex;flex-direction:column;"
    "align-items:center;justify-content:center;text-align:center;padding:0 24px;box-sizing:border-box'>"
    "<p>The Sarnet chat is not available.</p><p>%1</p>"
    "<p>To start it again, pick Sarnet in the Plug-In menu.</p></body></html>";

// Nearest integer, halves away from zero, clamped to the int range.
int roundedX(const QPointF& global)
{
    // 2.5 gives 3 and -2.5 gives -3. The limits are compared as doubles, before the cast, because
    // converting an out-of-range double to int is undefined.
    const double x = std::round(global.x());
    if (x >= double(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (x <= double(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return int(x);
}

// The main window's layout shares a want of room among the docks each time
// it runs, taking from the dock's request too, so one request lands short and
// the width then creeps on with every later pass: where it ends depended on
// how many passes the event loop ran between two moves (fewer on a loaded
// machine). Each request is run to its end here, on the spot.
void resizeDockTo(QMainWindow* mainWindow, QDockWidget* dock, int width)
{
    // Ends when the width is reached, or when a pass after the first changes nothing. A request
    // for 200 on a dock that cannot go below 320 gets 320 in the first pass, sees 320 again in the
    // second and stops. The cap of eight bounds a layout that keeps shifting.
    for (int pass = 0; pass < 8; ++pass) {
        const int before = dock->width();
        mainWindow->resizeDocks({dock}, {width}, Qt::Horizontal);
        // Runs the layout now, so the width read next is the result of this request and not the
        // size from before it.
        mainWindow->layout()->activate();
        if (dock->width() == width || (pass > 0 && dock->width() == before))
            return;
    }
}

// Also brings back a closed dock, since closing only hides it.
void raiseDock(QDockWidget* dock)
{
    dock->show();
    dock->raise();
    dock->activateWindow();
}

// Picks the host window that will hold the dock; null when no main window is visible.
QMainWindow* largestVisibleMainWindow()
{
    QMainWindow* best = nullptr;
    // Below any possible area, so even a visible window of zero size beats having none.
    qint64 bestArea = -1;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* window = qobject_cast<QMainWindow*>(widget);
        if (!window || !window->isVisible())
            continue;
        // Widened before multiplying, so the product cannot overflow an int.
        const qint64 area = qint64(window->width()) * window->height();
        if (area > bestArea) {  // strictly larger, so the first of equals wins
            best = window;
            bestArea = area;
        }
    }
    return best;
}

// Shows the grip only on a docked dock at a side, on the edge facing the host.
void updateGrip(QBoxLayout* outerLayout)
{
    sarnet_chat::DockState& s = sarnet_chat::dockState();
    if (!s.dock || !s.mainWindow || !s.grip)
        return;
    const Qt::DockWidgetArea area = s.mainWindow->dockWidgetArea(s.dock);
    // Hiding the grip also ends a drag in progress, through its hideEvent.
    s.grip->setVisible(!s.dock->isFloating() && (area == Qt::LeftDockWidgetArea || area == Qt::RightDockWidgetArea));
    // The grip is the first item in the row. Left to right puts it on the dock's left edge, which
    // faces the host when docked on the right; a dock on the left needs the reverse.
    outerLayout->setDirection(area == Qt::LeftDockWidgetArea ? QBoxLayout::RightToLeft : QBoxLayout::LeftToRight);
}

// Sizes the dock and does not move it. showDock queues it for the next turn of the event loop, by
// which time the user may have floated the dock, hence the test.
void dockOnRight()
{
    sarnet_chat::DockState& s = sarnet_chat::dockState();
    if (!s.mainWindow || !s.dock || s.dock->isFloating())
        return;
    resizeDockTo(s.mainWindow, s.dock, 400);
    s.mainWindow->resizeDocks({s.dock.data()}, {s.mainWindow->height() - 100}, Qt::Vertical);
}

// A floating dock returns to the right side, whichever side it was on before, and keeps the width
// it had while floating.
void toggleFloating()
{
    sarnet_chat::DockState& s = sarnet_chat::dockState();
    if (!s.dock)
        return;
    if (s.dock->isFloating()) {
        // Read before docking, because the main window's layout then assigns a width of its own.
        const int width = s.dock->width();
        if (s.mainWindow) {
            s.mainWindow->addDockWidget(Qt::RightDockWidgetArea, s.dock, Qt::Horizontal);
            s.dock->setFloating(false);
            resizeDockTo(s.mainWindow, s.dock, width);
        } else {
            s.dock->setFloating(false);
        }
    } else {
        s.dock->setFloating(true);
    }
    s.dock->show();
    s.dock->raise();
}

// Links the host's menu entry to the dock, so picking it raises the dock. The first match wins;
// with no match pluginAction stays null and the next dock created searches again.
void findPluginAction(QDockWidget* dock)
{
    sarnet_chat::DockState& s = sarnet_chat::dockState();
    for (QWidget* widget : QApplication::allWidgets()) {
        auto* menu = qobject_cast<QMenu*>(widget);
        if (!menu || menu->objectName() != "menuPlug_In")
            continue;
        for (QAction* action : menu->actions()) {
            // An ampersand in menu text marks the shortcut letter, so it is removed before
            // comparing.
            if (action->text().remove('&').trimmed() != "Sarnet")
                continue;
            s.pluginAction = action;
            s.pluginActionConnection = QObject::connect(action, &QAction::triggered, dock, [] {
                if (sarnet_chat::dockState().dock)
                    raiseDock(sarnet_chat::dockState().dock);
            });
            return;
        }
    }
}

// The dock's content: the chat page's view, filling it.
QWidget* chatContent(QDockWidget* dock, const QUrl& address)
{
    sarnet_chat::DockState& s = sarnet_chat::dockState();
    auto* content = new QWidget(dock);
    content->setMinimumSize(320, 400);
    auto* contentLayout = new QVBoxLayout(content);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    contentLayout->setSpacing(0);

    auto* view = new QWebEngineView(content);
    // The address is only the permitted origin at this point; loadChatPage starts the load later.
    // The view owns the page.
    auto* page = new sarnet_chat::LocalPage(address, view);
    // Set before anything loads, so the very first request already carries the token.
    page->useToken(sarnet_chat::tokenFor(address));
    view->setPage(page);
    contentLayout->addWidget(view, 1);
    s.view = view;
    return content;
}

// Loads the chat page (or the page saying the chat is starting), its load
// tracked in the dock's page state.
void loadChatPage(QWebEngineView* view, const QUrl& address)
{
    // Replaces the whole state, which also drops an "error" left by an earlier failed attempt.
    sarnet_chat::dockState().pageState = QJsonObject{{"url", address.toString()}, {"loaded", false}};
    // Connected before the load starts, and kept for the view's lifetime, so it also records the
    // loads that showDock starts later.
    QObject::connect(
        view, &QWebEngineView::loadFinished, view,
        [](bool ok) {
            // The page that says why the chat stopped is no chat page.
            QJsonObject& state = sarnet_chat::dockState().pageState;
            if (!state.contains("stopped"))
                state.insert("loaded", ok);
        },
        Qt::DirectConnection);
    // An empty address is invalid and stands for a server that has not announced one yet.
    if (address.isValid())
        view->load(address);
    else
        view->setHtml(QString::fromUtf8(startingPage), QUrl());
}

// The content with the resize grip on the side that faces the main window.
QWidget* withResizeGrip(QDockWidget* dock, QMainWindow* mainWindow, QWidget* content)
{
    // Created without a parent; the dock takes ownership when createDock passes it to setWidget.
    auto* outer = new QWidget;
    auto* outerLayout = new QHBoxLayout(outer);
    outerLayout->setContentsMargins(0, 0, 0, 0);
    outerLayout->setSpacing(0);
    auto* grip = new sarnet_chat::ResizeGrip(dock, mainWindow, outer);
    grip->setObjectName("sarnet_chat_resize_grip");
    grip->setFixedWidth(5);
    grip->setCursor(Qt::SplitHCursor);
    grip->setToolTip("Drag to resize Sarnet");
    grip->setAccessibleName("Resize Sarnet panel");
    grip->setStyleSheet("#sarnet_chat_resize_grip { background: #1e1e21; }"
                        "#sarnet_chat_resize_grip:hover { background: #7c9383; }");
    // Paint the style sheet background on a plain QWidget.
    grip->setAttribute(Qt::WA_StyledBackground, true);
    sarnet_chat::dockState().grip = grip;
    outerLayout->addWidget(grip, 0);
    outerLayout->addWidget(content, 1);

    // Both signals are needed: one reports floating and docking, the other a change of side. With
    // outer as the context, the connections end before the captured layout can dangle.
    QObject::connect(dock, &QDockWidget::topLevelChanged, outer, [outerLayout] { updateGrip(outerLayout); });
    QObject::connect(dock, &QDockWidget::dockLocationChanged, outer, [outerLayout] { updateGrip(outerLayout); });
    return outer;
}

// Fills the dock but leaves placing it to the caller. s.dock is set first, and chatContent must
// run before loadChatPage because it sets s.view.
QDockWidget* createDock(QMainWindow* mainWindow, const QUrl& address)
{
    sarnet_chat::DockState& s = sarnet_chat::dockState();
    auto* dock = new QDockWidget("Sarnet", mainWindow);
    dock->setObjectName(sarnet_chat::dockObjectName);
    dock->setProperty(sarnet_chat::ownWindowProperty, true);
    dock->setStyleSheet(QString("QDockWidget#%1::title { border-bottom: 1px solid #1e1e21; }")
                            .arg(sarnet_chat::dockObjectName));
    // Closing hides the dock, so the page and its state survive until it is shown again.
    dock->setAttribute(Qt::WA_DeleteOnClose, false);
    // Sides only: the grip changes width, and its drag direction knows just left and right.
    dock->setAllowedAreas(Qt::LeftDockWidgetArea | Qt::RightDockWidgetArea);
    dock->setFeatures(QDockWidget::DockWidgetClosable | QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable);
    s.dock = dock;

    QWidget* content = chatContent(dock, address);
    s.dockButton = sarnet_chat::installTitleBar(dock);
    dock->setWidget(withResizeGrip(dock, mainWindow, content));
    loadChatPage(s.view, address);

    // Installed on the application to see input to the host's widgets. The dock owns the filter,
    // and Qt drops it when the dock is destroyed.
    QApplication::instance()->installEventFilter(new sarnet_chat::SelectionWatch(dock));
    sarnet_chat::startAddressWatch(dock);
    return dock;
}

}  // namespace

namespace sarnet_chat {

DockState& dockState()
{
    // Built on first use, so it does not depend on the order in which static objects are
    // initialised.
    static DockState state;
    return state;
}

ResizeGrip::ResizeGrip(QDockWidget* dockWidget, QMainWindow* window, QWidget* parent)
    : QWidget(parent), dock(dockWidget), mainWindow(window)
{
}

ResizeGrip::~ResizeGrip() = default;

// When true, both pointers may also be dereferenced, which the mouse handlers rely on.
bool ResizeGrip::docked() const
{
    return mainWindow && dock && !dock->isFloating();
}

void ResizeGrip::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || !docked()) {
        event->ignore();
        return;
    }
    dragging = true;
    // Global coordinates, because the grip itself moves as the dock resizes and local ones would
    // shift with it.
    dragStartX = roundedX(event->globalPosition());
    startWidth = dock->width();
    // On the right side, moving left widens the dock: from width 400, a move from x 1000 to 950
    // gives 400 + (-50) * -1 = 450. On the left side, moving right does.
    direction = mainWindow->dockWidgetArea(dock) == Qt::LeftDockWidgetArea ? 1 : -1;
    event->accept();
}

void ResizeGrip::mouseMoveEvent(QMouseEvent* event)
{
    if (!dragging || !docked()) {
        event->ignore();
        return;
    }
    const int minimum = dock->minimumWidth();
    // Leaves 320 pixels to the host: a main window 1200 wide allows 880. In a window narrower than
    // 320 the difference is negative and the minimum takes over.
    const int maximum = qMax(minimum, mainWindow->width() - 320);
    // Measured from the press and not from the last move, so clamped or partly granted moves do
    // not add up. The 64-bit arithmetic holds the difference of two positions at opposite int
    // limits.
    const qint64 wanted = qint64(startWidth) + (qint64(roundedX(event->globalPosition())) - dragStartX) * direction;
    const int width = int(qMax<qint64>(qMin<qint64>(wanted, maximum), minimum));
    resizeDockTo(mainWindow, dock, width);
    event->accept();
}

void ResizeGrip::mouseReleaseEvent(QMouseEvent* event)
{
    // Releasing another button leaves the drag running.
    if (event->button() == Qt::LeftButton)
        dragging = false;
    event->accept();
}

// A grip hidden in mid-drag may never get the release; without this reset, moves after it
// reappears would resize the dock.
void ResizeGrip::hideEvent(QHideEvent* event)
{
    dragging = false;
    QWidget::hideEvent(event);
}

SelectionWatch::SelectionWatch(QObject* parent) : QObject(parent)
{
    // Each start() restarts the wait, so a burst ends in one event: releases at 0, 50 and 100 ms
    // fire once, at 220 ms.
    timer.setSingleShot(true);
    timer.setInterval(120);
    QObject::connect(&timer, &QTimer::timeout, this, [] {
        // Looked up when the timer fires, since the dock may have been closed or destroyed during
        // the wait.
        const DockState& s = dockState();
        if (s.view && s.dock && s.dock->isVisible())
            s.view->page()->runJavaScript("window.dispatchEvent(new Event('sarnet-selection'))",
                                          QWebEngineScript::MainWorld);
    });
}

SelectionWatch::~SelectionWatch() = default;

// Returns false on every path, so the host still receives all its input.
bool SelectionWatch::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::MouseButtonRelease && event->type() != QEvent::KeyRelease)
        return false;
    const QDockWidget* dock = dockState().dock;
    // The same input also passes through window objects, whose parents do not lead to the dock;
    // counting those would mistake typing in the chat for a host selection.
    if (!watched->isWidgetType() || !dock)
        return false;
    for (const QObject* object = watched; object; object = object->parent())
        if (object == dock)
            return false;  // input inside the chat is not a host selection
    timer.start();
    return false;
}

QIcon titleIcon(bool close)
{
    // 32 pixels at a ratio of 2 make a canvas of 16 by 16 units, the scale of the coordinates
    // below, and keep the lines sharp on dense screens.
    QPixmap pixmap(32, 32);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(QColor("#dedede"));
    if (close) {
        painter.drawLine(QPointF(5, 5), QPointF(11, 11));
        painter.drawLine(QPointF(11, 5), QPointF(5, 11));
    } else {
        painter.drawRect(QRectF(6, 4, 7, 6));
        // The rear window's outline, without the part that the front rectangle covers.
        const QPointF behind[] = {{4, 6}, {3, 6}, {3, 12}, {10, 12}, {10, 11}};
        painter.drawPolyline(behind, 5);
    }
    painter.end();
    return QIcon(pixmap);
}

// Replaces the dock's own title bar; the returned button is kept in the dock state by createDock.
QToolButton* installTitleBar(QDockWidget* dock)
{
    dock->setWindowTitle("Sarnet");
    auto* bar = new QWidget(dock);
    bar->setObjectName("sarnet_chat_title_bar");
    bar->setFixedHeight(22);
    bar->setAttribute(Qt::WA_StyledBackground, true);
    bar->setStyleSheet("#sarnet_chat_title_bar { background: #1e1e21; border: none; }"
                       "#sarnet_chat_title_bar QToolButton { background: transparent; border: none; padding: 0; }"
                       "#sarnet_chat_title_bar QToolButton:hover { background: #444; }"
                       "#sarnet_chat_title_bar QLabel { color: #dedede; background: transparent; border: none; }");
    auto* layout = new QHBoxLayout(bar);
    layout->setContentsMargins(2, 0, 2, 0);
    layout->setSpacing(0);

    auto* closeButton = new QToolButton(bar);
    closeButton->setObjectName("sarnet_chat_close_button");
    closeButton->setFixedSize(22, 22);
    closeButton->setIcon(titleIcon(true));
    closeButton->setToolTip("Close Sarnet");
    closeButton->setAccessibleName("Close Sarnet");
    QObject::connect(closeButton, &QToolButton::clicked, dock, &QDockWidget::close);

    auto* label = new QLabel("Sarnet", bar);
    label->setAlignment(Qt::AlignCenter);
    // Lets presses on the text fall through to the bar, so the dock can still be dragged by its
    // title.
    label->setAttribute(Qt::WA_TransparentForMouseEvents, true);

    auto* dockButton = new QToolButton(bar);
    dockButton->setObjectName("sarnet_chat_dock_button");
    dockButton->setFixedSize(22, 22);
    dockButton->setIcon(titleIcon(false));
    // The text names what a click will do, not the current state.
    const auto describe = [dockButton](bool floating) {
        const QString text = floating ? "Dock Sarnet" : "Undock Sarnet";
        dockButton->setToolTip(text);
        dockButton->setAccessibleName(text);
    };
    // Called once by hand, because the signal reports only later changes.
    describe(dock->isFloating());
    QObject::connect(dock, &QDockWidget::topLevelChanged, dockButton, describe);
    // Deferred: re-docking from inside the button's own click would move the
    // button while it is still handling its mouse release.
    QObject::connect(dockButton, &QToolButton::clicked, dock, [dock] { QTimer::singleShot(0, dock, &toggleFloating); });

    layout->addWidget(closeButton, 0);
    layout->addWidget(label, 1);
    layout->addWidget(dockButton, 0);
    dock->setTitleBarWidget(bar);
    return dockButton;
}

bool sameOrigin(const QUrl& a, const QUrl& b)
{
    // A missing port counts as -1, so an http address without a port does not match the same one
    // with an explicit port 80.
    return a.scheme() == b.scheme() && a.host(QUrl::FullyDecoded) == b.host(QUrl::FullyDecoded) && a.port(-1) == b.port(-1);
}

bool isChatAddress(const QUrl& address)
{
    // The host is compared as text, so "localhost" is refused, as are port 0 and an absent port.
    return address.scheme() == "http" && address.host(QUrl::FullyDecoded) == "127.0.0.1" && address.port(-1) >= 1;
}

bool showDock(const QUrl& address)
{
    if (!onMainThread())
        return false;
    DockState& s = dockState();
    if (s.dock) {
        auto* page = s.view ? dynamic_cast<LocalPage*>(s.view->page()) : nullptr;
        // The same address, or an invalid one, only raises the dock: reloading would discard what
        // the page holds.
        if (page && address.isValid() && address != page->allowed) {
            // Has to come first: useToken copies this origin into the interceptor, and the page
            // refuses navigation outside it.
            page->allowed = address;
            page->useToken(tokenFor(address));
            // Removed before the load, or the load handler would ignore its result.
            s.pageState.remove("stopped");
            s.view->load(address);
            s.pageState.insert("url", address.toString());
            // The starting page's load said nothing about this one.
            s.pageState.insert("loaded", false);
        }
        raiseDock(s.dock);
        return true;
    }

    // Chosen afresh for each new dock, so a window from an earlier one is not reused.
    s.mainWindow.clear();
    QMainWindow* mainWindow = largestVisibleMainWindow();
    if (!mainWindow) {
        s.pageState = QJsonObject{{"error", "No visible Drapix main window"}};
        return false;
    }
    s.mainWindow = mainWindow;
    QDockWidget* dock = createDock(mainWindow, address);
    mainWindow->addDockWidget(Qt::RightDockWidgetArea, dock, Qt::Horizontal);
    resizeDockTo(mainWindow, dock, 400);
    dock->setFloating(false);
    dock->show();
    // Sizes the dock once more after the event loop has handled its first showing.
    QTimer::singleShot(0, dock, &dockOnRight);
    if (!s.pluginAction)
        findPluginAction(dock);
    return true;
}

void showChatStopped(const QString& reason)
{
    DockState& s = dockState();
    // With both cleared, tokenFor gives no token to any page opened from now on.
    s.serverAddress.clear();
    s.serverToken.clear();
    s.pageState.insert("url", QString());
    s.pageState.insert("loaded", false);
    // Set before the local page loads, so its loadFinished leaves "loaded" false. It is recorded
    // even when there is no view.
    s.pageState.insert("stopped", reason);
    if (!s.view)
        return;
    // A fresh page: the old one goes with everything it had open or in
    // flight, and its own handlers cannot keep it on screen.
    QWebEnginePage* old = s.view->page();
    // With no permitted origin, this page accepts only data and about addresses, and it gets no
    // token.
    auto* page = new LocalPage(QUrl(), s.view);
    s.view->setPage(page);
    // Escaped, so that characters such as < in the reason show as text and not as markup.
    page->setHtml(QString::fromUtf8(stoppedPage).arg(reason.toHtmlEscaped()), QUrl());
    if (old && old != page)
        old->deleteLater();
}

void showChatStarting()
{
    DockState& s = dockState();
    // Without this, a chat page in use would be replaced by the starting page.
    if (!s.pageState.contains("stopped"))
        return;
    s.pageState.remove("stopped");
    if (s.view)
        s.view->setHtml(QString::fromUtf8(startingPage), QUrl());
}

}  // namespace sarnet_chat

// Refuses a bad address before changing any state. 1 means the dock is shown, not that the page
// has finished loading; "loaded" in the page state tells that.
extern "C" int sarnet_chat_open(const char* address)
{
    using namespace sarnet_chat;
    if (!onMainThread() || !address)
        return 0;
    const QUrl url(QString::fromUtf8(address));
    if (!isChatAddress(url))
        return 0;
    return showDock(url) ? 1 : 0;
}

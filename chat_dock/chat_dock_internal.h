// Shared between the chat dock plug-in's files; never exported.
// Everything here runs on the host's main thread only.
#pragma once

#include "chat_dock_name.h"

#include <QJsonObject>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineUrlRequestInterceptor>
#include <QWidget>

class QAction;
class QDockWidget;
class QIcon;
class QMainWindow;
class QProcess;
class QRegularExpression;
class QToolButton;

class QWebEngineView;

namespace sarnet_chat {

// Marks the plug-in's own windows (its dialogs, the dock), which the Python
// start-up never hides.
inline constexpr char ownWindowProperty[] = "_sarnet_chat_window";

// True when an application object exists and this is its thread.
bool onMainThread();

// An application-modal warning box with one OK button and no parent window;
// returns when the user closes it. It is one of the plug-in's own windows.
void showWarning(const QString& title, const QString& text);

// Entry and compatibility gate (plugin_entry.cpp).
const QRegularExpression& versionPattern();
bool isVersion(const QString& text);
// Both must be versions; negative, zero or positive like strcmp.
int compareVersions(const QString& a, const QString& b);
QString outsideRangeMessage(const QString& range, const QString& host);
// The gate's refusal for the plug-in folder and host version; empty when it passes.
QString compatibilityMessage(const QString& folder, const QString& hostVersion);

// Chat server supervision (server_supervision.cpp).
void openChat(const QString& folder);
void chatFailed(const QString& summary, const QString& details);
void note(const QString& text);
QString bridgeFolder();
const QRegularExpression& readinessPattern();
QString serverLogPath();
// Appends to the server log, creating it (and its folders) private to the user.
void appendServerLog(const QByteArray& bytes);
// Why the chat may not show this port of 127.0.0.1; "" when this user's own
// program listens there. Worded for an address about to open or one shown.
enum class AddressCheck {
    Opening,
    Showing
};
QString listenerRefusal(int port, AddressCheck when);

// The readiness line in output that arrives in chunks (readiness_scan.cpp):
// the first line that announces an address on a port of 1 to 65535 wins.
class ReadinessScan
{
public:
    // The announced address once a readiness line is complete or is the
    // output's unfinished last line; "" until then.
    QString feed(const QByteArray& chunk);
    void clear();

private:
    QByteArray unfinished;  // output after the last line feed
};
// The running or starting server (null when none) and its announced address.
QProcess* serverProcess();
QString chatAddress();

// The chat page (chat_page.cpp).
class LocalPage : public QWebEnginePage
{
public:
    LocalPage(const QUrl& allowed, QObject* parent);
    ~LocalPage() override;
    QUrl allowed;
    // Every request to the allowed origin carries this token (none when
    // empty): the launched server answers nothing without it.
    void useToken(const QByteArray& token);

protected:
    bool acceptNavigationRequest(const QUrl& address, NavigationType type, bool isMainFrame) override;
    // The page's dialogs never open a window: each is logged to the server
    // log (the first 20 per page load, cut short and escaped), and a
    // question counts as cancelled.
    void javaScriptAlert(const QUrl& origin, const QString& message) override;
    bool javaScriptConfirm(const QUrl& origin, const QString& message) override;
    bool javaScriptPrompt(const QUrl& origin, const QString& message, const QString& defaultValue,
                          QString* result) override;

private:
    bool acceptsAddress(const QUrl& address) const;
    void logDialog(const QString& what, const QString& message);
    int dialogsSinceLoad = 0;
    int linesLogged = 0;  // over every load of this page
    QPointer<QWebEngineUrlRequestInterceptor> tokenHeader;
};

// The token for a page about to show this address: the launched server's
// own address gets its token, any other none.
QByteArray tokenFor(const QUrl& address);
// Checks, every half second while the dock lives, that whoever listens at a
// shown address the plug-in did not launch is still this user's program.
void startAddressWatch(QDockWidget* dock);

// Dock window (dock_window.cpp).
class ResizeGrip : public QWidget
{
public:
    ResizeGrip(QDockWidget* dock, QMainWindow* mainWindow, QWidget* parent);
    ~ResizeGrip() override;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    bool docked() const;
    QPointer<QDockWidget> dock;
    QPointer<QMainWindow> mainWindow;
    bool dragging = false;
    int dragStartX = 0;
    int startWidth = 0;
    int direction = -1;
};

// Tells the chat page, once per burst of input outside the dock, that the
// host's selection may have changed.
class SelectionWatch : public QObject
{
public:
    explicit SelectionWatch(QObject* parent);
    ~SelectionWatch() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QTimer timer;
};

struct DockState {
    QPointer<QDockWidget> dock;
    QPointer<QMainWindow> mainWindow;
    QPointer<QWebEngineView> view;
    QPointer<QToolButton> dockButton;
    QPointer<ResizeGrip> grip;
    QPointer<QAction> pluginAction;
    QMetaObject::Connection pluginActionConnection;
    // {"url", "loaded"} or {"error"}; the status function adds its keys here.
    QJsonObject pageState;
    // The address the launched server announced, and the token it requires.
    QUrl serverAddress;
    QByteArray serverToken;
};
DockState& dockState();

bool showDock(const QUrl& address);
// The chat address is no longer trusted: the dock forgets it and shows a
// local page (no network) with the reason, which the status also reports
// as "stopped".
void showChatStopped(const QString& reason);
// A new server is starting: a dock that showed why the chat stopped shows
// the starting page again.
void showChatStarting();
QToolButton* installTitleBar(QDockWidget* dock);
QIcon titleIcon(bool close);
// http on 127.0.0.1 with a port of 1 or more: the only addresses ever shown.
bool isChatAddress(const QUrl& address);
// Same scheme, host (fully decoded) and port (-1 when absent).
bool sameOrigin(const QUrl& a, const QUrl& b);
// The header that carries the launched server's token.
inline constexpr char tokenHeader[] = "X-Sarnet-Token";

// Host Python start-up (python_startup.cpp).
class HideNewWindows : public QObject
{
public:
    HideNewWindows();
    ~HideNewWindows() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

    QSet<QWidget*> seen;  // identity only, never dereferenced
    QList<QPointer<QWidget>> hidden;
    // Windows are hidden from the host's action on, until the poll ends: a
    // host may show its editor while the action runs or on a later turn.
    bool triggered = false;
};

void startPython();

}  // namespace sarnet_chat

// The chat page in the dock: kept on the chat server's origin, carrying the
// launched server's token, its dialogs logged within caps, and the watch on
// who listens at a shown address. Main thread only.
#include "chat_dock_internal.h"
#include "log_escaping.h"

#include <QDockWidget>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>

namespace {

// A page's dialog text is the page's to choose: each logged one is cut
// short and escaped, and only so many are logged per page load, so a page
// looping on alert() can neither fill the disk nor write to a terminal. A
// page that reloads itself starts a new count each time, so the page as a
// whole (until the chat stops and a fresh page takes its place) is held to
// ten loads' worth.
const int loggedDialogChars = 300;
const int loggedDialogsPerLoad = 20;
const int loggedLinesPerPage = 10 * (loggedDialogsPerLoad + 1);

QString dialogLogLine(const QString& what, const QString& message)
{
    QString shown = message;
    if (shown.size() > loggedDialogChars) {
        qsizetype cut = loggedDialogChars;
        if (shown.at(cut - 1).isHighSurrogate())
            --cut;  // never half a character
        shown = shown.left(cut) + QString("\u2026 (%1 characters in all)").arg(message.size());
    }
    const std::string escaped = sarnet_log::escapeForLog(shown.toStdString());
    return "chat page " + what + ": " + QString::fromStdString(escaped);
}

// Adds the launched server's token to each request of the page to its
// origin, and to no other. Immutable: a new token gets a new interceptor.
class TokenHeader : public QWebEngineUrlRequestInterceptor
{
public:
    TokenHeader(const QUrl& origin, const QByteArray& token, QObject* parent)
        : QWebEngineUrlRequestInterceptor(parent), origin(origin), token(token)
    {
    }

    void interceptRequest(QWebEngineUrlRequestInfo& info) override
    {
        if (sarnet_chat::sameOrigin(info.requestUrl(), origin))
            info.setHttpHeader(sarnet_chat::tokenHeader, token);
    }

private:
    const QUrl origin;
    const QByteArray token;
};

// An address the plug-in did not launch was checked once, when it opened;
// the port may change hands while it is shown. Checked on every tick of the
// dock's watch, so another user's program gets at most what the page sends
// within one interval.
const int addressWatchMs = 500;

}  // namespace

namespace sarnet_chat {

LocalPage::LocalPage(const QUrl& allowedAddress, QObject* parent) : QWebEnginePage(parent), allowed(allowedAddress)
{
    setBackgroundColor(QColor("#141416"));
}

LocalPage::~LocalPage() = default;

void LocalPage::logDialog(const QString& what, const QString& message)
{
    ++dialogsSinceLoad;
    if (dialogsSinceLoad > loggedDialogsPerLoad + 1 || linesLogged > loggedLinesPerPage)
        return;
    ++linesLogged;
    QString line;
    if (linesLogged > loggedLinesPerPage)
        line = "chat page: further dialogs are not logged: the page reloaded itself too often";
    else if (dialogsSinceLoad > loggedDialogsPerLoad)
        line = "chat page: further dialogs are not logged until the page loads again";
    else
        line = dialogLogLine(what, message);
    appendServerLog((line + '\n').toUtf8());
}

void LocalPage::javaScriptAlert(const QUrl&, const QString& message)
{
    logDialog("alert", message);
}

bool LocalPage::javaScriptConfirm(const QUrl&, const QString& message)
{
    logDialog("confirm (answered: cancel)", message);
    return false;
}

bool LocalPage::javaScriptPrompt(const QUrl&, const QString& message, const QString&, QString*)
{
    logDialog("prompt (answered: cancel)", message);
    return false;
}

bool LocalPage::acceptNavigationRequest(const QUrl& address, NavigationType, bool isMainFrame)
{
    const bool accepted = acceptsAddress(address);
    // Only the page's own load starts a new count: a frame it opens does not.
    if (accepted && isMainFrame)
        dialogsSinceLoad = 0;
    return accepted;
}

bool LocalPage::acceptsAddress(const QUrl& address) const
{
    if (address.scheme() == "data" || address.scheme() == "about")
        return true;
    if (allowed.isEmpty() || !allowed.isValid())
        return false;
    return sameOrigin(address, allowed);
}

void LocalPage::useToken(const QByteArray& token)
{
    QWebEngineUrlRequestInterceptor* old = tokenHeader;
    tokenHeader = token.isEmpty() ? nullptr : new TokenHeader(allowed, token, this);
    setUrlRequestInterceptor(tokenHeader);
    if (old)
        old->deleteLater();
}

// The token for a page about to show this address: only the launched
// server's own address gets it.
QByteArray tokenFor(const QUrl& address)
{
    const DockState& s = dockState();
    return !s.serverToken.isEmpty() && address == s.serverAddress ? s.serverToken : QByteArray();
}

namespace {

void checkShownAddress()
{
    DockState& s = dockState();
    auto* page = s.view ? dynamic_cast<LocalPage*>(s.view->page()) : nullptr;
    if (!page || !isChatAddress(page->allowed) || page->allowed == s.serverAddress)
        return;
    const QString refusal = listenerRefusal(page->allowed.port(), AddressCheck::Showing);
    if (refusal.isEmpty())
        return;
    note("chat address " + page->allowed.toString() + " closed: " + refusal);
    showChatStopped(refusal);
}

}  // namespace

void startAddressWatch(QDockWidget* dock)
{
    auto* addressWatch = new QTimer(dock);
    addressWatch->setObjectName("sarnet_chat_address_watch");
    QObject::connect(addressWatch, &QTimer::timeout, dock, &checkShownAddress);
    addressWatch->start(addressWatchMs);
}

}  // namespace sarnet_chat

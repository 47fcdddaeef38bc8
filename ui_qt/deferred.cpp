// Work done on a later turn of the event loop, and the record of what was
// cancelled when its turn came: the agent has had its answer by then, so the
// library keeps the cancellations and hands them out with later results.
#include "ui_qt_internal.h"
#include "effects.h"

#include "preserve_chat_focus.h"

#include <QDateTime>
#include <QJsonArray>
#include <QLoggingCategory>
#include <QTimer>
#include <deque>
#include <memory>

namespace ui_qt {
namespace {

Q_LOGGING_CATEGORY(deferredWork, "sarnet.ui_qt")

constexpr std::size_t keptCancellations = 20;

struct Cancellation {
    qint64 seq;
    double at;
    QString operation;
    QString message;
    bool reported = false;
};

struct Record {
    std::deque<Cancellation> cancelled;
    qint64 lastSeq = 0;
    int pending = 0;
};

Record& record()
{
    static Record r;
    return r;
}

QJsonObject toJson(const Cancellation& c)
{
    return {{"seq", c.seq}, {"at", c.at}, {"operation", c.operation}, {"message", c.message}};
}

// One piece of deferred work: counted while it waits, and reported as
// cancelled when Qt drops it unrun because its target died first.
class Ticket
{
public:
    explicit Ticket(QString what) : what(std::move(what)) { ++record().pending; }
    ~Ticket()
    {
        --record().pending;
        if (!ran && !what.isEmpty())
            cancelDeferred(what + ": its target was destroyed before it ran");
    }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

    const QString what;
    bool ran = false;
};

}  // namespace

void cancelDeferred(const QString& what)
{
    qCInfo(deferredWork).noquote() << "cancelled:" << what;
    Record& r = record();
    // The operation is the message's first word ("press 'Run': ...").
    const QString operation = what.section(QLatin1Char(' '), 0, 0).remove(QLatin1Char(':'));
    r.cancelled.push_back({++r.lastSeq, QDateTime::currentMSecsSinceEpoch() / 1000.0, operation, what});
    while (r.cancelled.size() > keptCancellations)
        r.cancelled.pop_front();
}

void deferGuarded(QObject* context, const QString& what, std::function<void()> work)
{
    auto ticket = std::make_shared<Ticket>(what);
    // The effect of the action that queued it waits for its turn.
    auto step = EffectStep::forActiveAction();
    // Zero delay: the work may open a menu or a dialog, which must not block
    // the call that asked for it. The context drops it if the target dies.
    QTimer::singleShot(0, context, [ticket, step, work = std::move(work)] {
        ticket->ran = true;
        if (step)
            step->begin();
        PreserveChatFocus guard;
        // Nothing may escape into the host's event loop; a failed deferred
        // step is cancelled like any other stale one.
        const QString prefix = ticket->what.isEmpty() ? QString() : ticket->what + ": ";
        try {
            work();
        } catch (const std::exception& e) {
            cancelDeferred(prefix + QString::fromUtf8(e.what()));
        } catch (...) {
            cancelDeferred(prefix + "the deferred step failed");
        }
        if (step)
            step->finish();
    });
}

QJsonArray takeCancellations()
{
    QJsonArray list;
    for (Cancellation& c : record().cancelled) {
        if (!c.reported)
            list.append(toJson(c));
        c.reported = true;
    }
    return list;
}

QJsonObject deferredStatus(const QJsonObject&, QWidget*)
{
    QJsonArray list;
    for (Cancellation& c : record().cancelled) {
        list.append(toJson(c));
        c.reported = true;
    }
    return {{"pending", record().pending}, {"cancelled", list}};
}

}  // namespace ui_qt

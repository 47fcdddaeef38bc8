#include "focus_2d.h"

#include "drapix_host.h"
#include "main_thread.h"
#include "platform.h"
#include "preserve_chat_focus.h"
#include "unique_action.h"
#include "visibility.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMouseEvent>
#include <QOpenGLWidget>
#include <QPointer>
#include <QTabBar>
#include <QTimer>
#include <QUuid>
#include <QWidget>

#include <cmath>

namespace {

// Object names by which the host's actions are looked up. The first three are switched on for
// "sewing_bounds_3d"; "finish_editing" wants the first two off and the two standard tools on.
const char* const seamLine = "action_ShowClothSeamLine";
const char* const seamSpring = "actionShow_Seam_Spring";
const char* const editSewing = "actionEdit_Sewing_3D";
const char* const standard2d = "action_TransformShape";
const char* const standard3d = "actionMove_Pattern";

// The entry point repeats this text inside a literal of its own, so the two must be changed
// together.
const char* const mainThreadRequired = "Main-thread visible canvas without modal required";

QJsonObject blocked(const QString& reason) { return {{"status", "blocked"}, {"reason", reason}}; }

QAction* uniqueAction(const char* name)
{
    return sarnet_action::unique(QString::fromLatin1(name));
}

// The one visible canvas of that name among all widgets, or null.
QWidget* uniqueCanvas(const char* name, bool requireEnabled)
{
    QWidget* found = nullptr;
    int count = 0;
    for (QWidget* w : QApplication::allWidgets()) {
        if (w->objectName() == QLatin1String(name) && drapix_host::isCanvas(w)
            && sarnet_visibility::onScreen(w) && (!requireEnabled || w->isEnabled())) {
            found = w;
            ++count;
        }
    }
    return count == 1 ? found : nullptr;
}

// Remembers that the 2D view was fitted under a caller's key, until the user
// or the host changes the view.
class FocusCache : public QObject
{
public:
    QPointer<QWidget> canvas;
    // Empty means that no fit is remembered.
    QString fittedKey;
    // True only while fit() triggers the host's zoom action, so that the events and signals it
    // causes leave the key alone.
    bool suppressed = false;

    // Called before every 2D operation, so the same canvas must return early or the key would be
    // lost each time. A new canvas starts without a key, because nothing was fitted on it yet.
    void attach(QWidget* c)
    {
        if (canvas.data() == c)
            return;
        if (canvas)
            canvas->removeEventFilter(this);
        canvas = c;
        c->installEventFilter(this);
        fittedKey.clear();
        for (QWidget* top : QApplication::topLevelWidgets()) {
            // Zoom commands change the view without an event on the canvas, hence the match on
            // their visible text, in any case. Only actions existing at this moment are connected.
            for (QAction* a : top->findChildren<QAction*>()) {
                if (!a->text().contains(QLatin1String("zoom"), Qt::CaseInsensitive))
                    continue;
                // One connection per action, however often canvases change.
                disconnect(a, nullptr, this, nullptr);
                connect(a, &QAction::triggered, this, [this] {
                    if (!suppressed)
                        fittedKey.clear();
                });
            }
        }
    }

    // Only observes: every path returns false, so the canvas still gets the event.
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (suppressed || fittedKey.isEmpty())
            return false;
        switch (e->type()) {
        case QEvent::MouseButtonPress:
            // A left press keeps the key; any other button drops it.
            if (static_cast<QMouseEvent*>(e)->button() != Qt::LeftButton)
                fittedKey.clear();
            break;
        case QEvent::KeyPress:
        case QEvent::Resize:
        case QEvent::Wheel:
            fittedKey.clear();
            break;
        default:
            break;
        }
        return false;
    }
};

// One token at a time; "ready" once the armed canvas presented a frame after
// the token was issued, so a screenshot then shows the new state.
class CaptureReceipt : public QObject
{
public:
    QPointer<QOpenGLWidget> receiptWidget;
    QString token;
    quint64 frames = 0;
    quint64 armedFrame = 0;

    // Each call replaces the token, so an older one is refused from then on. If 7 frames were
    // counted at this point, status() answers "pending" until the count reaches 8. A widget that
    // is no QOpenGLWidget still gets a token, but status() then refuses it.
    void arm(QWidget* widget, QJsonObject& answer)
    {
        auto* w = qobject_cast<QOpenGLWidget*>(widget);
        if (w != receiptWidget.data()) {
            if (receiptWidget)
                disconnect(receiptWidget.data(), nullptr, this, nullptr);
            receiptWidget = w;
            frames = 0;
            if (w)
                connect(w, &QOpenGLWidget::frameSwapped, this, [this] { ++frames; });
        }
        token = QUuid::createUuid().toString(QUuid::WithoutBraces);
        armedFrame = frames;
        answer["capture_token"] = token;
        // An idle canvas might not paint by itself, and the token would stay pending; this asks
        // for a new frame.
        if (w)
            w->update();
    }

    // The pointer clears itself when the canvas is destroyed, so a token for a vanished canvas is
    // refused rather than left pending.
    QJsonObject status(const QString& t) const
    {
        // The visible attribute alone, as this receipt is defined: not the
        // on-screen rule of the other lookups (a canvas covered meanwhile
        // still answers).
        if (!receiptWidget || t != token || !receiptWidget->testAttribute(Qt::WA_WState_Visible))
            return blocked("Capture expired or Drapix viewport is no longer visible");
        return {{"status", frames > armedFrame ? "ready" : "pending"},
                {"capture_token", t},
                {"frame", double(frames)}};
    }
};

// The display toggles and 3D tool as they were before the first
// "sewing_bounds_3d", so that "restore_display_3d" can put them back.
struct DisplayBefore {
    bool kept = false;
    bool seamLineShown = false;
    bool seamSpringShown = false;
    QPointer<QAction> previousTool;

    void keep()
    {
        // A second "sewing_bounds_3d" finds the toggles already switched on; recording again would
        // overwrite the user's own state.
        if (kept)
            return;
        QAction* line = uniqueAction(seamLine);
        QAction* spring = uniqueAction(seamSpring);
        QAction* edit = uniqueAction(editSewing);
        // With Edit Sewing already active the tool before it is unknown, so nothing is kept;
        // restore() then falls back to the standard 3D tool and leaves the toggles as they are.
        if (!line || !spring || !edit || edit->isChecked())
            return;
        seamLineShown = line->isChecked();
        seamSpringShown = spring->isChecked();
        QActionGroup* group = edit->actionGroup();
        previousTool = group ? group->checkedAction() : nullptr;
        kept = true;
    }

    void forget()
    {
        kept = false;
        previousTool.clear();
    }

    // Leaves the tool first, then sets the toggles. A refusal returns before forget(), so the kept
    // state survives for another try.
    QJsonObject restore()
    {
        QJsonArray changed;
        // Guarded: the host's reaction to the tool may rebuild its actions.
        QPointer<QAction> edit = uniqueAction(editSewing);
        if (edit && edit->isChecked()) {
            // The remembered tool may be gone, or there was none in the group; the standard tool
            // stands in for it.
            QAction* tool = previousTool && previousTool.data() != edit ? previousTool.data()
                                                                        : uniqueAction(standard3d);
            if (!tool || !tool->isEnabled())
                return blocked("No 3D tool to return to from Edit Sewing");
            // Read before the trigger, after which the tool may no longer exist.
            const QString toolName = tool->objectName();
            tool->trigger();
            if (edit && edit->isChecked())
                return blocked("Drapix stayed in the Edit Sewing tool");
            changed.append(toolName);
        }
        if (kept) {
            const std::pair<const char*, bool> toggles[] = {{seamLine, seamLineShown},
                                                            {seamSpring, seamSpringShown}};
            for (const auto& [name, shown] : toggles) {
                QAction* a = uniqueAction(name);
                // Triggering flips a toggle, so only one that differs from the kept state is
                // touched, and only those appear in "changed".
                if (a && a->isEnabled() && a->isChecked() != shown) {
                    a->trigger();
                    changed.append(QString::fromLatin1(name));
                }
            }
        }
        forget();
        return {{"status", "restored"}, {"changed", changed}};
    }
};

// The visible tab bar holding the "2D Pattern Window" tab; tabs counts them.
QTabBar* tab2d(int& tab, int& tabs)
{
    QTabBar* tabBar = nullptr;
    tab = -1;
    tabs = 0;
    for (QWidget* w : QApplication::allWidgets()) {
        auto* bar = qobject_cast<QTabBar*>(w);
        if (!bar || !sarnet_visibility::onScreen(bar))
            continue;
        for (int i = 0; i < bar->count(); ++i) {
            if (bar->tabText(i) == QLatin1String(drapix_host::patternWindow)) {
                tabBar = bar;
                tab = i;
                ++tabs;
            }
        }
    }
    return tabBar;
}

// The tab that was current where a capture brought the 2D tab forward (the
// user's "3D Window" layout), put back with the rest of the display.
struct TabBefore {
    bool kept = false;
    QPointer<QTabBar> bar;
    int index = -1;

    void keep()
    {
        if (kept)
            return;
        int tab = -1;
        int tabs = 0;
        QTabBar* found = tab2d(tab, tabs);
        if (tabs != 1 || found->currentIndex() == tab)
            return;
        bar = found;
        index = found->currentIndex();
        kept = true;
    }

    // The tab text put back, or empty; a user who chose another tab since keeps it.
    QString restore()
    {
        QString restored;
        int tab = -1;
        int tabs = 0;
        if (kept && bar && tab2d(tab, tabs) == bar.data() && tabs == 1 && bar->currentIndex() == tab
            && index >= 0 && index < bar->count() && bar->isTabEnabled(index)) {
            bar->setCurrentIndex(index);
            restored = bar->tabText(index);
        }
        kept = false;
        bar.clear();
        return restored;
    }
};

// Who a display change is held for: the writer of the request that made it
// ({"pid", "start"} as the exchange names it), or nobody named.
struct Holder {
    qint64 pid = 0;  // 0: nobody named, only time ends the hold
    QString start;   // empty with hasStart false: the pid alone is checked
    bool hasStart = false;
    qint64 until = 0;

    bool same(const Holder& other) const
    {
        return pid == other.pid && hasStart == other.hasStart && start == other.start;
    }

    bool gone() const
    {
        if (pid == 0)
            return false;
        const std::string now = sarnet_platform::processStartTime(long(pid));
        return now.empty() || (hasStart && QString::fromStdString(now) != start);
    }

    static Holder of(const QJsonObject& request)
    {
        Holder h;
        const QJsonObject writer = request.value("writer").toObject();
        const double pid = writer.value("pid").toDouble();
        const QJsonValue start = writer.value("start");
        // The exchange allows text or null for "start"; anything else names nobody.
        if (pid >= 1 && pid <= 2147483647.0 && std::floor(pid) == pid && (start.isString() || start.isNull())) {
            h.pid = qint64(pid);
            h.hasStart = start.isString();
            h.start = start.toString();
        }
        return h;
    }
};

// What a capture changed in the display (seams, the 3D tool, the view's tab),
// held as a lease for the requests' writers. The display is put back when the
// last holder lets go (the restore that ends its capture), and by the host
// itself when a holder's process is gone or leaseMs after a holder's last
// request, so no client, killed or hung, can leave it changed.
class DisplayLease : public QObject
{
public:
    static constexpr qint64 leaseMs = 20000;
    static constexpr int checkMs = 250;
    // A put-back refused (no 3D tool to return to) is tried again this often.
    static constexpr int retries = 40;

    DisplayBefore display;
    TabBefore tab;

    DisplayLease()
    {
        clock.start();
        timer.setInterval(checkMs);
        connect(&timer, &QTimer::timeout, this, [this] { check(); });
    }

    // Before a change for holder h: records the display as it was (once per lease).
    void hold(const Holder& h, bool threeD)
    {
        if (threeD) {
            display.keep();
            sewing = true;
        } else {
            tab.keep();
        }
        renew(h, true);
    }

    // Any request of a holder keeps its lease alive.
    void renew(const Holder& h, bool add = false)
    {
        for (Holder& o : holders) {
            if (o.same(h)) {
                o.until = clock.elapsed() + leaseMs;
                return;
            }
        }
        if (!add)
            return;
        Holder n = h;
        n.until = clock.elapsed() + leaseMs;
        holders.append(n);
        ended.clear();
        timer.start();
    }

    // Holder h's capture is done. A caller naming nobody puts the display back
    // at once, as before leases.
    QJsonObject release(const Holder& h)
    {
        bool held = false;
        for (int i = holders.size() - 1; i >= 0; --i) {
            if (h.pid == 0 || holders[i].same(h)) {
                holders.removeAt(i);
                held = true;
            }
        }
        if (!holders.isEmpty()) {
            QJsonObject answer{{"status", "restored"}, {"changed", QJsonArray{}}};
            answer["held_by_others"] = int(holders.size());
            return answer;
        }
        timer.stop();
        if (!held && h.pid != 0 && !pending) {
            // Put back already, by the host: say why, so the caller knows its capture may not show its display.
            QJsonObject answer{{"status", "restored"}, {"changed", QJsonArray{}}};
            answer["ended_before"] = ended.isEmpty() ? QStringLiteral("nothing was held") : ended;
            return answer;
        }
        QJsonObject answer = putBack(h.pid == 0);
        if (pending)
            timer.start();
        return answer;
    }

    void forget()
    {
        holders.clear();
        timer.stop();
        display.forget();
        tab.kept = false;
        tab.bar.clear();
        pending = false;
        sewing = false;
    }

private:
    QList<Holder> holders;
    QTimer timer;
    QElapsedTimer clock;
    QString ended;
    bool pending = false;  // a put-back was refused and is tried again
    bool sewing = false;   // a 3D capture changed seams and tool (a 2D one leaves the user's tool alone)
    int tries = 0;

    // everything: as a caller naming nobody always had it, Edit Sewing left
    // even when no capture of ours chose it.
    QJsonObject putBack(bool everything = false)
    {
        QJsonObject answer{{"status", "restored"}, {"changed", QJsonArray{}}};
        if (sewing || everything)
            answer = display.restore();
        if (answer.value("status") != QLatin1String("restored")) {
            pending = true;
            return answer;
        }
        pending = false;
        sewing = false;
        const QString shown = tab.restore();
        if (!shown.isEmpty())
            answer["tab"] = shown;
        return answer;
    }

    void check()
    {
        // The user's dialog comes first; the display waits for it.
        if (QApplication::activeModalWidget() || QApplication::activePopupWidget())
            return;
        const qint64 now = clock.elapsed();
        for (int i = holders.size() - 1; i >= 0; --i) {
            if (holders[i].gone()) {
                ended = QStringLiteral("the writer of the request that changed the display (pid %1) is gone").arg(holders[i].pid);
                holders.removeAt(i);
            } else if (now > holders[i].until) {
                ended = QStringLiteral("nothing asked for the display for %1 s").arg(leaseMs / 1000);
                holders.removeAt(i);
            }
        }
        if (!holders.isEmpty())
            return;
        if (!pending)
            tries = 0;
        PreserveChatFocus keepChatFocus;
        putBack();
        if (!pending || ++tries >= retries) {
            if (pending)
                forget();
            timer.stop();
        }
    }
};

// Process-wide, created on first use, never freed (the library is never unloaded).
FocusCache& focusCache()
{
    static auto* c = new FocusCache;
    return *c;
}
CaptureReceipt& captureReceipt()
{
    static auto* r = new CaptureReceipt;
    return *r;
}
DisplayLease& displayLease()
{
    static auto* l = new DisplayLease;
    return *l;
}
QByteArray answerBuffer;

// "viewport" inside the canvas's window frame and the frame's size.
QJsonObject observedBounds(QWidget* canvas)
{
    // Both positions are global, so their difference is the offset in the window. A frame at (100,
    // 50) and a canvas at (110, 90), sized 800 by 600, give the viewport [10, 40, 800, 600].
    const QRect f = canvas->window()->frameGeometry();
    const QPoint g = canvas->mapToGlobal(QPoint(0, 0));
    return {{"status", "observed"},
            {"viewport", QJsonArray{g.x() - f.left(), g.y() - f.top(), canvas->width(), canvas->height()}},
            {"window_size", QJsonArray{f.width(), f.height()}}};
}

QJsonObject finishEditing()
{
    if (QApplication::activePopupWidget())
        return blocked("A Drapix popup is open");
    PreserveChatFocus keepChatFocus;
    for (const char* name : {standard2d, standard3d}) {
        QAction* a = uniqueAction(name);
        if (a && a->isCheckable() && a->isEnabled() && !a->isChecked())
            a->activate(QAction::Trigger);
    }
    for (const char* name : {seamLine, seamSpring}) {
        QAction* a = uniqueAction(name);
        if (a && a->isCheckable() && a->isEnabled() && a->isChecked())
            a->activate(QAction::Trigger);
    }
    QJsonArray failed;
    for (const char* name : {standard2d, standard3d}) {
        QAction* a = uniqueAction(name);
        if (!a || !a->isCheckable() || !a->isChecked())
            failed.append(QString::fromLatin1(name));
    }
    for (const char* name : {seamLine, seamSpring}) {
        QAction* a = uniqueAction(name);
        if (!a || !a->isCheckable() || a->isChecked())
            failed.append(QString::fromLatin1(name));
    }
    displayLease().forget();
    if (failed.isEmpty())
        return {{"status", "ready"}};
    QJsonObject answer = blocked("Could not confirm Drapix display actions");
    answer["actions"] = failed;
    return answer;
}

QJsonObject sewingBounds3d(const Holder& holder)
{
    // Guarded: switching the display or the tool runs host code that may
    // rebuild the canvas or the action; a vanished one counts as not found.
    QPointer<QWidget> canvas = uniqueCanvas(drapix_host::canvas3d, false);
    displayLease().hold(holder, true);
    const QString reason = QStringLiteral("Visible 3D viewport and sewing/thread display actions required");
    for (const char* name : {seamLine, seamSpring, editSewing}) {
        QPointer<QAction> a = uniqueAction(name);
        if (!a || !a->isEnabled() || !a->isCheckable())
            return blocked(reason);
        if (!a->isChecked())
            a->trigger();
        if (!a->isChecked())
            return blocked(reason);
    }
    if (!canvas)
        return blocked(reason);
    QJsonObject answer = observedBounds(canvas);
    answer["view"] = "3d";
    answer["sewing"] = true;
    captureReceipt().arm(canvas, answer);
    return answer;
}

// Shows the 2D tab, finds the canvas and keeps the fit cache on it; null on a
// refusal, which is then in `answer`.
QWidget* prepare2d(QJsonObject& answer)
{
    int tab = -1;
    int tabs = 0;
    QTabBar* tabBar = tab2d(tab, tabs);
    if (tabs > 1 || (tabs == 1 && !tabBar->isTabEnabled(tab))) {
        answer = blocked("Unique enabled 2D Pattern Window tab required");
        return nullptr;
    }
    if (tabs == 1)
        tabBar->setCurrentIndex(tab);
    QWidget* canvas = uniqueCanvas(drapix_host::canvas2d, true);
    if (!canvas) {
        answer = blocked("Unique visible 2D canvas required");
        return nullptr;
    }
    focusCache().attach(canvas);
    return canvas;
}

QJsonObject fit(const QString& op, const QString& key)
{
    const bool all = op == "fit_all";
    QAction* a = uniqueAction(all ? "actionShow_All_Patterns_in_Window"
                                  : "actionShow_Selected_Patterns_in_Window");
    if (!a || !a->isEnabled())
        return blocked("2D Zoom to Selected action unavailable");
    FocusCache& cache = focusCache();
    // Our own zoom must not look like someone else changing the view.
    cache.suppressed = true;
    a->trigger();
    cache.suppressed = false;
    // Set after the trigger, so it describes the finished request. Fitting everything stores no
    // key, and a later "check" therefore answers "needed" for any key.
    cache.fittedKey = all ? QString() : key;
    // Triggering the action does not prove that the view changed, hence "verified" is false.
    return {{"status", "dispatched"}, {"scope", all ? "all" : "selected"}, {"verified", false}};
}

QJsonObject handle(const char* text)
{
    if (QApplication::activeModalWidget())
        return blocked(mainThreadRequired);
    const QJsonObject req = QJsonDocument::fromJson(QByteArray(text ? text : "")).object();
    const QString op = req.value("op").toString();
    const Holder holder = Holder::of(req);
    displayLease().renew(holder);
    if (op == "capture_status")
        return captureReceipt().status(req.value("capture_token").toString());
    if (op == "finish_editing")
        return finishEditing();
    if (op == "restore_display_3d")
        return displayLease().release(holder);
    if (op == "sewing_bounds_3d")
        return sewingBounds3d(holder);

    // A capture's "bounds" may bring the 2D tab forward: the tab shown before is held.
    if (op == "bounds")
        displayLease().hold(holder, false);
    QJsonObject answer;
    QWidget* canvas = prepare2d(answer);
    if (!canvas)
        return answer;
    const QString key = req.value("key").toString();
    if (op == "bounds") {
        answer = observedBounds(canvas);
        captureReceipt().arm(canvas, answer);
        return answer;
    }
    if (op == "check") {
        const bool cached = !key.isEmpty() && key == focusCache().fittedKey;
        return {{"status", cached ? "cached" : "needed"}};
    }
    if (op == "fit_all" || (op == "fit" && !key.isEmpty()))
        return fit(op, key);
    return blocked("Unknown focus operation");
}

}  // namespace

// The result belongs to this library and must not be freed. An answer made on the main thread
// stays valid until the next such call replaces the buffer, so callers copy it before asking
// again.
extern "C" const char* sarnet_focus_2d(const char* request)
{
    // Constant: the answer buffer belongs to the main thread.
    if (!sarnet_thread::onMainThread())
        return R"({"reason":"Main-thread visible canvas without modal required","status":"blocked"})";
    QJsonObject answer;
    try {
        answer = handle(request);
    } catch (...) {
        // Nothing may cross the C boundary; an unexpected failure is a refusal too.
        answer = blocked(QStringLiteral("Unexpected failure"));
    }
    answerBuffer = QJsonDocument(answer).toJson(QJsonDocument::Compact);
    return answerBuffer.constData();
}

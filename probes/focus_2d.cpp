#include "focus_2d.h"

#include "drapix_host.h"
#include "main_thread.h"
#include "preserve_chat_focus.h"
#include "unique_action.h"
#include "visibility.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMouseEvent>
#include <QOpenGLWidget>
#include <QPointer>
#include <QTabBar>
#include <QUuid>
#include <QWidget>

namespace {

const char* const seamLine = "action_ShowClothSeamLine";
const char* const seamSpring = "actionShow_Seam_Spring";
const char* const editSewing = "actionEdit_Sewing_3D";
const char* const standard2d = "action_TransformShape";
const char* const standard3d = "actionMove_Pattern";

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
    QString fittedKey;
    bool suppressed = false;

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

    bool eventFilter(QObject*, QEvent* e) override
    {
        if (suppressed || fittedKey.isEmpty())
            return false;
        switch (e->type()) {
        case QEvent::MouseButtonPress:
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
        if (w)
            w->update();
    }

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
        if (kept)
            return;
        QAction* line = uniqueAction(seamLine);
        QAction* spring = uniqueAction(seamSpring);
        QAction* edit = uniqueAction(editSewing);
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

    QJsonObject restore()
    {
        QJsonArray changed;
        // Guarded: the host's reaction to the tool may rebuild its actions.
        QPointer<QAction> edit = uniqueAction(editSewing);
        if (edit && edit->isChecked()) {
            QAction* tool = previousTool && previousTool.data() != edit ? previousTool.data()
                                                                        : uniqueAction(standard3d);
            if (!tool || !tool->isEnabled())
                return blocked("No 3D tool to return to from Edit Sewing");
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
DisplayBefore displayBefore;
QByteArray answerBuffer;

// "viewport" inside the canvas's window frame and the frame's size.
QJsonObject observedBounds(QWidget* canvas)
{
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
    displayBefore.forget();
    if (failed.isEmpty())
        return {{"status", "ready"}};
    QJsonObject answer = blocked("Could not confirm Drapix display actions");
    answer["actions"] = failed;
    return answer;
}

QJsonObject sewingBounds3d()
{
    // Guarded: switching the display or the tool runs host code that may
    // rebuild the canvas or the action; a vanished one counts as not found.
    QPointer<QWidget> canvas = uniqueCanvas(drapix_host::canvas3d, false);
    displayBefore.keep();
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
    QTabBar* tabBar = nullptr;
    int tab = -1;
    int tabs = 0;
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
    cache.fittedKey = all ? QString() : key;
    return {{"status", "dispatched"}, {"scope", all ? "all" : "selected"}, {"verified", false}};
}

QJsonObject handle(const char* text)
{
    if (QApplication::activeModalWidget())
        return blocked(mainThreadRequired);
    const QJsonObject req = QJsonDocument::fromJson(QByteArray(text ? text : "")).object();
    const QString op = req.value("op").toString();
    if (op == "capture_status")
        return captureReceipt().status(req.value("capture_token").toString());
    if (op == "finish_editing")
        return finishEditing();
    if (op == "restore_display_3d")
        return displayBefore.restore();
    if (op == "sewing_bounds_3d")
        return sewingBounds3d();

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

// "canvas_at", "mouse" and "key": synthetic pointer and key input for the
// garment canvases (and whatever else lies under a point of the window).
// Every event is delivered on a later turn of the event loop, so a press that
// opens a menu or a dialog never blocks the request that sent it.
#include "ui_qt_internal.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QHash>
#include <QJsonArray>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QPointingDevice>
#include <QWidget>
#include <cmath>
#include <functional>
#include <memory>

namespace ui_qt {
namespace {

constexpr int maxSteps = 4000;
constexpr int maxTextLength = 2048;

struct KeyStroke {
    int key;
    QString text;
};

const QHash<QString, KeyStroke>& keyTable()
{
    static const QHash<QString, KeyStroke> table{
        {"enter", {Qt::Key_Return, QStringLiteral("\r")}},
        {"tab", {Qt::Key_Tab, QStringLiteral("\t")}},
        {"escape", {Qt::Key_Escape, QString()}},
        {"backspace", {Qt::Key_Backspace, QString()}},
        {"left", {Qt::Key_Left, QString()}},
        {"right", {Qt::Key_Right, QString()}},
        {"up", {Qt::Key_Up, QString()}},
        {"down", {Qt::Key_Down, QString()}},
        {"space", {Qt::Key_Space, QStringLiteral(" ")}},
        {"f", {Qt::Key_F, QStringLiteral("f")}},
        {"+", {Qt::Key_Plus, QStringLiteral("+")}},
        {"-", {Qt::Key_Minus, QStringLiteral("-")}},
    };
    return table;
}

// Read by "key" when nothing suitable has focus: where the agent last pointed.
QPointer<QWidget>& lastPointerTarget()
{
    static QPointer<QWidget> target;
    return target;
}

bool isMainWindow(const QWidget* window)
{
    try {
        return window == mainWindow();
    } catch (const Refusal&) {
        return false;
    }
}

bool insideWindow(const QWidget* widget, const QWidget* window)
{
    return widget && widget->window() == window;
}

// The steps of one "mouse" or "key" request, each delivered on a later turn
// only while the target is still visible and enabled (and `blocker`, when
// given, names nothing in the way): the user may hide the view or open a
// dialog in between. The first step that finds it otherwise cancels the rest.
class InputSequence
{
public:
    using Blocker = std::function<QString(QWidget* target)>;

    InputSequence(QWidget* target, const char* operation, Blocker blocker = {})
        : state(std::make_shared<State>(target, QString::fromLatin1(operation), std::move(blocker)))
    {
    }

    void queue(std::function<void(QWidget* target)> deliver) const
    {
        ++state->queued;
        // Drops are reported once for the whole sequence, by its state.
        deferGuarded(state->target, QString(), [state = state, deliver = std::move(deliver)] {
            if (state->ready()) {
                ++state->delivered;
                deliver(state->target);
            }
        });
    }

    // Owned from now on: freed after delivery, or undelivered when the step
    // is cancelled or dropped with its target.
    void queue(QEvent* event) const
    {
        std::shared_ptr<QEvent> owned(event);
        queue([owned](QWidget* target) { QCoreApplication::sendEvent(target, owned.get()); });
    }

private:
    struct State {
        State(QWidget* target, QString operation, Blocker blocker)
            : target(target), operation(std::move(operation)), blocker(std::move(blocker))
        {
        }
        // The last step is gone: delivered, cancelled, or dropped with its target.
        ~State()
        {
            if (!cancelled && delivered < queued)
                cancelDeferred(QStringLiteral("%1: the target was destroyed; %2 of %3 steps were not delivered")
                                   .arg(operation)
                                   .arg(queued - delivered)
                                   .arg(queued));
        }

        QPointer<QWidget> target;
        QString operation;
        Blocker blocker;
        int queued = 0;
        int delivered = 0;
        bool cancelled = false;

        bool ready()
        {
            if (cancelled)
                return false;
            QString why;
            if (!(target && target->isVisible() && target->isEnabled()))
                why = QStringLiteral("the target is no longer shown and enabled");
            else if (blocker)
                why = blocker(target);
            if (!why.isEmpty()) {
                cancelled = true;
                cancelDeferred(operation + ": " + why + "; the remaining steps are cancelled");
            }
            return !cancelled;
        }
    };
    std::shared_ptr<State> state;
};

// Built only when delivered: Qt keeps one current point per pointing device
// and mouse events share it until they are delivered, so one built early
// would carry the global position of a later one.
void queueMouse(const InputSequence& steps, QEvent::Type type, QPointF local, QPointF global,
                Qt::MouseButton button, Qt::MouseButtons held)
{
    steps.queue([=](QWidget* target) {
        QMouseEvent event(type, local, global, button, held, Qt::NoModifier,
                          QPointingDevice::primaryPointingDevice());
        QCoreApplication::sendEvent(target, &event);
    });
}

void queueKeyStroke(const InputSequence& steps, int key, const QString& text)
{
    steps.queue(new QKeyEvent(QEvent::KeyPress, key, Qt::NoModifier, text, false, 1));
    steps.queue(new QKeyEvent(QEvent::KeyRelease, key, Qt::NoModifier, text, false, 1));
}

QWidget* keyTarget(QWidget* window)
{
    QWidget* focus = QApplication::focusWidget();
    if (insideWindow(focus, window) && !inWebContent(focus))
        return focus;
    QWidget* pointed = lastPointerTarget();
    if (insideWindow(pointed, window) && pointed->isVisible())
        return pointed;
    QWidget* windowFocus = window->focusWidget();
    if (windowFocus && !inWebContent(windowFocus))
        return windowFocus;
    return window;
}

// What keeps keys for a canvas from reaching it as a user's would, as a
// phrase ("Drapix's dialog 'Preferences' is open"), or empty.
QString keyObstacle(const QWidget* canvas)
{
    QWidget* modal = QApplication::activeModalWidget();
    if (modal && !inWebContent(modal))
        return "Drapix's dialog " + windowName(modal) + " is open";
    QWidget* popup = QApplication::activePopupWidget();
    if (popup && !inWebContent(popup) && popup->windowType() != Qt::ToolTip)
        return QStringLiteral("a Drapix menu is open");
    // Focus in the chat, or nowhere, takes nothing from the canvas.
    QWidget* focus = QApplication::focusWidget();
    if (focus && !inWebContent(focus) && focus != canvas && !canvas->isAncestorOf(focus)
        && focus != canvas->window())
        return "Drapix's keyboard focus is on " + widgetName(focus);
    return {};
}

// The named garment canvas of the main window, shown and enabled, with
// nothing in the way of keys; otherwise a refusal, before anything is queued.
QWidget* keyCanvas(const QJsonValue& name)
{
    const QString canvasName = name.toString();
    if (!drapix_host::isCanvasName(canvasName))
        refuse("Name the canvas for keys as \"widget2d\" or \"widget3d\".");
    QWidget* main = mainWindow();
    const auto refuseBecause = [&canvasName](const QString& why, const QString& next) {
        refuse(why + "; nothing was typed into " + canvasName + ". " + next);
    };
    QWidget* canvas = nullptr;
    for (QWidget* w : main->findChildren<QWidget*>(canvasName)) {
        if (drapix_host::isCanvas(w) && showing(w, main) && w->isEnabled())
            canvas = w;
    }
    const QString obstacle = keyObstacle(canvas ? canvas : main);
    if (obstacle.startsWith(QLatin1String("Drapix's dialog")))
        refuseBecause(obstacle, "Answer the dialog first.");
    if (!canvas)
        refuseBecause("Drapix's " + canvasName + " canvas is not shown", "Show its view first.");
    if (!obstacle.isEmpty())
        refuseBecause(obstacle, obstacle.startsWith(QLatin1String("a Drapix menu"))
                                    ? "Close the menu first."
                                    : "Click the canvas first.");
    return canvas;
}

}  // namespace

QPoint globalPoint(QWidget* window, const QJsonValue& point)
{
    const QJsonArray pair = point.toArray();
    if (!point.isArray() || pair.size() != 2 || !pair[0].isDouble() || !pair[1].isDouble())
        refuse("Coordinates must be fractions of the Drapix window.");
    const double fx = pair[0].toDouble();
    const double fy = pair[1].toDouble();
    if (!(fx >= 0 && fx <= 1 && fy >= 0 && fy <= 1))
        refuse("Coordinates must be fractions of the Drapix window.");
    const QRect frame = window->frameGeometry();
    return {frame.left() + int(std::lround(fx * (frame.width() - 1))),
            frame.top() + int(std::lround(fy * (frame.height() - 1)))};
}

QJsonObject canvasAt(QWidget* window, const QJsonValue& point, QWidget** out)
{
    if (!isMainWindow(window))
        refuse("Close the Drapix menu or dialog before using the canvas.");
    QWidget* child = window->childAt(window->mapFromGlobal(globalPoint(window, point)));
    if (!child || !child->isEnabled() || !drapix_host::isCanvas(child))
        refuse("Point must be inside the 2D or 3D garment canvas.");
    const QString name = child->objectName();
    if (out)
        *out = child;
    const QRect frame = window->frameGeometry();
    const QPoint corner = child->mapToGlobal(QPoint(0, 0)) - frame.topLeft();
    return {{"canvas", name},
            {"bounds", QJsonArray{corner.x(), corner.y(), child->width(), child->height()}},
            {"window_size", QJsonArray{frame.width(), frame.height()}}};
}

QJsonObject canvasAtOperation(const QJsonObject& request, QWidget* window)
{
    return canvasAt(window, request.value("point"), nullptr);
}

QJsonObject mouse(const QJsonObject& request, QWidget* window)
{
    const QJsonArray steps = request.value("steps").toArray();
    if (steps.isEmpty() || steps.size() > maxSteps)
        refuse("Provide between 1 and 4000 pointer steps.");
    const Qt::MouseButton button =
        request.value("button").toString() == QLatin1String("right") ? Qt::RightButton : Qt::LeftButton;

    const QJsonValue firstPoint = steps.first().toArray().at(1);
    QWidget* target = nullptr;
    if (request.contains("expected_canvas")) {
        if (canvasAt(window, firstPoint, &target) != request.value("expected_canvas").toObject())
            refuse("The garment canvas changed. Inspect the window again.");
    } else {
        target = QApplication::widgetAt(globalPoint(window, firstPoint));
    }
    if (!target || target->window() != window || !target->isEnabled())
        refuse("That point is not on an enabled part of the Drapix window.");
    if (inWebContent(target))
        refuse("That point is on the Sarnet panel, not on Drapix.");
    lastPointerTarget() = target;

    // Each step is checked as it is queued; steps already queued stay queued.
    const InputSequence queued(target, "mouse");
    bool pressed = false;
    for (const QJsonValue& value : steps) {
        const QJsonArray step = value.toArray();
        const QString kind = step.at(0).toString();
        const QPointF global = globalPoint(window, step.at(1));
        const QPointF local = target->mapFromGlobal(global);
        if (kind == QLatin1String("move")) {
            queueMouse(queued, QEvent::MouseMove, local, global, Qt::NoButton,
                       pressed ? Qt::MouseButtons(button) : Qt::NoButton);
        } else if (kind == QLatin1String("press") || kind == QLatin1String("double")) {
            queueMouse(queued,
                       kind == QLatin1String("press") ? QEvent::MouseButtonPress
                                                      : QEvent::MouseButtonDblClick,
                       local, global, button, button);
            pressed = true;
        } else if (kind == QLatin1String("release")) {
            queueMouse(queued, QEvent::MouseButtonRelease, local, global, button, Qt::NoButton);
            pressed = false;
            // Synthetic releases raise no context menu by themselves.
            if (button == Qt::RightButton)
                queued.queue(new QContextMenuEvent(QContextMenuEvent::Mouse, local.toPoint(),
                                                   global.toPoint(), Qt::NoModifier));
        } else {
            refuse("Unknown pointer step: " + kind);
        }
    }
    return {{"queued", int(steps.size())},
            {"target", className(target)},
            {"target_name", target->objectName()}};
}

bool namedKey(const QString& name, int* key, QString* text)
{
    const auto stroke = keyTable().constFind(name);
    if (stroke == keyTable().constEnd())
        return false;
    *key = stroke->key;
    *text = stroke->text;
    return true;
}

QJsonObject key(const QJsonObject& request, QWidget* window)
{
    // A number or null would otherwise read as empty text and type nothing.
    if (request.contains("text") && !request.value("text").isString())
        refuse("Supply the text to type as a string.");
    // A named canvas gets the keys or nobody does: they never fall through
    // to a dialog's field or whatever else has focus.
    const bool toCanvas = request.contains("canvas");
    QWidget* target = toCanvas ? keyCanvas(request.value("canvas")) : keyTarget(window);
    const InputSequence queued(target, "key",
                               toCanvas ? InputSequence::Blocker(keyObstacle) : InputSequence::Blocker());
    if (request.contains("text")) {
        const QString text = request.value("text").toString();
        if (text.size() > maxTextLength)
            refuse("Text is limited to 2048 characters.");
        queueKeyStroke(queued, 0, text);
    } else {
        const auto stroke = keyTable().constFind(request.value("key").toString());
        if (stroke == keyTable().constEnd())
            refuse("Unsupported key.");
        queueKeyStroke(queued, stroke->key, stroke->text);
        // A line edit commits on leaving it; one without focus never "leaves".
        if (stroke->key == Qt::Key_Return && qobject_cast<QLineEdit*>(target) && !target->hasFocus()) {
            queued.queue(new QFocusEvent(QEvent::FocusIn, Qt::OtherFocusReason));
            queued.queue(new QFocusEvent(QEvent::FocusOut, Qt::OtherFocusReason));
        }
    }
    QJsonObject result{{"queued", 1}, {"target", className(target)}};
    if (toCanvas)
        result["target_name"] = target->objectName();
    return result;
}

}  // namespace ui_qt

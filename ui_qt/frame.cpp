// The request frame of sarnet_ui_qt: thread check, envelope, window choice,
// window identity, dispatch, and the one place refusals become answers.
#include "sarnet_ui_qt.h"
#include "ui_qt_internal.h"
#include "effects.h"
#include "widget_kinds.h"

#include "chat_dock_name.h"
#include "main_thread.h"
#include "sarnet_window.h"

#include <QApplication>
#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMainWindow>
#include <QMenu>
#include <QPointer>
#include <QWidget>
#include <QWindow>

namespace ui_qt {

void refuse(const QString& message)
{
    throw Refusal(message.toUtf8().toStdString());
}

QString className(const QObject* object)
{
    // This is the nearest class that declares Q_OBJECT: a subclass without the macro reports its
    // parent's name, which matters wherever names are compared.
    return QString::fromLatin1(object->metaObject()->className());
}

QString plain(QString text)
{
    return text.remove(QLatin1Char('&')).trimmed();
}

bool inWebContent(const QWidget* widget)
{
    // The walk starts at the widget itself and climbs through all its parents, so anything nested
    // inside the web view or the chat dock counts as well.
    for (const QObject* o = widget; o; o = o->parent()) {
        if (className(o).contains(QLatin1String("WebEngine"))
            || o->objectName() == QLatin1String(sarnet_chat::dockObjectName))
            return true;
    }
    return false;
}

namespace {

// The top-level widgets that may be shown: those Qt made a window for.
// QApplication::topLevelWidgets() looks at every widget of the application,
// twice in every request, which in a window of many thousand widgets costs
// as much as a snapshot's own steps.
QList<QWidget*> windowedTopLevelWidgets()
{
    QList<QWidget*> widgets;
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        // Asked only of a window that exists: winId() would make one.
        if (!window->handle())
            continue;
        if (QWidget* w = QWidget::find(window->winId()); w && w->isWindow())
            widgets.append(w);
    }
    return widgets;
}

}  // namespace

QWidget* mainWindow()
{
    QWidget* found = nullptr;
    for (QWidget* w : windowedTopLevelWidgets()) {
        if (!w->isVisible() || className(w) != QLatin1String(drapix_host::mainWindowClass))
            continue;
        if (found)
            refuse("More than one Drapix main window is open.");
        found = w;
    }
    if (!found)
        refuse("Drapix's main window is not open.");
    return found;
}

QWidget* currentWindow()
{
    // A modal dialog comes first, even when a popup is open above it, then a popup, then the main
    // window. Web content and tooltips are passed over, not refused, so the search goes on to the
    // next candidate.
    QWidget* modal = QApplication::activeModalWidget();
    if (modal && !inWebContent(modal))
        return modal;
    QWidget* popup = QApplication::activePopupWidget();
    if (popup && !inWebContent(popup) && popup->windowType() != Qt::ToolTip
        && !className(popup).contains(QLatin1String("ToolTip")))
        return popup;
    return mainWindow();
}

QWidget* currentHostWindow()
{
    if (QApplication::activeModalWidget() || QApplication::activePopupWidget())
        return currentWindow();
    for (QWidget* w : windowedTopLevelWidgets()) {
        if (w->isVisible() && className(w) == QLatin1String(drapix_host::mainWindowClass))
            return currentWindow();
    }
    const auto shown = [](const QWidget* w) {
        return w && w->isVisible() && w->isWindow() && w->windowType() != Qt::ToolTip && !inWebContent(w);
    };
    if (QWidget* active = QApplication::activeWindow(); shown(active))
        return active;
    QWidget* first = nullptr;
    QWidget* main = nullptr;
    int mains = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (!shown(w) || qobject_cast<QMenu*>(w))
            continue;
        if (!first)
            first = w;
        if (qobject_cast<QMainWindow*>(w)) {
            main = w;
            ++mains;
        }
    }
    if (mains == 1)
        return main;
    if (first)
        return first;
    refuse("This host shows no window.");
}

namespace {

QJsonObject windowIdentity(const QJsonObject&, QWidget* window)
{
    return {{"window_id", sarnet_window::id(window)}};
}

// Answered here rather than by a family: a lookup of each named action.
QJsonObject actionStates(const QJsonObject& request, QWidget*)
{
    // The states are keyed by name, so a name given twice appears once, and a missing "names"
    // gives an empty object.
    QJsonObject states;
    for (const QJsonValue& name : request.value("names").toArray())
        states[name.toString()] = actionState(action(name.toString()));
    return {{"actions", states}};
}

// Which window a "screenshot" key captures for an operation.
enum class Capture {
    None,
    CurrentWindow,
    // The main window is captured, whichever window is current, and only if the operation's result
    // contains "bounds".
    MainWindowWhenBounds
};

// Which hosts an operation serves: the fixed ones need Drapix's main
// window; the element model's work in any Qt host.
enum class Hosts {
    Drapix,
    Any
};

struct OperationRow {
    const char* name;
    Operation run;
    Capture capture;
    Hosts hosts = Hosts::Drapix;
};

// Names are compared exactly. A family adds its operations here and declares
// their handlers in ui_qt_internal.h.
const OperationRow operations[] = {
    {"recording_layout", recordingLayout, Capture::None},
    {"recording_window", recordingWindow, Capture::None},
    {"window_identity", windowIdentity, Capture::None},
    {"inspect", inspect, Capture::CurrentWindow},
    {"property_editor", [](const QJsonObject& r, QWidget*) { return readPropertyEditor(r); },
     Capture::MainWindowWhenBounds},
    {"set_property", [](const QJsonObject& r, QWidget*) { return setProperty(r); }, Capture::None},
    {"set_inspected_number", [](const QJsonObject& r, QWidget*) { return setInspectedNumber(r); },
     Capture::None},
    // The guarded write with refusals that explain themselves, for agents.
    {"set_number", [](const QJsonObject& r, QWidget*) { return setInspectedNumber(r, Wording::Explained); },
     Capture::None},
    {"trigger", trigger, Capture::None},
    {"action_catalog", catalog, Capture::None},
    {"trigger_named", triggerNamed, Capture::None},
    {"actions", actionStates, Capture::None},
    {"canvas_at", canvasAtOperation, Capture::None},
    {"mouse", mouse, Capture::None},
    {"key", key, Capture::None},
    {"press", press, Capture::None},
    {"set_field", setField, Capture::None},
    {"remove_custom_view", removeCustomView, Capture::None},
    {"deferred_status", deferredStatus, Capture::None, Hosts::Any},
    {"snapshot", snapshot, Capture::CurrentWindow, Hosts::Any},
    {"act", act, Capture::None, Hosts::Any},
    {"effect", effect, Capture::None, Hosts::Any},
    {"file_dialog", fileDialog, Capture::None, Hosts::Any},
    {"colour_dialog", colourDialog, Capture::None, Hosts::Any},
    {"progress_dialog", progressDialog, Capture::None, Hosts::Any},
    {"dialog_outcome", dialogOutcome, Capture::None, Hosts::Any},
    {"find_row", findRow, Capture::None, Hosts::Any},
    {"view_rows", viewRows, Capture::None, Hosts::Any},
    {"read_text", readText, Capture::None, Hosts::Any},
};

const OperationRow* findOperation(const QString& name)
{
    // The returned pointer leads into the static table, so it stays valid. The wrapper
    // "target_window" has no row, and naming it as "window_op" is therefore refused as unknown.
    for (const OperationRow& row : operations) {
        if (name == QLatin1String(row.name))
            return &row;
    }
    return nullptr;
}

QString titleForMessage(const QWidget* window)
{
    const QString title = window->windowTitle().trimmed();
    return title.isEmpty() ? QString() : QStringLiteral(" '%1'").arg(title);
}

QJsonObject run(const QJsonObject& request)
{
    QString name = request.value("op").toString();
    if (name == QLatin1String("target_window")) {
        name = request.value("window_op").toString();
        if (!request.value("window_id").isDouble())
            refuse("Supply the inspected Drapix window ID.");
    }

    // Looked up here for its hosts; an unknown name is refused below, as ever.
    const OperationRow* operation = findOperation(name);
    QWidget* window = operation && operation->hosts == Hosts::Any ? currentHostWindow() : currentWindow();
    const QJsonValue windowId = request.value("window_id");
    if (!windowId.isUndefined() && !windowId.isNull()) {
        const qint64 current = sarnet_window::id(window);
        if (windowId.toInteger(0) != current)
            refuse(QStringLiteral("The inspected Drapix window is no longer current "
                                  "(current: %1%2, window_id=%3). Inspect again.")
                       // One pass: a '%' in the title must not take a later argument.
                       .arg(className(window), titleForMessage(window), QString::number(current)));
    }
    if (request.value("modal_only").toBool() && !QApplication::activeModalWidget())
        refuse("An operation is pending: only its active Drapix modal can be manipulated.");

    if (!operation)
        refuse("Unknown Drapix window operation: " + name);
    // Checked before the operation runs, like every other input.
    const int maxSize = operation->capture == Capture::None ? 0 : screenshotLimit(request);
    // Asked for, the operation's effect is measured as act's is.
    const bool measured = request.value("effect").toBool() && operation->run != act && operation->run != effect;
    const qint64 effectId = measured ? beginEffect() : 0;
    const ActiveEffect active(effectId);
    QJsonObject result = operation->run(request, window);
    if (measured)
        result["effect_id"] = effectId;

    if (request.contains("screenshot")) {
        const QString path = request.value("screenshot").toString();
        QWidget* target = nullptr;
        if (operation->capture == Capture::CurrentWindow)
            target = window;
        else if (operation->capture == Capture::MainWindowWhenBounds && result.contains("bounds"))
            target = mainWindow();
        if (target) {
            const QJsonObject capture = grab(target, path, maxSize);
            result["screenshot"] = capture.value("screenshot");
            if (capture.contains("screenshot_scale"))
                result["screenshot_scale"] = capture.value("screenshot_scale");
        }
    }
    return result;
}

QJsonObject answer(const char* text)
{
    dropRawJson();
    try {
        // Anything that is not a JSON object reads as an empty request.
        const QJsonObject request =
            QJsonDocument::fromJson(QByteArray(text ? text : "")).object();
        QJsonObject result = run(request);
        // Only a result without "error" carries them: a refusal stands alone.
        if (!result.contains("error")) {
            const QJsonArray cancelled = takeCancellations();
            if (!cancelled.isEmpty())
                result["cancelled"] = cancelled;
        }
        return result;
    } catch (const std::exception& e) {
        return {{"error", QString::fromUtf8(e.what())}};
    } catch (...) {
        return {{"error", QStringLiteral("Drapix window operation failed unexpectedly.")}};
    }
}

}  // namespace
}  // namespace ui_qt

const char* sarnet_ui_qt(const char* request)
{
    // Constant: the result buffer below belongs to the main thread.
    if (!sarnet_thread::onMainThread())
        return R"({"error":"Drapix's main thread is required."})";
    // Owned here; the caller reads it until the next call.
    static QByteArray result;
    result = ui_qt::spliceRawJson(QJsonDocument(ui_qt::answer(request)).toJson(QJsonDocument::Compact));
    return result.constData();
}

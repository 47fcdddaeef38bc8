// "recording_layout": the main window shows only the two garment views, side
// by side and filling the screen, for as long as one recording owner wants it;
// then everything is put back. "recording_window": the window number a screen
// recorder captures.
#include "sarnet_ui_qt.h"
#include "ui_qt_internal.h"

#include "platform.h"
#include "unique_action.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDockWidget>
#include <QJsonArray>
#include <QLayout>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <memory>
#include <stdexcept>

namespace recording {
namespace {

// Puts the main window into a two-viewport recording layout and back, and gives out its native
// window number. change() keeps at most one Layout as a named direct child of the main window, and
// that child is the only record of who owns the recording. begin() notes the docks, the editor
// toggle, the view and the geometry before changing each of them, and restore() works from those
// notes. In between, an application-wide event filter hides docks that reappear and lets the
// property editor stay open for a limited time.
const char* const layoutName = "sarnetRecordingLayout";
constexpr int autoHideMs = 30000;

[[noreturn]] void fail(const QString& message)
{
    throw std::runtime_error(message.toUtf8().toStdString());
}

// Exactly one dock of that name, as for every host object looked up by name.
QDockWidget* uniqueDock(QWidget* window, const char* name)
{
    // The search covers the whole widget tree. No match and two matches both give null, which
    // begin() treats as an unknown layout.
    const QList<QDockWidget*> found = window->findChildren<QDockWidget*>(QLatin1String(name));
    return found.size() == 1 ? found.first() : nullptr;
}

bool canvas(const QDockWidget* dock)
{
    return dock->objectName() == QLatin1String(drapix_host::patternWindow)
           || dock->objectName() == QLatin1String(drapix_host::window3d);
}

// The property editor's dock counts as auxiliary too, so begin() hides it with the rest;
// eventFilter() then treats it separately.
bool auxiliary(const QDockWidget* dock)
{
    return !canvas(dock) && dock->objectName() != QLatin1String(drapix_host::statusBarDock);
}

// Whether the user sees the dock. A dock behind another in a tab group stays
// "visible" to Qt, moved out of sight, so its visible region decides.
bool onScreen(QDockWidget* dock)
{
    if (QLayout* layout = dock->parentWidget() ? dock->parentWidget()->layout() : nullptr)
        layout->activate();  // apply a pending layout change, such as a view switch
    return sarnet_visibility::onScreen(dock);
}

bool inEditorDock(const QWidget* widget)
{
    // The innermost enclosing dock decides, and the walk stops there. A widget outside any dock
    // gives false.
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        if (qobject_cast<const QDockWidget*>(w))
            return w->objectName() == QLatin1String(drapix_host::propertyEditorDock);
    }
    return false;
}

}  // namespace

// Parented to the main window, so it dies with it. Destruction alone puts nothing back: whoever
// ends a recording must call restore() first.
class Layout : public QObject
{
    Q_OBJECT
public:
    Layout(QWidget* mainWindow, const QString& owner)
        : QObject(mainWindow), window(mainWindow), owner(owner)
    {
        setObjectName(layoutName);
        autoHide.setSingleShot(true);
        autoHide.setInterval(autoHideMs);
        connect(&autoHide, &QTimer::timeout, this, &Layout::autoHideEditor);
    }

    ~Layout() override = default;

    // May throw at any step with the window partly changed. The caller must then call restore(),
    // which copes with steps that never ran.
    void begin()
    {
        for (QDockWidget* dock : window->findChildren<QDockWidget*>()) {
            // isHidden() is the dock's own flag, so a dock tabbed behind another is still recorded
            // as shown.
            if (auxiliary(dock))
                hiddenDocks.append({dock, !dock->isHidden()});
        }
        editorToggle = sarnet_action::unique(QString::fromLatin1(drapix_host::showPropertyEditor), window);
        if (!editorToggle)
            fail("Cannot identify Drapix's Property Editor toggle.");
        editorToggleWasChecked = editorToggle->isChecked();

        QDockWidget* dock2d = uniqueDock(window, drapix_host::patternWindow);
        QDockWidget* dock3d = uniqueDock(window, drapix_host::window3d);
        if (!dock2d || !dock3d || (!onScreen(dock2d) && !onScreen(dock3d)))
            fail("Cannot identify the current Drapix viewport layout.");
        // Exactly one canvas is in view here, since neither was refused above. With both already
        // in view, previousView stays empty and restore() leaves the view alone.
        if (onScreen(dock2d) != onScreen(dock3d)) {
            previousView = onScreen(dock2d) ? "2D Window" : "3D Window";
            selectView("3D / 2D Window");
        }

        // Triggering the action, not just hiding the dock, keeps its checked state in step, which
        // autoHideEditor() and restore() rely on.
        if (editorToggle->isChecked())
            editorToggle->trigger();
        for (const auto& [dock, wasShown] : hiddenDocks) {
            if (dock)
                dock->hide();
        }
        if (!onScreen(dock2d) || !onScreen(dock3d))
            fail("Drapix did not show both recording viewports.");
        fillScreen();
        // Installed last, so that docks shown by the view switch above do not reach the filter.
        qApp->installEventFilter(this);
    }

    void restore()
    {
        // Must come first: with the filter still in place, the auxiliary docks shown below would
        // be hidden again.
        qApp->removeEventFilter(this);
        autoHide.stop();
        // The geometry is invalid when begin() failed before fillScreen(). A full-screen window
        // was never resized, so it is skipped as well.
        if (savedGeometry.isValid() && !(savedState & Qt::WindowFullScreen)) {
            window->setGeometry(savedGeometry);
            if (savedState & Qt::WindowMaximized)
                window->showMaximized();
        }
        if (editorToggle && editorToggle->isChecked() != editorToggleWasChecked)
            editorToggle->trigger();
        // Runs after the toggle, so the recorded visibility has the last word over whatever the
        // action did to the docks.
        for (const auto& [dock, wasShown] : hiddenDocks) {
            if (dock)
                dock->setVisible(wasShown);
        }
        if (!previousView.isEmpty())
            selectView(previousView);
    }

    // Clicks the first button whose tool tip matches exactly, and throws if there is none. A
    // disabled button ignores click(), so begin() checks the docks afterwards.
    void selectView(const QString& toolTip)
    {
        for (QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
            if (button->toolTip() == toolTip) {
                button->click();
                return;
            }
        }
        fail("Drapix viewport layout control is unavailable.");
    }

    void fillScreen()
    {
        savedGeometry = window->geometry();
        savedState = window->windowState();
        if (savedState & Qt::WindowFullScreen)
            return;
        if (savedState & (Qt::WindowMinimized | Qt::WindowMaximized))
            window->showNormal();
        const QRect available = window->screen()->availableGeometry();
        // move() places the outer frame but resize() sets the inner area, so the frame's share is
        // subtracted. With 1920x1080 available and a title bar 28 high, the inner size becomes
        // 1920x1052.
        const QSize frameExtra = window->frameGeometry().size() - window->geometry().size();
        window->move(available.topLeft());
        window->resize(available.size() - frameExtra);
    }

    // Sees the events of the whole application, so the cheap type test comes first. It returns
    // false on every path: events are observed, never swallowed.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const QEvent::Type type = event->type();
        const bool use = type == QEvent::MouseButtonPress || type == QEvent::KeyPress
                         || type == QEvent::Wheel;
        if (type != QEvent::Show && !(use && autoHide.isActive()))
            return false;
        if (!watched->isWidgetType())
            return false;
        auto* widget = static_cast<QWidget*>(watched);
        // isAncestorOf() stops at window boundaries, so events in separate dialogs and floating
        // docks are ignored.
        if (!window || !window->isAncestorOf(widget))
            return false;

        if (use) {
            // The user is working in the editor: keep it open a while longer.
            if (inEditorDock(widget))
                autoHide.start();
            return false;
        }
        auto* dock = qobject_cast<QDockWidget*>(widget);
        if (!dock || !auxiliary(dock))
            return false;
        if (dock->objectName() == QLatin1String(drapix_host::propertyEditorDock)) {
            autoHide.start();
        } else {
            // Hidden on the next turn: hiding a widget inside its own show
            // would leave the host's dock layout half updated.
            QPointer<QDockWidget> reopened(dock);
            // With this object as context, a pending hide is dropped once the layout is deleted
            // and cannot undo restore().
            QTimer::singleShot(0, this, [reopened] {
                if (reopened)
                    reopened->hide();
            });
        }
        return false;
    }

    QPointer<QWidget> window;
    const QString owner;

private:
    void autoHideEditor()
    {
        // Closing the editor under an open dialog or popup would disturb the user, so the
        // single-shot timer is started for another full interval.
        if (QApplication::activeModalWidget() || QApplication::activePopupWidget()) {
            autoHide.start();
            return;
        }
        if (editorToggle && editorToggle->isChecked())
            editorToggle->trigger();
    }

    QString previousView;
    QList<std::pair<QPointer<QDockWidget>, bool>> hiddenDocks;
    QPointer<QAction> editorToggle;
    bool editorToggleWasChecked = false;
    QRect savedGeometry;
    Qt::WindowStates savedState;
    QTimer autoHide{this};
};

QJsonObject change(QWidget* mainWindow, const QJsonObject& request)
{
    const QString owner = request.value("owner").toString();
    if (owner.isEmpty())
        fail("Missing recording owner.");
    const bool active = request.value("active").toBool(false);

    QObject* existing =
        mainWindow->findChild<QObject*>(QLatin1String(layoutName), Qt::FindDirectChildrenOnly);
    auto* layout = qobject_cast<Layout*>(existing);
    // Applies to switching off as well: only the owner that began the recording can end it. A
    // foreign object under the same name is reported as "unknown".
    if (existing && (!layout || layout->owner != owner))
        fail("Another recording owns this Drapix layout: "
             + (layout ? layout->owner : QStringLiteral("unknown")));

    // Repeating a request is harmless: switching on twice for one owner, or off with no layout,
    // changes nothing and still answers with the geometry.
    if (active && !layout) {
        if (QApplication::activeModalWidget())
            fail("Drapix has an open dialog.");
        std::unique_ptr<Layout> started(new Layout(mainWindow, owner));
        try {
            started->begin();
        } catch (...) {
            // Leave nothing half changed behind; the first failure is the one
            // worth reporting.
            try {
                started->restore();
            } catch (...) {
            }
            throw;
        }
        started.release();  // owned by the main window from now on
    } else if (!active && layout) {
        // Gone even if putting the view back fails: the error says why.
        std::unique_ptr<Layout> ending(layout);
        ending->restore();
    }

    const QRect g = mainWindow->geometry();
    return {{"active", active}, {"window", QJsonArray{g.x(), g.y(), g.width(), g.height()}}};
}

}  // namespace recording

namespace ui_qt {

QJsonObject recordingLayout(const QJsonObject& request, QWidget*)
{
    // The window chosen by the dispatcher may be a dialog, so it is ignored and the main window is
    // looked up.
    return recording::change(mainWindow(), request);
}

QJsonObject recordingWindow(const QJsonObject&, QWidget*)
{
    return {{"window_id", qint32(recordingWindowId(mainWindow()))}};
}

}  // namespace ui_qt

qint64 recordingWindowId(QWidget* widget)
{
    const qint64 number = sarnet_platform::nativeWindowNumber(widget);
    // Zero counts as no window, so the smallest number returned is 1.
    if (number <= 0)
        throw std::runtime_error("Drapix has no recordable garment window.");
    return number;
}

#include "recording.moc"

/*
 * Keeps a JSON file in step with the running host. Scene and window signals, and geometry or
 * visibility events caught by an event filter, all lead to schedule(), which queues one write for
 * the next turn of the event loop. writeNow() then asks hostState() for a fresh snapshot, so
 * nothing is cached between writes and the file shows the state at writing time, not at the time
 * of the signal.
 */
#include "state_file.h"

#include "canvas.h"
#include "dialogs.h"
#include "main_window.h"
#include "python.h"
#include "scene.h"
#include "scene_tree.h"

#include <QAction>
#include <QApplication>
#include <QChildEvent>
#include <QDockWidget>
#include <QEvent>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMenu>
#include <QMenuBar>
#include <QSaveFile>
#include <QTimer>

namespace {

// Two corners, left, top, right, bottom, unlike globalGeometry(), which gives a position and a
// size.
QJsonArray rectArray(const QRectF& r)
{
    return {r.left(), r.top(), r.right(), r.bottom()};
}

QJsonArray globalGeometry(QWidget* w)
{
    // The widget's own position is relative to its parent, so its top-left corner is mapped to the
    // screen.
    const QPoint origin = w->mapToGlobal(QPoint(0, 0));
    return {origin.x(), origin.y(), w->width(), w->height()};
}

QJsonObject objectState(const Scene& scene, const SceneObject& o)
{
    QJsonObject out{{"id", o.id}, {"kind", o.kind}, {"name", o.name}, {"properties", QJsonObject::fromVariantMap(o.props)}};
    // Objects without an owner, such as patterns, get no "owner" key at all rather than a null.
    if (const SceneObject* owner = scene.object(o.owner))
        out["owner"] = owner->name;
    if (o.kind == "pattern") {
        out["offset"] = QJsonArray{o.offset.x(), o.offset.y()};
        // Depends on zoom and pan as well as on the object, so the value changes when only the
        // view does.
        out["rect2d"] = rectArray(scene.patternRect(o.id));
    }
    return out;
}

// Object names of a menu's actions in order, separators as "".
QJsonArray menuActions(QMenu* menu)
{
    QJsonArray names;
    // A submenu's entry is an action too, but the name worth reporting is set on the menu it
    // opens.
    for (QAction* a : menu->actions())
        names.append(a->menu() ? a->menu()->objectName() : a->objectName());
    return names;
}

// The names of the items selected in the Scene tree (what the view shows,
// which may differ from the scene's selection while an edit is open).
QJsonArray treeSelection(SceneTree* tree)
{
    QJsonArray names;
    for (QTreeWidgetItem* item : tree->selectedItems())
        names.append(item->text(0));
    return names;
}

QJsonObject checkedActions(DrapixMainWindow* w)
{
    QJsonObject actions;
    // The search goes through all levels below the window. Unnamed actions are left out because
    // the name is the key.
    for (QAction* a : w->findChildren<QAction*>())
        if (a->isCheckable() && !a->objectName().isEmpty())
            actions[a->objectName()] = a->isChecked();
    return actions;
}

QJsonObject menusState(DrapixMainWindow* w)
{
    QJsonObject menus;
    for (QMenu* m : w->menuBar()->findChildren<QMenu*>())
        if (!m->objectName().isEmpty())  // the menu bar's own overflow menu has none
            menus[m->objectName()] = menuActions(m);
    return menus;
}

QJsonArray pluginsState(DrapixMainWindow* w)
{
    QJsonArray plugins;
    for (const LoadedPlugin& p : w->plugins())
        plugins.append(QJsonObject{{"file", p.file}, {"label", p.label}, {"menu_path", p.menuPath}, {"position", p.position}, {"action", p.actionName}, {"startup_called", p.startupCalled}, {"error", p.error}});
    return plugins;
}

QJsonObject docksState(DrapixMainWindow* w)
{
    QJsonObject docks;
    // A dock can count as visible while nothing of it is on screen, for instance when tabbed
    // behind another. The region test reports such a dock as false.
    for (QDockWidget* d : w->findChildren<QDockWidget*>())
        docks[d->objectName()] = d->isVisible() && !d->visibleRegion().isEmpty();
    return docks;
}

QJsonObject dialogsState(DrapixMainWindow* w)
{
    QJsonObject dialogs;
    for (auto it = w->dialogResults().begin(); it != w->dialogResults().end(); ++it)
        dialogs[it.key()] = it.value();
    return dialogs;
}

QJsonObject pythonState(DrapixMainWindow* w)
{
    QJsonArray runs;
    for (bool ok : w->pythonRuns())
        runs.append(ok);
    return QJsonObject{{"initialized", devhost_python::initialized()},
                       {"executable", devhost_python::executable()},
                       {"editor_visible", w->pythonEditorVisible()},
                       {"runs", runs},
                       {"run_texts", QJsonArray::fromStringList(w->pythonRunTexts())},
                       {"editor_text", w->pythonEditorText()}};
}

QJsonObject settingsState()
{
    const dialogs::Settings settings = dialogs::settings();
    return QJsonObject{{"auto_save", settings.autoSave},
                       {"undo_levels", settings.undoLevels},
                       {"seam_width", settings.seamWidth},
                       {"units", settings.units},
                       {"theme", settings.theme},
                       {"stored_by", QJsonArray::fromStringList(settings.storedBy)}};
}

QJsonObject view2dState(DrapixMainWindow* w)
{
    const Scene& scene = *w->scene();
    // Looked up by id, so both -1 and a hovered pattern that has since been removed come out as
    // null below.
    const SceneObject* hover = scene.object(scene.view().hover);
    return QJsonObject{{"zoom", scene.view().zoom2d},
                       {"pan", QJsonArray{scene.view().pan2d.x(), scene.view().pan2d.y()}},
                       {"mouse_tracking", w->canvas2d()->hasMouseTracking()},
                       {"hover", hover ? QJsonValue(hover->name) : QJsonValue()},
                       {"geometry", globalGeometry(w->canvas2d())}};
}

}  // namespace

// Builds the whole snapshot from live objects and changes none of them. Where something is absent,
// such as a selection, a modal dialog or a saved path, the key stays and holds null, so a reader
// can tell "none" from a missing key.
QJsonObject hostState(DrapixMainWindow* w)
{
    const Scene& scene = *w->scene();
    QJsonArray objects;
    for (const SceneObject& o : scene.objects())
        objects.append(objectState(scene, o));
    const SceneObject* selected = scene.object(scene.selected());
    QWidget* modal = QApplication::activeModalWidget();
    // "custom_views" tells two empty cases apart: null when the list is empty and no
    // DialogCustomView widget exists, an empty array when the widget exists but lists nothing.
    return QJsonObject{
        {"pid", qint64(QCoreApplication::applicationPid())},
        {"version", QCoreApplication::applicationVersion()},
        {"layout", w->layoutName()},
        {"modified", scene.modified()},
        {"selection", selected ? QJsonValue(selected->name) : QJsonValue()},
        {"objects", objects},
        {"view2d", view2dState(w)},
        {"view3d", QJsonObject{{"yaw", scene.view().yaw3d},
                               {"zoom", scene.view().zoom3d},
                               {"geometry", globalGeometry(w->canvas3d())}}},
        {"actions", checkedActions(w)},
        {"menus", menusState(w)},
        {"docks", docksState(w)},
        {"plugins", pluginsState(w)},
        {"python", pythonState(w)},
        {"custom_views", w->customViews().isEmpty() && !w->findChild<QWidget*>("DialogCustomView")
                             ? QJsonValue()
                             : QJsonValue(QJsonArray::fromStringList(w->customViews()))},
        {"dialogs", dialogsState(w)},
        {"settings", settingsState()},
        {"undo_steps", scene.undoSteps()},
        {"modal", modal ? QJsonValue(modal->windowTitle()) : QJsonValue()},
        {"window", globalGeometry(w)},
        {"scene_tree", w->sceneTree() ? QJsonValue(QJsonObject{{"selection", treeSelection(w->sceneTree())},
                                                               {"expanded", QJsonArray::fromStringList(w->sceneTree()->expandedNames())}})
                                      : QJsonValue()},
        {"saved_path", w->savedPath().isEmpty() ? QJsonValue() : QJsonValue(w->savedPath())},
        {"exported_path", w->exportedPath().isEmpty() ? QJsonValue() : QJsonValue(w->exportedPath())},
        {"added_files", QJsonArray::fromStringList(w->addedFiles())},
        {"simulation", QJsonObject{{"running", w->simulationRunning()},
                                   {"progress", w->simulationProgress()},
                                   {"runs", QJsonArray::fromStringList(w->simulationRuns())}}},
    };
}

// The window is the QObject parent, so this object goes when the window does. Nothing is written
// here; the first write follows the first signal or watched event.
StateFile::StateFile(const QString& path, DrapixMainWindow* window)
    : QObject(window), path_(path), window_(window)
{
    connect(window, &DrapixMainWindow::stateChanged, this, &StateFile::schedule);
    Scene* scene = window->scene();
    // The loop works because these signals share one type, a member function without arguments. A
    // signal with parameters would need its own connect().
    for (auto signal : {&Scene::selectionChanged, &Scene::contentChanged, &Scene::structureChanged,
                        &Scene::viewChanged, &Scene::modifiedChanged})
        connect(scene, signal, this, &StateFile::schedule);
    // Geometry is part of the state: tests click at the canvases' reported
    // places, so every re-layout must reach the file too.
    watch(window);
    // A canvas can move or resize inside a window that keeps its own geometry, so watching the
    // window alone would miss it.
    watch(window->canvas2d());
    watch(window->canvas3d());
    // Covers the docks that exist now; later ones are picked up in eventFilter().
    for (QDockWidget* d : window->findChildren<QDockWidget*>())
        watch(d);
}

void StateFile::watch(QObject* object)
{
    object->installEventFilter(this);
}

// Sees events before the watched object handles them, so it only schedules and leaves reading the
// state to the timer. The base class result is passed on, which lets the event continue to its
// receiver.
bool StateFile::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::Resize:
    case QEvent::Move:
    case QEvent::Show:
    case QEvent::Hide:
        schedule();
        break;
    case QEvent::ChildPolished:
        // A plug-in's dock, added after start-up (polished when shown, so
        // fully constructed, unlike at ChildAdded).
        if (watched == window_) {
            QObject* child = static_cast<QChildEvent*>(event)->child();
            // Polishing comes before the first show event, so a filter installed here still
            // catches the dock's own Show, and that event schedules the write.
            if (qobject_cast<QDockWidget*>(child))
                watch(child);
        }
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

void StateFile::schedule()
{
    // One removal can emit structureChanged, modifiedChanged and selectionChanged in a row; the
    // first starts the timer and the others return here.
    if (pending_)
        return;
    pending_ = true;
    // Zero-delay: many changes of one user action make one write; the
    // timer also fires inside the nested loop of a modal dialog.
    QTimer::singleShot(0, this, [this] { writeNow(); });
}

void StateFile::writeNow()
{
    // Cleared before the state is read, so a change signalled from here on queues another write
    // instead of being lost. It also lets the next change try again if the file cannot be opened.
    pending_ = false;
    // QSaveFile writes to a temporary file and replaces the target on commit(), so a reader
    // polling the path finds the old or the new JSON, not half of one.
    QSaveFile file(path_);
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.write(QJsonDocument(hostState(window_)).toJson(QJsonDocument::Indented));
    file.commit();
}

/*
 * Assembles the host's window from docks around one Scene and carries out its menu and tool bar
 * commands. The canvases, editors and status line are handed the same Scene; commands change it
 * through its methods, and its signals refresh the status text. What the window itself records,
 * such as file paths, dialog results and Python runs, is announced with stateChanged, so that a
 * listener can read the accessors again. The extra docks, the custom view list and the Python
 * editor are made on first use and kept afterwards.
 */
#include "main_window.h"

#include "canvas.h"
#include "custom_view_list.h"
#include "dialogs.h"
#include "fabric_library.h"
#include "measurements.h"
#include "menus.h"
#include "object_browser.h"
#include "property_editor.h"
#include "python.h"
#include "python_editor.h"
#include "scene.h"
#include "scene_tree.h"
#include "standard_dialogs.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDockWidget>
#include <QEventLoop>
#include <QFileInfo>
#include <QLabel>
#include <QSaveFile>
#include <QScrollArea>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

namespace {

struct LayoutButton {
    const char* toolTip;
    const char* text;
    const char* layout;
};

const LayoutButton kLayoutButtons[] = {
    {"3D / 2D Window", "3D/2D", "split"},
    {"2D Window", "2D", "2d"},
    {"3D Window", "3D", "3d"},
};

}  // namespace

DrapixMainWindow::DrapixMainWindow(QWidget* parent) : QMainWindow(parent), scene_(new Scene(this))
{
    setWindowTitle("Drapix");
    setDockOptions(QMainWindow::AnimatedDocks | QMainWindow::AllowTabbedDocks);
    resize(1500, 900);
    // With docks only, no row of the window's vertical layout stretches: the
    // first layout leaves spare height that each later re-layout (a new status
    // text, a zoom) hands out in part, so the canvases grow after start-up.
    // An empty central widget of no width takes the spare height at once.
    auto* centre = new QWidget;
    centre->setFixedWidth(0);
    setCentralWidget(centre);

    // The order matters: the menus need the editor dock's toggle action, and connectCanvases needs
    // both the canvases made here and the actions it looks up by name.
    QDockWidget* editorDock = buildDocks();
    buildMenus(this, editorDock->toggleViewAction());
    buildToolBar();
    connectCanvases(editorDock);

    // One loop can connect all three because the signals share a signature, which makes the member
    // pointers one type.
    for (auto signal : {&Scene::selectionChanged, &Scene::viewChanged, &Scene::modifiedChanged})
        connect(scene_, signal, this, &DrapixMainWindow::showStatus);
    // Covers only the docks that exist by now; showDock makes this connection itself for those it
    // adds later.
    for (QDockWidget* d : findChildren<QDockWidget*>())
        connect(d, &QDockWidget::visibilityChanged, this, &DrapixMainWindow::stateChanged);
    // A null button means a dialog has just opened or a setting was stored, so there is no result
    // to record, only a change to announce. A dialog closed without a button passes a pointer to
    // "", which is recorded.
    dialogs::setReporter([this](const QString& title, const QString* button) {
        if (button)
            dialogResults_.insert(title, *button);
        emit stateChanged();
    });
    showStatus();
}

// The canvases, the Property Editor beside the Object Browser, and the status
// bar, each in its dock; the Property Editor's dock.
QDockWidget* DrapixMainWindow::buildDocks()
{
    // Made without a parent; addDock puts each canvas into a dock, which then owns it.
    canvas2d_ = new Canvas2D(scene_);
    canvas3d_ = new Canvas3D(scene_);
    QDockWidget* dock2d = addDock("2D Pattern Window", canvas2d_, Qt::LeftDockWidgetArea);
    QDockWidget* dock3d = addDock("3D Window", canvas3d_, Qt::LeftDockWidgetArea);
    splitDockWidget(dock2d, dock3d, Qt::Horizontal);

    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(new PropertyEditor(scene_));
    // Wide enough for the widest rows, so the editor lies inside the window.
    scroll->setMinimumWidth(380);
    QDockWidget* editorDock = addDock("Property Editor", scroll, Qt::RightDockWidgetArea);
    QDockWidget* browserDock = addDock("Object Browser", new ObjectBrowser(scene_), Qt::RightDockWidgetArea);
    // Tabbing puts both docks in one place, and raise() settles that the Property Editor is the
    // tab in front at start-up.
    tabifyDockWidget(editorDock, browserDock);
    editorDock->raise();
    status_ = new QLabel;
    status_->setFixedHeight(22);
    addDock("MVStatusBar", status_, Qt::BottomDockWidgetArea);
    // The widths add up to 1480 of the window's 1500 pixels. Qt treats them as wishes and fits
    // them to the room and the minimum sizes.
    resizeDocks({dock2d, dock3d, editorDock}, {540, 540, 400}, Qt::Horizontal);
    return editorDock;
}

// The canvases' tools and display toggles, which are the host's actions.
void DrapixMainWindow::connectCanvases(QDockWidget* editorDock)
{
    QAction* transform = hostAction("action_TransformShape");
    canvas2d_->setTransformTool(transform);
    // show() brings back a dock the user closed, and raise() brings it in front of the docks
    // tabbed with it; either alone would leave one of these cases hidden.
    canvas2d_->showProperties = [editorDock] {
        editorDock->show();
        editorDock->raise();
    };
    canvas3d_->setDisplayToggles(hostAction("action_ShowClothSeamLine"), hostAction("actionShow_Seam_Spring"));
    // The Edit Pattern tool is the one that follows the pointer without a button.
    connect(hostAction("actionEdit_Pattern"), &QAction::toggled, this, [this](bool on) {
        // With tracking off, no move events arrive unless a button is held, so a hover mark left
        // behind could stay. It is therefore cleared here, with -1 standing for no hovered object.
        // The view is copied and set back whole, which keeps its other fields, and only when there
        // is a hover to clear.
        canvas2d_->setMouseTracking(on);
        if (!on && scene_->view().hover != -1) {
            SceneView view = scene_->view();
            view.hover = -1;
            scene_->setView(view);
        }
    });
}

// The name serves as both title and object name, and dock() finds the dock by the latter, so it
// must be unique among the docks and spelled the same in later lookups.
QDockWidget* DrapixMainWindow::addDock(const QString& name, QWidget* content, Qt::DockWidgetArea area)
{
    auto* dock = new QDockWidget(name, this);
    dock->setObjectName(name);
    dock->setWidget(content);
    addDockWidget(area, dock);
    return dock;
}

void DrapixMainWindow::buildToolBar()
{
    auto* bar = addToolBar("View Layout");
    bar->setObjectName("ViewLayoutToolBar");
    // Plain push buttons, as the real host's are: a checkable button would be
    // a check box to the accessibility interface.
    for (const LayoutButton& b : kLayoutButtons) {
        auto* button = new QToolButton(bar);
        button->setText(b.text);
        button->setToolTip(b.toolTip);
        bar->addWidget(button);
        // Copied into a QString so that each button's handler holds its own layout name after the
        // loop has moved on.
        const QString layout = QString::fromLatin1(b.layout);
        connect(button, &QToolButton::clicked, this, [this, layout] { setViewLayout(layout); });
    }
}

QDockWidget* DrapixMainWindow::dock(const QString& name) const
{
    return findChild<QDockWidget*>(name);
}

// Searches all descendants and returns null when none has the name, so the names used by callers
// must agree with those the actions were given.
QAction* DrapixMainWindow::hostAction(const QString& objectName) const
{
    return findChild<QAction*>(objectName);
}

// Takes "split", "2d" or "3d". Both docks are shown in each case, since one may have been closed;
// "2d" and "3d" differ only in which tab is raised.
void DrapixMainWindow::setViewLayout(const QString& layout)
{
    QDockWidget* d2 = dock("2D Pattern Window");
    QDockWidget* d3 = dock("3D Window");
    const bool tabbed = tabifiedDockWidgets(d2).contains(d3);
    if (layout == "split") {
        if (tabbed) {
            // removeDockWidget() takes the dock out of the tab group but also hides it, so the
            // show() calls below are needed. For example, going from "3d" to "split" removes the
            // 3D dock, adds it back in the 2D dock's area and places it beside that dock.
            removeDockWidget(d3);
            addDockWidget(dockWidgetArea(d2), d3);
            splitDockWidget(d2, d3, Qt::Horizontal);
        }
        d2->show();
        d3->show();
    } else {
        if (!tabbed)
            tabifyDockWidget(d2, d3);
        d2->show();
        d3->show();
        (layout == "3d" ? d3 : d2)->raise();
    }
    // The buttons show the layout also when it was chosen on the command line.
    for (QToolButton* button : findChildren<QToolButton*>())
        for (const LayoutButton& b : kLayoutButtons)
            if (button->toolTip() == QLatin1String(b.toolTip))
                button->setChecked(layout == QLatin1String(b.layout));
    emit stateChanged();
}

// Judged from what is on screen, not from the last setViewLayout() call, so docks the user closed
// or rearranged count too. With the 3D tab raised over the 2D one, the 2D canvas has an empty
// visible region and the answer is "3d"; with both closed it is "none".
QString DrapixMainWindow::layoutName() const
{
    // A dock behind another tab stays "visible" to Qt, moved off-screen;
    // what the user sees is its visible region.
    const bool shown2d = canvas2d_->isVisible() && !canvas2d_->visibleRegion().isEmpty();
    const bool shown3d = canvas3d_->isVisible() && !canvas3d_->visibleRegion().isEmpty();
    if (shown2d && shown3d)
        return "split";
    return shown2d ? "2d" : shown3d ? "3d"
                                    : "none";
}

// Empty until customView() has made the list; the Python editor accessors below handle an editor
// not yet made in the same way.
QStringList DrapixMainWindow::customViews() const
{
    return customViews_ ? customViews_->views() : QStringList();
}

QString DrapixMainWindow::pythonEditorText() const
{
    return pythonEditor_ ? pythonEditor_->text() : QString();
}

bool DrapixMainWindow::pythonEditorVisible() const
{
    return pythonEditor_ && pythonEditor_->isVisible();
}

void DrapixMainWindow::loadPlugins(const QString& folder)
{
    // The leading :: is required: inside the class the plain name finds this method, which hides
    // the free function of the same name.
    plugins_ = ::loadPlugins(folder, menuBar(), this);
    emit stateChanged();
}

void DrapixMainWindow::showStatus()
{
    const SceneObject* o = scene_->object(scene_->selected());
    // QString::arg() has no escape for a percent sign, so the single one after %2 is printed as it
    // stands: a zoom2d of 1.25 gives "Zoom: 125%", directly followed by the modified mark if there
    // is one.
    status_->setText(QString("Selected: %1    Zoom: %2%%3")
                         .arg(o ? o->name : QString("none"))
                         .arg(qRound(scene_->view().zoom2d * 100))
                         .arg(scene_->modified() ? "    (modified)" : ""));
}

// main() turns off quitting on the last closed window, so closing this one has to end the event
// loop itself.
void DrapixMainWindow::closeEvent(QCloseEvent* event)
{
    event->accept();
    QApplication::quit();
}

void DrapixMainWindow::newProject()
{
    if (scene_->modified()) {
        const QString answer = dialogs::askUnsavedChanges(this);
        // "Cancel" and the "" of a dialog closed without a button both leave the project as it is.
        if (answer != "Save As" && answer != "No")
            return;
    }
    scene_->reset();
}

// Leaving either dialog early changes nothing; the path is recorded and the scene marked modified
// only after "OK" in the second.
void DrapixMainWindow::addFile()
{
    // The file first, then the options for it, as design applications ask.
    const QString path = dialogs::openFile(this, "Choose File to Add", {"Drapix Project (*.proj)", "All Files (*)"});
    if (path.isEmpty())
        return;
    if (dialogs::addFile(this, path) != "OK")
        return;
    addedFiles_ << path;
    scene_->setModified(true);
    emit stateChanged();
}

// Writes the heading, then one "kind name" line per object, so a pattern called Front becomes
// "pattern Front". Returns false after telling the user of a failure, and callers then keep their
// recorded path.
bool DrapixMainWindow::writeFile(const QString& path, const QString& what)
{
    QStringList lines{what};
    for (const SceneObject& o : scene_->objects())
        lines << o.kind + " " + o.name;
    // QSaveFile writes to a temporary file and replaces the target only in commit(). If opening or
    // writing fails, commit() is not reached and an existing file at the path keeps its contents.
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly) && file.write((lines.join('\n') + '\n').toUtf8()) >= 0 && file.commit())
        return true;
    dialogs::information(this, "Drapix", QString("Drapix could not write %1.").arg(path));
    return false;
}

void DrapixMainWindow::saveAs()
{
    const QString path = dialogs::saveFile(this, "Save As", {"Drapix Project (*.proj)"});
    if (path.isEmpty() || !writeFile(path, "Drapix project"))
        return;
    // Reached only after a successful write, so a failed save leaves the scene marked as modified.
    savedPath_ = path;
    scene_->setModified(false);
    emit stateChanged();
}

void DrapixMainWindow::exportFile()
{
    const QString path = dialogs::saveFile(this, "Export", {"OBJ Mesh (*.obj)", "DXF Pattern (*.dxf)"});
    // The suffix goes into the heading only: "shirt.dxf" starts with "Drapix export dxf", and the
    // object lines are the same for either file type. Exporting does not clear the modified flag.
    if (path.isEmpty() || !writeFile(path, "Drapix export " + QFileInfo(path).suffix()))
        return;
    exportedPath_ = path;
    emit stateChanged();
}

void DrapixMainWindow::fabricColour()
{
    // A selected line or button stands for the pattern it lies on.
    const SceneObject* o = scene_->object(scene_->selected());
    while (o && o->kind != "pattern")
        o = scene_->object(o->owner);
    if (!o) {
        dialogs::information(this, "Fabric Colour", "Select a pattern first.");
        return;
    }
    // Only the id is carried past the dialog, because o points into the scene, whose objects could
    // change while the dialog is open.
    const int id = o->id;
    // An invalid colour means no choice was made. name() gives "#rrggbb", so any transparency is
    // dropped.
    const QColor chosen = dialogs::colour(this, "Fabric Colour", QColor(o->props.value("colour").toString()));
    if (chosen.isValid())
        scene_->commit(id, "colour", chosen.name());
}

void DrapixMainWindow::showDock(const QString& name)
{
    // Made on first use, tabbed with the Property Editor: until then the
    // window (and what automation and accessibility walk) is as it was.
    QDockWidget* d = dock(name);
    if (!d) {
        QWidget* content = nullptr;
        if (name == "Scene") {
            sceneTree_ = new SceneTree(scene_);
            connect(sceneTree_, &SceneTree::changed, this, &DrapixMainWindow::stateChanged);
            content = sceneTree_;
        } else if (name == "Fabric Library") {
            content = new FabricLibrary(scene_);
        } else {
            // Any name other than the two above ends up here, so a new dock needs its own branch.
            content = new Measurements(scene_);
        }
        d = addDock(name, content, Qt::RightDockWidgetArea);
        tabifyDockWidget(dock("Property Editor"), d);
        // The constructor's loop over the docks ran before this one existed.
        connect(d, &QDockWidget::visibilityChanged, this, &DrapixMainWindow::stateChanged);
    }
    d->show();
    d->raise();
    emit stateChanged();
}

void DrapixMainWindow::showSceneDock()
{
    showDock("Scene");
}

void DrapixMainWindow::showFabricLibraryDock()
{
    showDock("Fabric Library");
}

void DrapixMainWindow::showMeasurementsDock()
{
    showDock("Measurements");
}

void DrapixMainWindow::undo()
{
    scene_->undo();
}

void DrapixMainWindow::saveAndClose()
{
    scene_->setModified(false);
    scene_->reset();
}

void DrapixMainWindow::preferences()
{
    dialogs::preferences(this);
}

void DrapixMainWindow::zoomFitAll()
{
    scene_->fitAll();
}

void DrapixMainWindow::zoomSelected()
{
    scene_->fitSelected();
}

void DrapixMainWindow::zoomIn2d()
{
    scene_->zoomAbout(1.25, {0.5, 0.5});
}

void DrapixMainWindow::simulate()
{
    // The progress dialog handles events while it runs, so the action can be triggered again
    // before the first run returns; this guard ignores that second trigger.
    if (simulationRunning_)
        return;
    simulationRunning_ = true;
    simulationProgress_ = 0;
    emit stateChanged();
    const bool finished = dialogs::progress(this, "Simulation Progress", "Simulating the garment…", 3000, [this](int value) {
        simulationProgress_ = value;
        emit stateChanged();
    });
    simulationRunning_ = false;
    // Each run adds one entry, in order. The running flag is already cleared here, so the result
    // dialog, shown only after a finished run, does not count as simulating.
    simulationRuns_ << (finished ? "finished" : "cancelled");
    emit stateChanged();
    if (finished)
        dialogs::simulate(this);
}

void DrapixMainWindow::checkMemory()
{
    dialogs::checkMemory(this);
}

void DrapixMainWindow::customView()
{
    if (!customViews_) {
        customViews_ = new CustomViewList(this);
        connect(customViews_, &CustomViewList::changed, this, &DrapixMainWindow::stateChanged);
    }
    customViews_->show();
    customViews_->raise();
    emit stateChanged();
}

void DrapixMainWindow::pythonScript()
{
    // Without a delay Python is ready before the editor appears. With a delay of 500 the editor
    // shows at once and Python follows about 500 ms later; pythonStarting_ keeps further triggers
    // in that time from starting another timer.
    if (pythonStartDelayMs_ <= 0) {
        devhost_python::initialize();
    } else if (!devhost_python::initialized() && !pythonStarting_) {
        pythonStarting_ = true;
        QTimer::singleShot(pythonStartDelayMs_, this, [this] {
            devhost_python::initialize();
            emit stateChanged();
        });
    }
    if (!pythonEditor_) {
        pythonEditor_ = new PythonEditor(this);
        connect(pythonEditor_, &PythonEditor::shownChanged, this, &DrapixMainWindow::stateChanged);
        connect(pythonEditor_, &PythonEditor::textChanged, this, &DrapixMainWindow::stateChanged);
        // Done only when the editor is made, so reopening it does not put the start text back over
        // what was typed.
        pythonEditor_->setText(pythonEditorStartText_);
        connect(pythonEditor_, &PythonEditor::ran, this, [this](bool ok, const QString& text) {
            // Both lists grow together, so the same index in each describes the same run.
            pythonRuns_.append(ok);
            pythonRunTexts_.append(text);
            emit stateChanged();
        });
    }
    // Set before show(), because Qt does not apply a changed modality to a window that is already
    // visible.
    pythonEditor_->setWindowModality(pythonEditorModal_ ? Qt::ApplicationModal : Qt::NonModal);
    pythonEditor_->show();
    pythonEditor_->raise();
    pythonEditor_->activateWindow();
    emit stateChanged();
    // If the editor is not visible, no later closing would end the loop below, so it must not be
    // entered.
    if (!pythonEditorModal_ || !pythonEditor_->isVisible())
        return;
    // As exec() does: the action returns only once the editor is closed.
    QEventLoop loop;
    // The loop is the context object, so these connections vanish with it and do not pile up with
    // each modal opening.
    connect(pythonEditor_, &PythonEditor::shownChanged, &loop, [&loop](bool shown) {
        if (!shown)
            loop.quit();
    });
    // Ends the wait also when the editor is deleted instead of closed.
    connect(pythonEditor_, &QObject::destroyed, &loop, &QEventLoop::quit);
    loop.exec();
}

void DrapixMainWindow::about()
{
    dialogs::about(this);
}

void DrapixMainWindow::plugInManager()
{
    QStringList lines;
    // The two-argument arg() fills both places in one pass, so a "%2" in a file name is not taken
    // for a place marker. A plug-in without a label is listed as "(no action)".
    for (const LoadedPlugin& p : plugins_)
        lines << QString("%1: %2").arg(p.file, p.label.isEmpty() ? QString("(no action)") : p.label);
    dialogs::information(this, "Plug-In Manager", lines.isEmpty() ? QString("No plug-ins loaded.") : lines.join('\n'));
}

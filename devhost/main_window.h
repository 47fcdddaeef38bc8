// The stand-in host's main window: menus, tool bar, docks with the two
// canvases, the Property Editor and the Object Browser.
#pragma once

#include "plugin_loader.h"
#include "scene_tree.h"

#include <QMainWindow>
#include <QMap>
#include <QPointer>
#include <vector>

class Canvas2D;
class Canvas3D;
class CustomViewList;
class PythonEditor;
class QAbstractButton;
class QDockWidget;
class QLabel;
class Scene;

class DrapixMainWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit DrapixMainWindow(QWidget* parent = nullptr);

    Scene* scene() const { return scene_; }
    Canvas2D* canvas2d() const { return canvas2d_; }
    Canvas3D* canvas3d() const { return canvas3d_; }
    QDockWidget* dock(const QString& name) const;
    QAction* hostAction(const QString& objectName) const;
    // "split", "2d", "3d" from what is visible; "none" when neither canvas is.
    QString layoutName() const;
    const std::vector<LoadedPlugin>& plugins() const { return plugins_; }
    const QMap<QString, QString>& dialogResults() const { return dialogResults_; }
    QStringList customViews() const;
    bool pythonEditorVisible() const;
    // Outcome of each run from the Python editor, in order.
    const QList<bool>& pythonRuns() const { return pythonRuns_; }
    const QStringList& pythonRunTexts() const { return pythonRunTexts_; }
    // The editor's text, empty before it was first opened.
    QString pythonEditorText() const;
    void setPythonEditorText(const QString& text) { pythonEditorStartText_ = text; }
    // The Scene dock's tree, once the dock was first shown.
    SceneTree* sceneTree() const { return sceneTree_; }
    // Where "Save As…" and "Export…" last wrote, and the files added, in order.
    QString savedPath() const { return savedPath_; }
    QString exportedPath() const { return exportedPath_; }
    const QStringList& addedFiles() const { return addedFiles_; }
    // "Simulate": running, its progress (0-100), and how each run ended
    // ("finished" or "cancelled"), in order.
    bool simulationRunning() const { return simulationRunning_; }
    int simulationProgress() const { return simulationProgress_; }
    const QStringList& simulationRuns() const { return simulationRuns_; }

    // Stand-ins for hosts whose "Python Script" opens its editor with exec(),
    // or whose interpreter takes a while to come up (it is initialised that
    // many milliseconds after the action, the editor shown at once).
    void setPythonEditorModal(bool modal) { pythonEditorModal_ = modal; }
    void setPythonStartDelay(int milliseconds) { pythonStartDelayMs_ = milliseconds; }

    void loadPlugins(const QString& folder);
    void setViewLayout(const QString& layout);  // "split", "2d" or "3d"

public slots:
    // The commands of the menu table.
    void newProject();
    void addFile();
    void saveAs();
    void exportFile();
    void fabricColour();
    void showSceneDock();
    void showFabricLibraryDock();
    void showMeasurementsDock();
    void undo();
    void saveAndClose();
    void preferences();
    void zoomFitAll();
    void zoomSelected();
    void zoomIn2d();
    void simulate();
    void checkMemory();
    void customView();
    void pythonScript();
    void about();
    void plugInManager();

signals:
    // Anything the state file reports changed.
    void stateChanged();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QDockWidget* addDock(const QString& name, QWidget* content, Qt::DockWidgetArea area);
    QDockWidget* buildDocks();
    void buildToolBar();
    void connectCanvases(QDockWidget* editorDock);
    void showStatus();
    void showDock(const QString& name);
    bool writeFile(const QString& path, const QString& what);

    Scene* scene_;
    Canvas2D* canvas2d_;
    Canvas3D* canvas3d_;
    QLabel* status_;
    QPointer<SceneTree> sceneTree_;
    QString savedPath_;
    QString exportedPath_;
    QStringList addedFiles_;
    bool simulationRunning_ = false;
    int simulationProgress_ = 0;
    QStringList simulationRuns_;
    QPointer<PythonEditor> pythonEditor_;
    QPointer<CustomViewList> customViews_;
    std::vector<LoadedPlugin> plugins_;
    QMap<QString, QString> dialogResults_;
    QList<bool> pythonRuns_;
    QStringList pythonRunTexts_;
    QString pythonEditorStartText_;
    bool pythonEditorModal_ = false;
    int pythonStartDelayMs_ = 0;
    bool pythonStarting_ = false;
};

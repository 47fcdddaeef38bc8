// Shared by the fuzzers of the in-process libraries: a QApplication on the
// offscreen platform, a working directory of its own, and a small stand-in
// host main window with the objects the libraries look up by name.
//
// No QOpenGLWidget is ever shown: it crashes the offscreen platform when its
// window is exposed. Canvases are plain widgets named like the host's.
#pragma once

#include "fuzz_check.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QDockWidget>
#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

// The class name is what marks the host's main window.
class DrapixMainWindow : public QMainWindow
{
    Q_OBJECT
public:
    DrapixMainWindow() { setWindowTitle("Drapix"); }
};

namespace fuzz_fixture {

inline QApplication* application()
{
    static int argc = 1;
    static char name[] = "fuzzer";
    static char* argv[] = {name, nullptr};
    static QApplication* app = nullptr;
    if (!app) {
        // Offscreen whatever the caller's environment says: no display is used.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // Qt's own warnings (offscreen size hints and the like) would bury the fuzzer's output.
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
            if (type == QtFatalMsg) {
                std::fprintf(stderr, "qFatal: %s\n", qPrintable(text));
                std::abort();
            }
        });
        app = new QApplication(argc, argv);
        // Files an input names (a capture path) land in a folder of our own.
        static QTemporaryDir dir;
        QDir::setCurrent(dir.path());
    }
    return app;
}

// SARNET_FUZZ_VERBOSE=1 prints every request and answer (for running one input by hand).
inline bool verbose()
{
    static const bool on = qEnvironmentVariableIntValue("SARNET_FUZZ_VERBOSE") == 1;
    return on;
}

// Runs deferred work (zero-delay timers, posted events, deletions) the calls queued.
inline void settle()
{
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

inline QAction* addAction(QMenu* menu, const char* objectName, const char* text,
                          bool checkable = false, bool checked = false)
{
    QAction* action = menu->addAction(QString::fromUtf8(text));
    action->setObjectName(objectName);
    action->setCheckable(checkable);
    action->setChecked(checked);
    return action;
}

// One Property Editor row: a container holding its label and its field.
inline void addRow(QWidget* section, const char* label, QWidget* field)
{
    auto* row = new QWidget(section);
    auto* layout = new QHBoxLayout(row);
    auto* text = new QLabel(QString::fromUtf8(label), row);
    text->setObjectName("PropertyLabel");
    layout->addWidget(text);
    field->setParent(row);
    layout->addWidget(field);
    section->layout()->addWidget(row);
}

inline QDoubleSpinBox* number(double minimum, double maximum, double value)
{
    auto* box = new QDoubleSpinBox;
    box->setRange(minimum, maximum);
    box->setValue(value);
    return box;
}

// The stand-in host window; `canvas` makes the 2D and 3D canvases (plain
// widgets unless a fuzzer brings its own).
inline std::unique_ptr<DrapixMainWindow>
hostWindow(const std::function<QWidget*(const char* name)>& canvas = {})
{
    auto window = std::make_unique<DrapixMainWindow>();
    window->resize(800, 600);

    QMenuBar* bar = window->menuBar();
    QMenu* file = bar->addMenu("File");
    file->setObjectName("menuFile");
    addAction(file, "actionNew", "New");
    addAction(file, "actionRecent_1", "/home/designer/projects/jacket.proj");
    QMenu* edit = bar->addMenu("Edit");
    edit->setObjectName("menuEdit");
    addAction(edit, "actionUndo", "&Undo");
    addAction(edit, "actionSave_And_Close", "Save && Close");
    QMenu* menu2d = bar->addMenu("2D");
    menu2d->setObjectName("menu2D");
    auto* tools2d = new QActionGroup(window.get());
    tools2d->addAction(addAction(menu2d, "action_TransformShape", "Transform Pattern", true, true));
    tools2d->addAction(addAction(menu2d, "actionEdit_Pattern", "Edit Pattern", true));
    addAction(menu2d, "actionShow_All_Patterns_in_Window", "Zoom to Fit All");
    addAction(menu2d, "actionShow_Selected_Patterns_in_Window", "Zoom to Selected");
    addAction(menu2d, "actionZoom_In_2D", "Zoom In");
    QMenu* menu3d = bar->addMenu("3D");
    menu3d->setObjectName("menu3D");
    auto* tools3d = new QActionGroup(window.get());
    tools3d->addAction(addAction(menu3d, "actionMove_Pattern", "Move Pattern", true, true));
    tools3d->addAction(addAction(menu3d, "actionEdit_Sewing_3D", "Edit Sewing", true));
    addAction(menu3d, "action_ShowClothSeamLine", "Show Seam Lines", true);
    addAction(menu3d, "actionShow_Seam_Spring", "Show Seam Springs", true);
    QMenu* view = bar->addMenu("View");
    view->setObjectName("menuView");
    addAction(view, "Action Show Property Editor", "Property Editor", true, true);

    auto* tabs = new QTabWidget;
    for (const char* name : {"widget2d", "widget3d"}) {
        QWidget* widget = canvas ? canvas(name) : new QWidget;
        widget->setObjectName(name);
        widget->setMinimumSize(200, 200);
        tabs->addTab(widget, name == QLatin1String("widget2d") ? "2D Pattern Window" : "3D Window");
    }
    window->setCentralWidget(tabs);

    auto* dock = new QDockWidget("Property Editor", window.get());
    dock->setObjectName("Property Editor");
    auto* scroll = new QScrollArea;
    auto* contents = new QWidget;
    contents->setObjectName("PropertyEditorContents");
    auto* sections = new QVBoxLayout(contents);
    auto* pattern = new QWidget(contents);
    pattern->setObjectName("Pattern Properties");
    new QVBoxLayout(pattern);
    auto* name = new QLineEdit("Front");
    addRow(pattern, "Name", name);
    addRow(pattern, "Pressure", number(0, 100, 10));
    auto* layer = new QSpinBox;
    layer->setRange(0, 10);
    addRow(pattern, "Layer", layer);
    addRow(pattern, "Symmetric", new QCheckBox);
    sections->addWidget(pattern);
    auto* simulation = new QWidget(contents);
    simulation->setObjectName("Simulation Properties");
    new QVBoxLayout(simulation);
    addRow(simulation, "Particle Distance", number(1, 50, 20));
    sections->addWidget(simulation);
    scroll->setWidget(contents);
    scroll->setWidgetResizable(true);
    dock->setWidget(scroll);
    window->addDockWidget(Qt::RightDockWidgetArea, dock);

    auto* browser = new QDockWidget("Object Browser", window.get());
    browser->setObjectName("Object Browser");
    auto* front = new QPushButton("Front");
    front->setCheckable(true);
    browser->setWidget(front);
    window->addDockWidget(Qt::RightDockWidgetArea, browser);

    window->show();
    return window;
}

// The host window, kept across inputs and built afresh every `period` inputs:
// building it for every input would cost most of the fuzzer's time, and a
// window that a few inputs have rearranged is still a host a caller may meet.
// A crash input run alone always starts from a fresh window.
class Host
{
public:
    using Canvas = std::function<QWidget*(const char* name)>;
    explicit Host(Canvas canvas = {}, int period = 64) : canvas(std::move(canvas)), period(period) {}
    // Left to the process's end: at exit Qt's own statics are gone before ours.
    ~Host() { (void)current.release(); }

    DrapixMainWindow* window()
    {
        if (!current || uses++ >= period) {
            current.reset();
            settle();
            current = hostWindow(canvas);
            uses = 1;
        }
        return current.get();
    }

private:
    Canvas canvas;
    int period;
    int uses = 0;
    std::unique_ptr<DrapixMainWindow> current;
};

// The input as the NUL-terminated text a C caller passes; an embedded NUL
// ends the text there, as it would for the caller.
inline QByteArray requestText(const uint8_t* data, size_t size)
{
    return QByteArray(reinterpret_cast<const char*>(data), qsizetype(size));
}

// Runs the input as up to eight newline-separated requests through a JSON
// entry, so state the entry keeps between calls is exercised too; `check`
// gets each parsed answer and its text.
template <typename Check>
void eachRequest(const uint8_t* data, size_t size, const char* (*entry)(const char*), Check check)
{
    const QList<QByteArray> requests = requestText(data, size).split('\n');
    for (const QByteArray& request : requests.mid(0, 8)) {
        const char* answer = entry(request.constData());
        FUZZ_CHECK(answer != nullptr, "null answer");
        if (verbose())
            std::fprintf(stderr, "request %s\nanswer  %s\n", request.constData(), answer);
        check(QJsonDocument::fromJson(answer), answer);
        settle();
    }
}

// What a fuzzer against the stand-in host defines; qt_fuzz_main.cpp holds the
// libFuzzer entry points, which build the application once and call `run` for
// every input with the host window (see Host) in place.
struct Target {
    void (*run)(const uint8_t* data, size_t size);
    Host::Canvas canvas = {};  // empty: plain widgets
};
extern const Target target;

}  // namespace fuzz_fixture

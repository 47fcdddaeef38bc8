// Costs of sarnet_ui_qt called with JSON exactly as the handler module calls
// it: "inspect" per widget on generated windows of growing size, captures of
// windows with two OpenGL canvases at 1200x800 and 1920x1080 (at the screen's
// device pixel ratio; bench/ui_qt runs it at 1 and 2), and "property_editor"
// per row. Each figure is the median of repeated calls, so a stray
// scheduling hiccup on a busy machine does not move it; "inspect" takes the
// fastest call (see inspectPerWidget).
#include "elements.h"
#include "sarnet_ui_qt.h"
#include "ui_qt_internal.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDockWidget>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QOpenGLFunctions>
#include <QOpenGLWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSlider>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

// The class name is what marks the host's main window.
class DrapixMainWindow : public QMainWindow
{
    Q_OBJECT
public:
    DrapixMainWindow() { setWindowTitle(QStringLiteral("Drapix")); }
};

// The host's toggle buttons, known by class name.
class TextButton : public QPushButton
{
    Q_OBJECT
public:
    explicit TextButton(const QString& text) : QPushButton(text) { setCheckable(true); }
};

// Draws a dark background and three flat "patterns", as the host's canvases do.
class Canvas : public QOpenGLWidget
{
    Q_OBJECT
protected:
    void paintGL() override
    {
        auto* gl = context()->functions();
        const qreal ratio = devicePixelRatioF();
        const int w = qRound(width() * ratio), h = qRound(height() * ratio);
        gl->glClearColor(0.15f, 0.15f, 0.18f, 1.0f);
        gl->glClear(GL_COLOR_BUFFER_BIT);
        gl->glEnable(GL_SCISSOR_TEST);
        for (int i = 0; i < 3; ++i) {
            gl->glScissor(int((i + 0.1) * w / 3), int(0.2 * h), int(0.8 * w / 3), int(0.6 * h));
            gl->glClearColor(0.3f + 0.2f * i, 0.5f, 0.7f - 0.2f * i, 1.0f);
            gl->glClear(GL_COLOR_BUFFER_BIT);
        }
        gl->glDisable(GL_SCISSOR_TEST);
    }
};

namespace {

QJsonObject call(const QJsonObject& request)
{
    const QByteArray text = QJsonDocument(request).toJson(QJsonDocument::Compact);
    return QJsonDocument::fromJson(sarnet_ui_qt(text.constData())).object();
}

// Stops the run: a benchmark of a failing call measures nothing.
void check(bool ok, const char* what, const QJsonObject& answer)
{
    if (ok)
        return;
    std::fprintf(stderr, "bench_ui_qt: %s: %s\n", what,
                 QJsonDocument(answer).toJson(QJsonDocument::Compact).constData());
    std::exit(1);
}

// Wall times of `work` in microseconds, sorted, after one warm-up run
// (which creates the window's token and fills Qt's caches). Pending events
// run between runs, outside the timing, as they do between an agent's
// requests.
std::vector<double> sortedMicroseconds(int repetitions, const std::function<void()>& work)
{
    work();
    std::vector<double> times;
    for (int i = 0; i < repetitions; ++i) {
        QCoreApplication::processEvents();
        QElapsedTimer timer;
        timer.start();
        work();
        times.push_back(timer.nsecsElapsed() / 1000.0);
    }
    std::sort(times.begin(), times.end());
    return times;
}

double medianMicroseconds(int repetitions, const std::function<void()>& work)
{
    const std::vector<double> times = sortedMicroseconds(repetitions, work);
    return times[times.size() / 2];
}

void figure(const QString& name, double value, const char* unit, double target)
{
    std::printf("{\"bench\": \"%s\", \"value\": %.4g, \"unit\": \"%s\", \"target\": %g, "
                "\"better\": \"lower\"}\n",
                qPrintable(name), value, unit, target);
    std::fflush(stdout);
}

// A figure with no target of its own, printed beside the ones it explains.
void reference(const char* name, double ratio)
{
    std::printf("{\"bench\": \"%s\", \"value\": %.4g, \"unit\": \"x\", \"better\": \"lower\"}\n", name, ratio);
    std::fflush(stdout);
}

void show(QWidget* window)
{
    window->show();
    if (!QTest::qWaitForWindowExposed(window)) {
        std::fprintf(stderr, "bench_ui_qt: the window was never exposed\n");
        std::exit(1);
    }
}

// --- Inspection --------------------------------------------------------------

// One field of each class "inspect" reads, in turn; a spin box brings its
// inner editor along.
QWidget* field(int index)
{
    switch (index % 8) {
    case 0: return new QLabel(QStringLiteral("value %1").arg(index));
    case 1: {
        auto* box = new QDoubleSpinBox;
        box->setRange(0, 1000);
        box->setValue(index % 1000);
        return box;
    }
    case 2: return new QLineEdit(QStringLiteral("text %1").arg(index));
    case 3: return new QCheckBox(QStringLiteral("On"));
    case 4: {
        auto* combo = new QComboBox;
        combo->addItems({"Cotton", "Silk", "Denim"});
        return combo;
    }
    case 5: return new QPushButton(QStringLiteral("Apply"));
    case 6: {
        auto* slider = new QSlider(Qt::Horizontal);
        slider->setValue(index % 100);
        return slider;
    }
    default: return new QRadioButton(QStringLiteral("Option"));
    }
}

// One row, a label and the made-th kind of field, at geometry in parent;
// answers how many widgets it added.
int propertyRow(QWidget* parent, const QRect& geometry, int made)
{
    auto* row = new QWidget(parent);
    row->setGeometry(geometry);
    auto* label = new QLabel(QStringLiteral("Property %1").arg(made), row);
    label->setGeometry(0, 0, 60, geometry.height());
    QWidget* value = field(made);
    value->setParent(row);
    value->setGeometry(62, 0, geometry.width() - 62, geometry.height());
    return 3 + int(value->findChildren<QWidget*>().size());
}

// A window of about `widgets` widgets, every one showing: panels of eight
// group boxes of eight rows (a container with a label and one field). Every
// parent has a bounded number of children however large the window grows, as
// in a real window; more widgets means more panels. Placed by hand: layouts
// would only add set-up time, and "inspect" does not look at them.
std::unique_ptr<DrapixMainWindow> generatedWindow(int widgets)
{
    constexpr int rowWidth = 160, rowHeight = 18, groupTitle = 16, rowsPerGroup = 8;
    constexpr int groupWidth = rowWidth + 4, groupHeight = groupTitle + rowsPerGroup * rowHeight + 4;
    constexpr int panelColumns = 4, groupsPerPanel = 8;
    constexpr int panelWidth = panelColumns * groupWidth;
    constexpr int panelHeight = (groupsPerPanel / panelColumns) * groupHeight;

    auto window = std::make_unique<DrapixMainWindow>();
    auto* central = new QWidget;
    window->setCentralWidget(central);
    int count = 1;
    int made = 0;
    QWidget* panel = nullptr;
    QGroupBox* group = nullptr;
    int panels = 0, groups = 0, rows = 0;
    while (count < widgets) {
        if (!panel || groups == groupsPerPanel) {
            panel = new QWidget(central);
            panels++;
            groups = 0;
            group = nullptr;
            ++count;
        }
        if (!group || rows == rowsPerGroup) {
            group = new QGroupBox(QStringLiteral("Group %1").arg(panels * groupsPerPanel + groups), panel);
            group->setGeometry((groups % panelColumns) * groupWidth, (groups / panelColumns) * groupHeight,
                               groupWidth, groupHeight);
            ++groups;
            rows = 0;
            ++count;
        }
        count += propertyRow(group, QRect(2, groupTitle + rows * rowHeight, rowWidth, rowHeight), made);
        ++rows;
        ++made;
    }
    // Panels side by side, wrapping into a roughly square window.
    int columns = 1;
    while (columns * columns < panels)
        ++columns;
    int index = 0;
    for (QWidget* p : central->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        p->setGeometry((index % columns) * panelWidth, (index / columns) * panelHeight, panelWidth,
                       panelHeight);
        ++index;
    }
    const int rowsOfPanels = (panels + columns - 1) / columns;
    window->resize(columns * panelWidth, rowsOfPanels * panelHeight);
    return window;
}

// The same rows with no grouping: every row a child of one parent, as in a
// long list built without containers.
std::unique_ptr<DrapixMainWindow> flatWindow(int widgets)
{
    constexpr int rowWidth = 160, rowHeight = 18, columns = 24;
    auto window = std::make_unique<DrapixMainWindow>();
    auto* central = new QWidget;
    window->setCentralWidget(central);
    int count = 1, made = 0;
    while (count < widgets) {
        count += propertyRow(central, QRect((made % columns) * rowWidth, (made / columns) * rowHeight, rowWidth, rowHeight), made);
        ++made;
    }
    window->resize(columns * rowWidth, (made / columns + 1) * rowHeight);
    return window;
}

// Per widget: the fastest inspect call, and, as the reference for what a
// larger window costs by itself, the fastest plain walk Qt offers over the
// same widgets (findChildren, asking each whether it is visible): the part
// of a growing per-widget cost that comes from memory rather than from any
// step of ours.
struct PerWidget {
    double inspect;
    double walk;
};

// A snapshot's steps per widget: which widgets show, the elements the kinds
// make of them, their references and JSON, the answer as text, and the
// caller reading it. Each repetition runs the calls that stop after each step
// in turn, so all of them meet the same machine; a step is the median of the
// differences between one call and the next.
struct Steps {
    double walk = 0, elements = 0, snapshot = 0, answer = 0, read = 0;
};

Steps snapshotSteps(QWidget* window, int repetitions, int widgets)
{
    const QJsonObject request{{"op", "snapshot"}};
    const QByteArray text = QJsonDocument(request).toJson(QJsonDocument::Compact);
    const std::function<void()> calls[] = {
        [window] { check(!ui_qt::shownWidgets(window).isEmpty(), "nothing shown", {}); },
        [window] {
            check(!ui_qt::snapshotWindow(window, ui_qt::SnapshotOptions()).elements.isEmpty(), "no elements", {});
        },
        [window, &request] {
            check(!ui_qt::snapshot(request, window).isEmpty(), "no snapshot", {});
            ui_qt::dropRawJson();
        },
        [&text] { check(*sarnet_ui_qt(text.constData()) == '{', "no answer", {}); },
        [&request] { call(request); },
    };
    constexpr int count = sizeof(calls) / sizeof(calls[0]);
    std::vector<double> steps[count];
    for (const auto& work : calls)
        work();
    for (int i = 0; i < repetitions; ++i) {
        double before = 0;
        for (int k = 0; k < count; ++k) {
            QCoreApplication::processEvents();
            QElapsedTimer timer;
            timer.start();
            calls[k]();
            const double us = timer.nsecsElapsed() / 1000.0 / widgets;
            steps[k].push_back(us - before);
            before = us;
        }
    }
    double median[count];
    for (int k = 0; k < count; ++k) {
        std::sort(steps[k].begin(), steps[k].end());
        median[k] = steps[k][steps[k].size() / 2];
    }
    return {median[0], median[1], median[2], median[3], median[4]};
}

PerWidget inspectPerWidget(std::unique_ptr<DrapixMainWindow> window, int repetitions,
                           const char* op = "inspect", Steps* steps = nullptr)
{
    show(window.get());
    const int walked = int(window->findChildren<QWidget*>().size());
    const QJsonObject request{{"op", op}};
    QJsonObject answer = call(request);
    const char* list = QLatin1String(op) == QLatin1String("inspect") ? "controls" : "elements";
    check(answer.contains(list), "the walk failed", answer);
    const int controls = int(answer.value(list).toArray().size());
    // The fastest call: on a machine shared with other builds a long call
    // is interrupted far more often than a short one, which the median of
    // the large window's calls shows and the small one's hides. The work is
    // the same every time, so the fastest is the least disturbed.
    const std::vector<double> times = sortedMicroseconds(repetitions, [&request] { call(request); });
    const double us = times.front();
    QWidget* root = window.get();
    const double walkUs = sortedMicroseconds(repetitions, [root] {
                              int visible = 0;
                              for (QWidget* w : root->findChildren<QWidget*>())
                                  visible += w->isVisible();
                              check(visible > 0, "nothing visible", {});
                          }).front();
    std::printf("ui_qt %s: %d widgets in a %dx%d window, %d %s listed, %.2f ms per call "
                "(median %.2f ms; Qt's own walk %.3f ms)\n",
                op, walked, window->width(), window->height(), controls, list, us / 1000.0,
                times[times.size() / 2] / 1000.0, walkUs / 1000.0);
    if (steps)
        *steps = snapshotSteps(root, repetitions, walked);
    return {us / walked, walkUs / walked};
}

PerWidget inspectPerWidget(int widgets, const char* op = "inspect", Steps* steps = nullptr)
{
    // Smaller windows run more often, so each median covers a similar time.
    return inspectPerWidget(generatedWindow(widgets), std::max(21, 100000 / widgets), op, steps);
}

// Where a snapshot's time per widget goes, small window beside large: a step
// whose cost grows faster than the widgets shows as the larger ratio.
void printSteps(const char* shape, const Steps& small, const Steps& large)
{
    const struct {
        const char* name;
        double small, large;
    } rows[] = {
        {"which widgets show (the walk)", small.walk, large.walk},
        {"the elements the kinds describe", small.elements, large.elements},
        {"references and the JSON of the elements", small.snapshot, large.snapshot},
        {"the frame and the answer as text", small.answer, large.answer},
        {"the caller reading the answer", small.read, large.read},
    };
    for (const auto& row : rows) {
        // A step of a few nanoseconds a widget has no ratio worth printing.
        const QByteArray ratio =
            row.small > 0.01 && row.large > 0.01 ? QByteArray::number(row.large / row.small, 'f', 2) + " x" : "-";
        std::printf("ui_qt snapshot%s, step \"%s\": %.3f us a widget at 1000 widgets, %.3f at 50000 (%s)\n", shape,
                    row.name, row.small, row.large, ratio.constData());
    }
    std::fflush(stdout);
}

// --- Capture ------------------------------------------------------------------

// A main window of the given logical size: two canvases side by side and a
// dock of ordinary rows, so the widget snapshot is not empty.
double captureMedianMs(QSize size)
{
    DrapixMainWindow window;
    auto* central = new QWidget;
    auto* layout = new QHBoxLayout(central);
    layout->addWidget(new Canvas);
    layout->addWidget(new Canvas);
    window.setCentralWidget(central);
    auto* dock = new QDockWidget(QStringLiteral("Property Editor"));
    auto* rows = new QWidget;
    auto* rowsLayout = new QVBoxLayout(rows);
    for (int i = 0; i < 12; ++i) {
        auto* row = new QWidget;
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->addWidget(new QLabel(QStringLiteral("Property %1").arg(i)));
        rowLayout->addWidget(field(i));
        rowsLayout->addWidget(row);
    }
    dock->setWidget(rows);
    window.addDockWidget(Qt::RightDockWidgetArea, dock);
    window.resize(size);
    show(&window);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("capture.png"));
    const QJsonObject request{{"op", "inspect"}, {"screenshot", path}};
    QJsonObject answer = call(request);
    check(answer.value("screenshot").toString() == path, "capture failed", answer);
    const QImage image(path);
    check(image.size() == window.frameGeometry().size() * window.devicePixelRatioF(),
          "capture has the wrong size", answer);
    const double ms = medianMicroseconds(21, [&request] { call(request); }) / 1000.0;
    // The encoder's share, apart from the canvases' own rendering.
    const QImage opaque = image.convertToFormat(QImage::Format_RGB32);
    const double encodeMs = medianMicroseconds(21, [&opaque] { ui_qt::encodePng(opaque); }) / 1000.0;
    std::printf("ui_qt capture: %dx%d frame at ratio %g (%dx%d pixels), two canvases of %dx%d, "
                "%lld bytes, %.1f ms of it encoding\n",
                window.frameGeometry().width(), window.frameGeometry().height(),
                window.devicePixelRatioF(), image.width(), image.height(),
                central->findChildren<Canvas*>().first()->width(),
                central->findChildren<Canvas*>().first()->height(),
                QFileInfo(path).size(), encodeMs);
    return ms;
}

// --- Property Editor ------------------------------------------------------------

// The host's row kinds in turn: one text field, numbers, a check box, a
// choice, a pair of numbers, a group of three text buttons.
void addRow(QWidget* section, int index)
{
    static const char* const names[] = {"Name", "Pressure", "Layer", "Symmetric",
                                        "Fabric", "Shrinkage", "Particle Distance", "Fold Direction"};
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    auto* label = new QLabel(QStringLiteral("%1 %2").arg(names[index % 8]).arg(index));
    label->setObjectName(QStringLiteral("PropertyLabel"));
    layout->addWidget(label);
    auto number = [](double value) {
        auto* box = new QDoubleSpinBox;
        box->setRange(0, 100);
        box->setValue(value);
        return box;
    };
    switch (index % 8) {
    case 0: layout->addWidget(new QLineEdit(QStringLiteral("Front"))); break;
    case 1: layout->addWidget(number(12.5)); break;
    case 2: {
        auto* box = new QSpinBox;
        box->setRange(0, 10);
        layout->addWidget(box);
        break;
    }
    case 3: layout->addWidget(new QCheckBox); break;
    case 4: {
        auto* combo = new QComboBox;
        combo->addItems({"Cotton", "Silk", "Denim"});
        layout->addWidget(combo);
        break;
    }
    case 5:
        layout->addWidget(number(100));
        layout->addWidget(number(98));
        break;
    case 6: layout->addWidget(number(5)); break;
    default:
        for (const char* text : {"In", "Out", "Flat"}) {
            auto* button = new TextButton(QString::fromLatin1(text));
            button->setChecked(text[0] == 'O');
            layout->addWidget(button);
        }
        break;
    }
    section->layout()->addWidget(row);
}

// A main window whose Property Editor (a dock with a scroll area) holds
// `rows` rows in sections of eight, each section a direct child of the
// contents widget, as the host builds it.
std::unique_ptr<DrapixMainWindow> propertyEditorWindow(int rows)
{
    auto window = std::make_unique<DrapixMainWindow>();
    window->setCentralWidget(new QLabel(QStringLiteral("canvas")));
    auto* dock = new QDockWidget(QStringLiteral("Property Editor"));
    dock->setObjectName(QStringLiteral("Property Editor"));
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    auto* contents = new QWidget;
    contents->setObjectName(QStringLiteral("PropertyEditorContents"));
    auto* contentsLayout = new QVBoxLayout(contents);
    QWidget* section = nullptr;
    for (int i = 0; i < rows; ++i) {
        if (i % 8 == 0) {
            section = new QWidget;
            section->setObjectName(QStringLiteral("Section %1 Properties").arg(i / 8));
            new QVBoxLayout(section);
            contentsLayout->addWidget(section);
        }
        addRow(section, i);
    }
    scroll->setWidget(contents);
    dock->setWidget(scroll);
    window->addDockWidget(Qt::RightDockWidgetArea, dock);
    auto* toggle = new QAction(QStringLiteral("Property Editor"), window.get());
    toggle->setObjectName(QStringLiteral("Action Show Property Editor"));
    toggle->setCheckable(true);
    toggle->setChecked(true);
    window->resize(1200, 800);
    return window;
}

double propertyEditorPerRow(int rows)
{
    auto window = propertyEditorWindow(rows);
    show(window.get());
    const QJsonObject request{{"op", "property_editor"}};
    QJsonObject answer = call(request);
    check(answer.value("status").toString() == QLatin1String("visible")
              && answer.value("rows").toArray().size() == rows,
          "property_editor failed", answer);
    const double us = medianMicroseconds(std::max(31, 20000 / rows), [&request] { call(request); });
    std::printf("ui_qt property_editor: %d rows, %.3f ms per call\n", rows, us / 1000.0);
    return us / rows;
}

}  // namespace

int main(int argc, char** argv)
{
    // As the host does: it ships a web engine, which needs shared contexts.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);

    // Naming parts on the command line runs only those (for profiling one).
    const QStringList parts = app.arguments().mid(1);
    // "one OP WIDGETS [flat] [CALLS]": one window and its calls alone, for a
    // profiler (valgrind --toggle-collect=sarnet_ui_qt counts only the calls).
    if (parts.value(0) == QLatin1String("one") && parts.size() >= 3) {
        const QByteArray op = parts[1].toLatin1();
        const int widgets = parts[2].toInt();
        const bool flat = parts.contains(QStringLiteral("flat"));
        const int calls = parts.size() > 3 ? parts.last().toInt() : 1;
        auto window = flat ? flatWindow(widgets) : generatedWindow(widgets);
        inspectPerWidget(std::move(window), std::max(1, calls), op.constData());
        return 0;
    }
    auto wanted = [&parts](const char* part) { return parts.isEmpty() || parts.contains(part); };

    // Each window is gone before the next is built: the library walks every
    // widget of the application in places, and must see only one main window.
    if (wanted("inspect")) {
        // The cost per widget stays flat as windows grow: walking them is
        // linear, with no step that revisits siblings or ancestors per widget.
        const PerWidget small = inspectPerWidget(1000);
        figure("ui_qt inspect, 1000 widgets: time per widget", small.inspect, "us", 10);
        const PerWidget medium = inspectPerWidget(10000);
        figure("ui_qt inspect, 10000 widgets: time per widget", medium.inspect, "us", 10);
        const PerWidget large = inspectPerWidget(50000);
        figure("ui_qt inspect, 50000 widgets: time per widget", large.inspect, "us", 10);
        figure("ui_qt inspect: per-widget time, 50000 over 1000 widgets", large.inspect / small.inspect, "x", 1.5);
        reference("Qt's own walk of the same windows: per-widget time, 50000 over 1000 widgets",
                  large.walk / small.walk);
        // The same when one parent holds every row.
        const PerWidget flatSmall = inspectPerWidget(flatWindow(1000), 101);
        figure("ui_qt inspect, 1000 widgets under one parent: time per widget", flatSmall.inspect, "us", 10);
        const PerWidget flatLarge = inspectPerWidget(flatWindow(50000), 21);
        figure("ui_qt inspect, 50000 widgets under one parent: time per widget", flatLarge.inspect, "us", 10);
        figure("ui_qt inspect under one parent: per-widget time, 50000 over 1000 widgets",
               flatLarge.inspect / flatSmall.inspect, "x", 1.5);
        reference("Qt's own walk under one parent: per-widget time, 50000 over 1000 widgets",
                  flatLarge.walk / flatSmall.walk);
        // Earlier runs, for comparison with this one.
        std::printf("ui_qt inspect, earlier runs (2026-12-18, loads of 30 to 70 on 16 cores): 50000 over 1000 "
                    "widgets 1.6 to 2.6 in panels and 1.3 to 1.7 under one parent, Qt's walk 13 to 34; before "
                    "the one walk for visibility, 8000 widgets under one parent cost 13.5 us a widget against "
                    "2.9 us in panels\n");
        std::fflush(stdout);
    }
    if (wanted("snapshot")) {
        // The element model's walk, with its references leased, grows the
        // same way: the second call finds every reference again.
        Steps smallSteps, largeSteps, flatSmallSteps, flatLargeSteps;
        const PerWidget small = inspectPerWidget(1000, "snapshot", &smallSteps);
        figure("ui_qt snapshot, 1000 widgets: time per widget", small.inspect, "us", 10);
        const PerWidget large = inspectPerWidget(50000, "snapshot", &largeSteps);
        figure("ui_qt snapshot, 50000 widgets: time per widget", large.inspect, "us", 10);
        figure("ui_qt snapshot: per-widget time, 50000 over 1000 widgets", large.inspect / small.inspect, "x", 1.5);
        reference("Qt's own walk of the same windows, beside the snapshot: per-widget time, 50000 over 1000 widgets",
                  large.walk / small.walk);
        const PerWidget flatSmall = inspectPerWidget(flatWindow(1000), 101, "snapshot", &flatSmallSteps);
        const PerWidget flatLarge = inspectPerWidget(flatWindow(50000), 21, "snapshot", &flatLargeSteps);
        figure("ui_qt snapshot under one parent: per-widget time, 50000 over 1000 widgets",
               flatLarge.inspect / flatSmall.inspect, "x", 1.5);
        reference("Qt's own walk under one parent, beside the snapshot: per-widget time, 50000 over 1000 widgets",
                  flatLarge.walk / flatSmall.walk);
        printSteps("", smallSteps, largeSteps);
        printSteps(" under one parent", flatSmallSteps, flatLargeSteps);
        std::fflush(stdout);
    }
    if (wanted("capture")) {
        // The targets hold for the two sizes an agent meets most: a laptop
        // window at ratio 1 and a full-screen window on a HiDPI display
        // (this process runs once per ratio; the screen's ratio is fixed).
        const int ratio = qRound(qApp->devicePixelRatio());
        for (const QSize size : {QSize(1200, 800), QSize(1920, 1080)}) {
            const QString name = QStringLiteral("ui_qt capture of a %1x%2 window with two canvases at "
                                                "ratio %3, median")
                                     .arg(size.width())
                                     .arg(size.height())
                                     .arg(ratio);
            const double ms = captureMedianMs(size);
            const double target = size.width() == 1200 && ratio == 1   ? 20
                                  : size.width() == 1920 && ratio == 2 ? 50
                                                                       : 0;
            if (target > 0)
                figure(name, ms, "ms", target);
            else
                std::printf("{\"bench\": \"%s\", \"value\": %.4g, \"unit\": \"ms\", "
                            "\"better\": \"lower\"}\n",
                            qPrintable(name), ms);
            std::fflush(stdout);
        }
    }
    if (wanted("property_editor")) {
        const double few = propertyEditorPerRow(50);
        figure("ui_qt property_editor, 50 rows: time per row", few, "us", 30);
        const double many = propertyEditorPerRow(400);
        figure("ui_qt property_editor, 400 rows: time per row", many, "us", 30);
        // Linear cost keeps the per-row time flat (fixed costs even shrink
        // it); a cost that grows with the square of the rows would make it 8x.
        figure("ui_qt property_editor: per-row time, 400 over 50 rows", many / few, "x", 1.5);
    }
    return 0;
}

#include "bench_ui_qt.moc"

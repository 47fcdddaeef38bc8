// The one-walk answer to "which widgets of this window are showing" agrees
// with Qt's own per-widget answer (visible to the window, visible region not
// empty, not web content) on windows where clipping and covering matter.
#include "ui_qt_fixture.h"
#include "ui_qt_internal.h"

#include <QDialog>
#include <QDockWidget>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <functional>
#include <memory>

namespace {

using Build = std::function<void(DrapixMainWindow&)>;

// Gives the widget to its parent, which then owns it, and fixes its rectangle in the parent's
// coordinates. It never calls show(): the rows build before the window is shown, so children that
// were not hidden explicitly appear along with it.
QWidget* placed(QWidget* widget, QWidget* parent, const QRect& geometry, const QString& name = {})
{
    // Reparenting moves a widget to (0, 0) of its new parent, so the geometry has to be set
    // afterwards.
    widget->setParent(parent);
    widget->setGeometry(geometry);
    widget->setObjectName(name);
    return widget;
}

// A plain widget that paints its whole rectangle, so Qt counts it as
// covering what lies under it.
QWidget* opaque(QWidget* parent, const QRect& geometry, const QString& name = {})
{
    QWidget* w = placed(new QWidget, parent, geometry, name);
    // Without this a plain child widget counts as see-through and covers nothing, as "second" does
    // in the nested panel row below.
    w->setAutoFillBackground(true);
    return w;
}

// The main window owns the central widget and its layout sizes it, so rows place their widgets
// inside it rather than on the window itself.
QWidget* central(DrapixMainWindow& window)
{
    auto* c = new QWidget;
    window.setCentralWidget(c);
    return c;
}

// What each widget's own test says, in the same order.
QList<QWidget*> oneByOne(QWidget* window)
{
    QList<QWidget*> shown;
    // findChildren descends through the whole tree, including dialogs parented to the window, but
    // does not return the window itself.
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (ui_qt::showing(w, window) && !ui_qt::inWebContent(w))
            shown.append(w);
    }
    return shown;
}

// Drops widgets without a name, such as those Qt creates internally. The expected lists therefore
// speak only of named widgets; unnamed ones are checked through the pointer comparison alone.
QStringList names(const QList<QWidget*>& widgets)
{
    QStringList out;
    for (QWidget* w : widgets) {
        if (!w->objectName().isEmpty())
            out.append(w->objectName());
    }
    return out;
}

}  // namespace

// Lets a std::function travel through the test table as a QVariant. The macro specialises a global
// template, so it must stay outside the namespace.
Q_DECLARE_METATYPE(Build)

class TestVisibility : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this after every data row, when the row's window has already left scope, so a
    // leaked window fails the row that leaked it.
    void cleanup() { QVERIFY(noWindowsLeft()); }

    void theWalkAgreesWithEachWidgetsOwnTest_data()
    {
        // Column names must match the QFETCH variables. The builder is only stored here; it runs
        // later, against a fresh window for each row.
        QTest::addColumn<Build>("build");
        QTest::addColumn<QStringList>("shown");    // named widgets that must be listed
        QTest::addColumn<QStringList>("missing");  // named widgets that must not be
        QTest::newRow("rows side by side are all shown") << Build([](DrapixMainWindow& w) {
            QWidget* c = central(w);
            // Four columns of ten: row39 lands at (300, 180), still well inside the 600 by 400
            // window.
            for (int i = 0; i < 40; ++i)
                placed(new QLabel("row"), c, QRect((i % 4) * 100, (i / 4) * 20, 90, 18), QString("row%1").arg(i));
        }) << QStringList{"row0", "row39"} << QStringList{};
        QTest::newRow("an opaque sibling painted later covers a label") << Build([](DrapixMainWindow& w) {
            QWidget* c = central(w);
            placed(new QLabel("under"), c, QRect(10, 10, 80, 20), "under");
            placed(new QLabel("beside"), c, QRect(200, 10, 80, 20), "beside");
            // Siblings paint in the order they were added, so this lies on top. It spans x 0 to
            // 119 and y 0 to 59, which holds all of "under", while "beside" starts at x 200.
            opaque(c, QRect(0, 0, 120, 60), "cover");
        }) << QStringList{"beside", "cover"} << QStringList{"under"};
        QTest::newRow("an opaque sibling painted earlier covers nothing") << Build([](DrapixMainWindow& w) {
            QWidget* c = central(w);
            opaque(c, QRect(0, 0, 120, 60), "below");
            placed(new QLabel("above"), c, QRect(10, 10, 80, 20), "above");
        }) << QStringList{"below", "above"} << QStringList{};
        QTest::newRow("a partly covered label is shown") << Build([](DrapixMainWindow& w) {
            QWidget* c = central(w);
            placed(new QLabel("half"), c, QRect(10, 10, 80, 20), "half");
            // Covers the label only up to x 49, leaving its columns 50 to 89 visible.
            opaque(c, QRect(0, 0, 50, 60));
        }) << QStringList{"half"} << QStringList{};
        QTest::newRow("an opaque panel covers the labels inside an earlier panel") << Build([](DrapixMainWindow& w) {
            QWidget* c = central(w);
            QWidget* first = placed(new QWidget, c, QRect(0, 0, 200, 100), "first");
            placed(new QLabel("deep"), first, QRect(10, 10, 50, 20), "deep");
            // Fills nothing itself; only its child "paint" covers. "deep" must be found hidden by
            // a widget from another branch of the tree.
            QWidget* second = placed(new QWidget, c, QRect(0, 0, 100, 100), "second");
            opaque(second, QRect(0, 0, 100, 100), "paint");
            // Added last, yet still beneath "second", because stacking follows the parents. It
            // shows because it starts at x 150, beyond the 100 pixels "paint" covers.
            placed(new QLabel("free"), first, QRect(150, 10, 40, 20), "free");
        }) << QStringList{"first", "free", "paint"} << QStringList{"deep"};
        QTest::newRow("an opaque child covering all of its parent hides the parent only")
            << Build([](DrapixMainWindow& w) {
                   QWidget* c = central(w);
                   QWidget* parent = placed(new QWidget, c, QRect(0, 0, 100, 40), "parent");
                   opaque(parent, QRect(0, 0, 100, 40), "child");
               })
            << QStringList{"child"} << QStringList{"parent"};
        QTest::newRow("rows scrolled out of a scroll area are clipped") << Build([](DrapixMainWindow& w) {
            auto* scroll = new QScrollArea;
            auto* rows = new QWidget;
            auto* layout = new QVBoxLayout(rows);
            for (int i = 0; i < 60; ++i) {
                auto* l = new QLabel(QString("line %1").arg(i));
                l->setObjectName(QString("line%1").arg(i));
                layout->addWidget(l);
            }
            // Set only once the layout is filled, since the scroll area takes the size of its
            // content from the size hint at this point.
            scroll->setWidget(rows);
            w.setCentralWidget(scroll);
        }) << QStringList{"line0"} << QStringList{"line59"};
        QTest::newRow("widgets outside their parent are clipped away") << Build([](DrapixMainWindow& w) {
            QWidget* c = central(w);
            QWidget* box = placed(new QWidget, c, QRect(10, 10, 100, 100), "box");
            placed(new QLabel("out"), box, QRect(150, 10, 40, 20), "out");
            placed(new QLabel("left"), box, QRect(-60, 10, 40, 20), "left");
            // Starts at 90 in a box of 100, so a 10 by 10 corner survives the clipping and the
            // label still counts as shown.
            placed(new QLabel("in"), box, QRect(90, 90, 40, 20), "in");
        }) << QStringList{"box", "in"} << QStringList{"out", "left"};
        QTest::newRow("the children of a hidden widget are not shown") << Build([](DrapixMainWindow& w) {
            QWidget* c = central(w);
            QWidget* hidden = placed(new QWidget, c, QRect(0, 0, 100, 100), "hidden");
            placed(new QLabel("inside"), hidden, QRect(10, 10, 40, 20), "inside");
            // An explicit hide outlasts the later show() of the window, and "inside" goes with its
            // parent without being hidden itself.
            hidden->hide();
        }) << QStringList{} << QStringList{"hidden", "inside"};
        QTest::newRow("a dock behind another tab is not shown") << Build([](DrapixMainWindow& w) {
            central(w);
            auto* front = new QDockWidget("Front");
            auto* back = new QDockWidget("Back");
            front->setWidget(new QLabel("front text"));
            front->widget()->setObjectName("frontText");
            back->setWidget(new QLabel("back text"));
            back->widget()->setObjectName("backText");
            w.addDockWidget(Qt::RightDockWidgetArea, back);
            // "back" has to be in the dock area already, as tabbing places "front" on top of it.
            w.tabifyDockWidget(back, front);
            front->raise();
        }) << QStringList{"frontText"} << QStringList{"backText"};
        QTest::newRow("a window of the main window's own answers for itself") << Build([](DrapixMainWindow& w) {
            QWidget* c = central(w);
            placed(new QLabel("main"), c, QRect(0, 0, 50, 20), "main");
            auto* shown = new QDialog(&w);
            placed(new QPushButton("Run"), shown, QRect(0, 0, 60, 30), "run");
            shown->show();
            // Never shown, so its button must be missing even though findChildren reaches it.
            auto* closed = new QDialog(&w);
            placed(new QPushButton("Never"), closed, QRect(0, 0, 60, 30), "never");
        }) << QStringList{"main", "run"} << QStringList{"never"};
        QTest::newRow("a widget with a graphics effect is tested by Qt") << Build([](DrapixMainWindow& w) {
            QWidget* c = central(w);
            QWidget* faded = placed(new QLabel("faded"), c, QRect(0, 0, 80, 20), "faded");
            faded->setGraphicsEffect(new QGraphicsOpacityEffect);
        }) << QStringList{"faded"} << QStringList{};
        QTest::newRow("the chat panel and what it holds are left out") << Build([](DrapixMainWindow& w) {
            QWidget* c = central(w);
            // An ordinary widget: nothing but its object name marks it as the chat panel.
            QWidget* dock = placed(new QWidget, c, QRect(0, 0, 200, 100), "sarnet_chat_prototype_dock");
            placed(new QLineEdit("chat"), dock, QRect(0, 0, 100, 20), "chatField");
            placed(new QLabel("host"), c, QRect(0, 120, 60, 20), "host");
        }) << QStringList{"host"} << QStringList{"sarnet_chat_prototype_dock", "chatField"};
        QTest::newRow("many overlapping opaque siblings") << Build([](DrapixMainWindow& w) {
            QWidget* c = central(w);
            placed(new QLabel("bottom"), c, QRect(5, 5, 20, 20), "bottom");
            // These reach from 100 to 178 on both axes and never touch "bottom"; only "lid" hides
            // it, after many unrelated covers.
            for (int i = 0; i < 50; ++i)
                opaque(c, QRect(100 + i, 100 + i, 30, 30));
            opaque(c, QRect(0, 0, 40, 40), "lid");
        }) << QStringList{"lid"} << QStringList{"bottom"};
    }

    void theWalkAgreesWithEachWidgetsOwnTest()
    {
        QFETCH(Build, build);
        QFETCH(QStringList, shown);
        QFETCH(QStringList, missing);
        DrapixMainWindow window;
        window.resize(600, 400);
        build(window);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Pending layouts first, so both answers see the same geometry.
        QCoreApplication::processEvents();

        const QList<QWidget*> walked = ui_qt::shownWidgets(&window);
        // Compares order as well as content, so a walk that finds the right widgets in another
        // sequence fails.
        QCOMPARE(walked, oneByOne(&window));
        const QStringList listed = names(walked);
        for (const QString& name : shown)
            QVERIFY2(listed.contains(name), qPrintable(name));
        for (const QString& name : missing)
            QVERIFY2(!listed.contains(name), qPrintable(name));
        // Dialogs a row opened are only hidden here; as children of the window they are deleted
        // with it on return.
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (top != &window)
                top->hide();
        }
    }
};

QTEST_MAIN(TestVisibility)
#include "tst_visibility.moc"

// The Property Editor: reading rows, values and the selection token, and the
// guarded writes with every refusal in its order.
#include "ui_qt_fixture.h"
#include "ui_qt_internal.h"
#include "sarnet_window.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDialog>
#include <QDockWidget>
#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSlider>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <cmath>

// The host's toggle buttons, known by class name.
class TextButton : public QPushButton
{
    Q_OBJECT
public:
    // Q_OBJECT gives the class a class name of its own at run time; without it the meta-object
    // would say QPushButton. The buttons must be checkable because the checked one is the row's
    // value. Nothing groups them, so a row can also have none checked.
    explicit TextButton(const QString& text) : QPushButton(text) { setCheckable(true); }
};

namespace {

// A main window with a Property Editor dock tabified with an Object Browser,
// and the host's toggle action for the editor.
struct Host {
    // Declared first and so destroyed last. The docks, their contents and the toggle all become
    // its children, and it deletes them; the other members are plain pointers into that tree.
    DrapixMainWindow window;
    QDockWidget* dock = new QDockWidget("Property Editor");
    QDockWidget* browser = new QDockWidget("Object Browser");
    QWidget* contents = new QWidget;
    QAction* toggle = new QAction("Property Editor", &window);

    Host()
    {
        dock->setObjectName("Property Editor");
        browser->setObjectName("Object Browser");
        contents->setObjectName("PropertyEditorContents");
        new QVBoxLayout(contents);
        dock->setWidget(contents);
        browser->setWidget(new QLabel("Front"));
        window.setCentralWidget(new QLabel("canvas"));
        window.addDockWidget(Qt::RightDockWidgetArea, dock);
        // Tabifying puts the browser in front of the editor, so the editor is raised again: a test
        // starts with readable contents and hides them itself if it needs to.
        window.tabifyDockWidget(dock, browser);
        dock->raise();
        toggle->setObjectName("Action Show Property Editor");
        toggle->setCheckable(true);
        // Checked before the signal is connected, so the toggle agrees with the dock without
        // firing. From then on unchecking it hides the dock, which is how the tests close the
        // editor.
        toggle->setChecked(true);
        QObject::connect(toggle, &QAction::toggled, dock, &QDockWidget::setVisible);
        window.resize(900, 600);
    }

    // The object name is the section's title as the answers report it. The widget joins the layout
    // of the contents, so sections are read in the order in which a test creates them.
    QWidget* section(const QString& name)
    {
        auto* s = new QWidget;
        s->setObjectName(name);
        new QVBoxLayout(s);
        contents->layout()->addWidget(s);
        return s;
    }

    // One row: its own container holding the label and the fields.
    QWidget* row(QWidget* section, const QString& label, QList<QWidget*> fields)
    {
        auto* container = new QWidget;
        auto* layout = new QHBoxLayout(container);
        auto* l = new QLabel(label);
        // This name is what makes a label a row's label: the plain "Help" label in the first test
        // lacks it and yields no row.
        l->setObjectName("PropertyLabel");
        layout->addWidget(l);
        for (QWidget* f : fields)
            layout->addWidget(f);
        section->layout()->addWidget(container);
        // Returned so that a caller can delete or show the whole row at once, label and fields
        // together.
        return container;
    }

    // Waits for the window to be on screen, because rows and fields count by their visibility; a
    // test that reads earlier could find none.
    bool show()
    {
        window.show();
        return QTest::qWaitForWindowExposed(&window);
    }
};

QDoubleSpinBox* number(double value, double minimum = 0, double maximum = 100)
{
    auto* box = new QDoubleSpinBox;
    box->setDecimals(2);
    // The range comes before the value because a new QDoubleSpinBox ends at 99.99: number(100, 50,
    // 150) would otherwise be cut to 99.99 and stay there.
    box->setRange(minimum, maximum);
    box->setValue(value);
    return box;
}

QSpinBox* integer(int value, int minimum = 0, int maximum = 10)
{
    auto* box = new QSpinBox;
    box->setRange(minimum, maximum);
    box->setValue(value);
    return box;
}

// Works on its own copy, so one base request can serve several data rows. The field is a
// QJsonValue and not a string so that a row can also pass the number 2 and expect a refusal.
QJsonObject withField(QJsonObject request, const QJsonValue& field)
{
    request["field"] = field;
    return request;
}

// Returns the field so that it can be wrapped in place inside a row's list. The type is lost on
// the way, which is why weft and warp below are plain widgets and are read through their "value"
// property.
QWidget* tip(QWidget* field, const QString& text)
{
    field->setToolTip(text);
    return field;
}

QCheckBox* check(bool on)
{
    auto* box = new QCheckBox;
    box->setChecked(on);
    return box;
}

// The scene the write tests share: a pattern, a line and a button section.
struct Scene : Host {
    QDoubleSpinBox* pressure = number(12.5);
    QSpinBox* layer = integer(3);
    QDoubleSpinBox* foldAngle = number(45, 0, 360);
    // The field itself takes up to 50, well above the 10 mm limit of the guarded write, so a
    // refusal of 10.5 can come only from that limit and not from the field's range.
    QDoubleSpinBox* threadLength = number(4, 0, 50);
    QDoubleSpinBox* locked = number(7);
    // 50 to 150 with the two values 100 and 98: the fields differ in value, so a write that lands
    // in the wrong one of the pair shows up.
    QWidget* weft = tip(number(100, 50, 150), "Weft");
    QWidget* warp = tip(number(98, 50, 150), "Warp");

    Scene()
    {
        QWidget* pattern = section("Pattern Properties");
        // The Line section has a "Name" too, which makes this label ambiguous unless the request
        // names a section.
        row(pattern, "Name", {new QLineEdit("Front")});
        row(pattern, "Pressure", {pressure});
        row(pattern, "Layer", {layer});
        row(pattern, "Shrinkage", {weft, warp});
        // A date edit is a spin box by its base class but holds no number, so it tests that the
        // field's type is looked at and not just its ancestry.
        row(pattern, "Cut Date", {new QDateEdit});
        // Read-only and disabled are separate states in Qt and each has its own row, so that both
        // are seen to block a write.
        locked->setReadOnly(true);
        row(pattern, "Locked", {locked});
        auto* disabled = number(8);
        disabled->setEnabled(false);
        row(pattern, "Frozen", {disabled});
        QWidget* line = section("Line Properties");
        row(line, "Name", {new QLineEdit("Dart_1")});
        row(line, "Fold Angle", {foldAngle});
        QWidget* button = section("Button Properties");
        row(button, "Thread Length", {threadLength});
    }
};

// The states of the screen at the moment of the write. Data rows store them as int because their
// column is declared so.
enum Front {
    Nothing,
    Dialog,
    Popup,
    EditorClosed,
    InputAfterRead
};

// Puts something in front of the editor, or takes it away. Returns the
// widget to close afterwards, if any.
std::unique_ptr<QWidget> arrange(Host& host, int front)
{
    // The caller has to keep the result alive until its request is answered: letting it go closes
    // the dialog or menu. It must also go before the host, whose window is its parent and would
    // otherwise delete it as well.
    std::unique_ptr<QWidget> opened;
    if (front == Dialog) {
        opened = std::make_unique<QDialog>(&host.window);
        opened->setWindowModality(Qt::ApplicationModal);
        opened->show();
    } else if (front == Popup) {
        auto* menu = new QMenu(&host.window);
        menu->addAction("Delete Pattern");
        opened.reset(menu);
        // popup() returns at once, while exec() would block in the menu's own event loop and the
        // request would not be sent.
        menu->popup(host.window.geometry().center());
        // The caller checks that the popup came up.
        [[maybe_unused]] bool up = QTest::qWaitFor([menu] { return QApplication::activePopupWidget() == menu; });
    } else if (front == EditorClosed) {
        // The toggle's signal hides the dock, the same path a user's click in the menu takes.
        host.toggle->setChecked(false);
    } else if (front == InputAfterRead) {
        // The click lands on the canvas and changes no row, so what it can alter is the record of
        // user input that the token covers.
        QTest::mouseClick(host.window.centralWidget(), Qt::LeftButton);
    }
    return opened;
}

// How a host reacts to the write of its Pressure field.
enum Reaction {
    Commits,                  // stores the value on editingFinished
    UpdatesDerivedRow,        // stores it and shows the Particle Distance derived from it
    RebuildsOnCommit,         // stores it, then builds the rows again (the derived one too)
    RebuildsOnEveryChange,    // builds the rows again from the model on valueChanged, before any commit
    SelectsNextPiece,         // stores it, then shows the next piece in new rows
    SelectsNextPieceInPlace,  // stores it, then loads the next piece into the same rows
    ClampsOnCommit,           // stores and shows at most 40
};

// A host whose editor shows one piece of a small model and commits edits to
// it, reacting as some hosts do. Each piece's Particle Distance follows from
// its Pressure.
struct ModelHost : Host {
    // Names and model share one index: piece 0 is Front, piece 1 is Back, and selected says which
    // of them the rows show.
    QStringList names{"Front", "Back"};
    QList<double> model;
    int selected = 0;
    Reaction reaction;
    QWidget* pattern = section("Pattern Properties");
    QWidget* simulation = section("Simulation Properties");
    // These pointers turn null when their widgets are deleted, so build() can delete whatever is
    // there: nothing the first time, the previous rows afterwards.
    QPointer<QWidget> nameRow, pressureRow, distanceRow;
    QPointer<QLineEdit> name;
    QPointer<QDoubleSpinBox> field, distance;

    // Front starts at a pressure of 10 and Back at the given one. build() needs the two sections,
    // which the member initialisers have made by the time the body runs.
    ModelHost(Reaction reaction, double nextPressure) : model{10, nextPressure}, reaction(reaction)
    {
        build();
    }

    // A pressure of 10 gives 15/2 = 7.5, the 42 the tests write gives 15.5, and the clamped 40
    // gives 15.
    static double derived(double pressure) { return 5 + pressure / 4; }

    // Replaces the three rows with new widgets filled from the model. A value typed but not yet
    // stored is lost by that, which is the whole point of the host that rebuilds on each change.
    void build()
    {
        delete nameRow;
        delete pressureRow;
        delete distanceRow;
        name = new QLineEdit(names[selected]);
        field = number(model[selected]);
        distance = number(derived(model[selected]));
        nameRow = row(pattern, "Name", {name});
        pressureRow = row(pattern, "Pressure", {field});
        distanceRow = row(simulation, "Particle Distance", {distance});
        for (QWidget* r : {nameRow, pressureRow, distanceRow})
            r->show();  // rows added to a shown editor are visible at once
        // The handlers keep the box of this build, while field moves on to the new box when the
        // rows are built again.
        QDoubleSpinBox* box = field;
        if (reaction == RebuildsOnEveryChange) {
            // The write of 42 raises valueChanged first. The rows are then replaced from the
            // model, which still says 10, and the edited box is deleted before its editingFinished
            // can store anything. The section is the context object, since it outlives the rows.
            QObject::connect(box, &QDoubleSpinBox::valueChanged, pattern, [this] { build(); });
            QObject::connect(box, &QAbstractSpinBox::editingFinished, pattern, [this, box] { store(box); });
            return;
        }
        QObject::connect(box, &QAbstractSpinBox::editingFinished, pattern, [this, box] {
            // Stored before any reaction: the rebuild reads the model, moving the selection would
            // send the value to the next piece, and the box itself is deleted by build().
            store(box);
            if (reaction == UpdatesDerivedRow) {
                distance->setValue(derived(model[selected]));
            } else if (reaction == RebuildsOnCommit) {
                build();
            } else if (reaction == SelectsNextPiece) {
                selected = 1;
                build();
            } else if (reaction == SelectsNextPieceInPlace) {
                // The widgets stay and just their contents change, so a caller that merely checks
                // whether its field still exists notices nothing. The setValue calls raise no
                // editingFinished, so Back is not stored a second time.
                selected = 1;
                name->setText(names[selected]);
                field->setValue(model[selected]);
                distance->setValue(derived(model[selected]));
            } else if (reaction == ClampsOnCommit) {
                // A written 42 becomes min(42, 40) = 40 in the model and on screen; a value under
                // 40 passes unchanged.
                model[selected] = std::min(model[selected], 40.0);
                field->setValue(model[selected]);
                distance->setValue(derived(model[selected]));
            }
        });
    }

    // The box is passed in because field may already point to another one. The value goes to the
    // piece selected at that moment.
    void store(QDoubleSpinBox* box) { model[selected] = box->value(); }
};

}  // namespace

class TestPropertyEditor : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;

private slots:
    // Runs after each data row as well, so neither a window nor a recorded cancellation carries
    // over to the next one.
    void cleanup()
    {
        QVERIFY(noWindowsLeft());
        forgetCancellations();
    }

    void rowsAndTheirValues()
    {
        Host host;
        QWidget* pattern = host.section("Pattern Properties");
        host.row(pattern, "Name", {new QLineEdit("Front")});
        host.row(pattern, "Pressure", {number(12.5)});
        // The spin box's own line edit would make a second, text value.
        host.row(pattern, "Layer", {integer(3)});
        host.row(pattern, "Symmetric", {check(true)});
        host.row(pattern, "Mirrored", {check(false)});
        auto* fabric = new QComboBox;
        fabric->addItems({"Cotton", "Denim"});
        fabric->setCurrentIndex(1);
        host.row(pattern, "Fabric", {fabric});
        // Fields named by their tool tips; without names, by their places.
        host.row(pattern, "Shrinkage", {tip(number(100, 50, 150), "Weft"), tip(number(98, 50, 150), "&Warp")});
        // Equal values give the row a value of its own, 5, next to its fields; Shrinkage with 100
        // and 98 has none. Without tool tips the fields are called "1" and "2".
        host.row(pattern, "Same Twice", {number(5), number(5)});
        // A slider starts with the range 0 to 99, which the answer reports; it is read like an
        // integer field but marked as not writable.
        auto* slider = new QSlider(Qt::Horizontal);
        slider->setValue(4);
        host.row(pattern, "Opacity", {slider});
        auto* hiddenField = new QLineEdit("secret");
        host.row(pattern, "Hidden Field", {number(6), hiddenField});
        // Hidden explicitly, so it stays hidden when the window is shown. The row then has one
        // visible field and is reported as a plain number, not as a row of several fields.
        hiddenField->hide();
        QWidget* simulation = host.section("Simulation Properties");
        auto* out = new TextButton("&Out");
        out->setChecked(true);
        host.row(simulation, "Fold Direction", {new TextButton("In"), out, new TextButton("Flat")});
        // Neither button is checked, so the row lists its choices and carries no value.
        host.row(simulation, "Undecided", {new TextButton("Up"), new TextButton("Down")});
        host.row(host.contents, "Loose", {new QLineEdit("x")});  // a row outside any section
        host.row(simulation, "   ", {number(1)});                // blank labels make no row
        host.row(simulation, "Hidden Row", {number(1)})->findChild<QLabel*>()->hide();
        host.contents->layout()->addWidget(new QLabel("Help"));  // not a row label
        QVERIFY(host.show());

        const QJsonObject result = call({{"op", "property_editor"}});
        // Adds label, section and value to a copy of the description of the kind. An undefined
        // value leaves the key out altogether, which is not the same as null when the objects are
        // compared.
        auto item = [](const char* label, const char* section, QJsonValue value, QJsonObject kind) {
            kind["label"] = label;
            kind["section"] = section;
            if (!value.isUndefined())
                kind["value"] = value;
            return kind;
        };
        auto range = [](const char* kind, double minimum, double maximum, int decimals, bool writable = true) {
            return QJsonObject{{"kind", kind}, {"minimum", minimum}, {"maximum", maximum}, {"decimals", decimals}, {"writable", writable}};
        };
        // A field is expected under its tool tip in lower case and without the mnemonic: "&Warp"
        // becomes "warp".
        auto field = [](const char* name, double value, QJsonObject range) {
            range["field"] = name;
            range["value"] = value;
            return range;
        };
        auto multi = [](QJsonArray fields) { return QJsonObject{{"kind", "multi"}, {"writable", true}, {"fields", fields}}; };
        const QJsonObject text{{"kind", "text"}, {"writable", false}};
        const QJsonObject toggle{{"kind", "bool"}, {"writable", false}};
        const QJsonValue none = QJsonValue::Undefined;
        const QJsonObject percent = range("number", 50, 150, 2);
        // Arrays compare in order and objects by all their keys, so the list fixes the order of
        // the rows and also fails on an extra key. The blank label, the hidden label and the plain
        // "Help" label are absent, and the row outside a section has no "section" key.
        const QJsonArray expected{
            item("Name", "Pattern Properties", "Front", text),
            item("Pressure", "Pattern Properties", 12.5, range("number", 0, 100, 2)),
            item("Layer", "Pattern Properties", 3, range("integer", 0, 10, 0)),
            item("Symmetric", "Pattern Properties", 1, toggle),
            item("Mirrored", "Pattern Properties", 0, toggle),
            item("Fabric", "Pattern Properties", "Denim", {{"kind", "choice"}, {"choices", QJsonArray{"Cotton", "Denim"}}, {"writable", false}}),
            item("Shrinkage", "Pattern Properties", none, multi({field("weft", 100, percent), field("warp", 98, percent)})),
            item("Same Twice", "Pattern Properties", 5, multi({field("1", 5, range("number", 0, 100, 2)), field("2", 5, range("number", 0, 100, 2))})),
            item("Opacity", "Pattern Properties", 4, range("integer", 0, 99, 0, false)),
            item("Hidden Field", "Pattern Properties", 6, range("number", 0, 100, 2)),
            item("Fold Direction", "Simulation Properties", "Out", {{"kind", "buttons"}, {"choices", QJsonArray{"In", "Out", "Flat"}}, {"writable", false}}),
            item("Undecided", "Simulation Properties", none, {{"kind", "buttons"}, {"choices", QJsonArray{"Up", "Down"}}, {"writable", false}}),
            QJsonObject{{"label", "Loose"}, {"value", "x"}, {"kind", "text"}, {"writable", false}},
        };
        QCOMPARE(result.value("rows").toArray(), expected);
        QCOMPARE(result.value("status").toString(), QString("visible"));
        QCOMPARE(result.value("window_id").toInteger(), sarnet_window::id(&host.window));
        // The checked toggle buttons of the whole editor, without the mnemonic: "&Out" is the one
        // button switched on.
        QCOMPARE(result.value("chosen").toArray(), QJsonArray{"Out"});
        QVERIFY(QRegularExpression("^[0-9a-f]{24}$").match(result.value("selection_token").toString()).hasMatch());
        // "opened" is reported when the call itself brought the editor up; here it was in front
        // already.
        QVERIFY(!result.contains("opened"));
    }

    void boundsAreFractionsOfTheMainWindow()
    {
        Host host;
        host.row(host.section("Pattern Properties"), "Pressure", {number(1)});
        QVERIFY(host.show());
        const QJsonArray bounds = call({{"op", "property_editor"}}).value("bounds").toArray();
        QCOMPARE(bounds.size(), 4);
        // The frame includes the title bar and borders, so fractions of it fit a picture of the
        // whole window and not of its client area.
        const QRect frame = host.window.frameGeometry();
        const QPoint at = host.contents->mapToGlobal(QPoint(0, 0)) - frame.topLeft();
        // The order is left, top, right, bottom. With a frame 900 wide and contents that begin at
        // 600, the first fraction is 600 / 900, about 0.67.
        QCOMPARE(bounds[0].toDouble(), double(at.x()) / frame.width());
        QCOMPARE(bounds[3].toDouble(), double(at.y() + host.contents->height()) / frame.height());
        for (const QJsonValue& v : bounds)
            QVERIFY(v.toDouble() >= 0 && v.toDouble() <= 1);
        QVERIFY(bounds[0].toDouble() < bounds[2].toDouble() && bounds[1].toDouble() < bounds[3].toDouble());
    }

    void theEditorIsOpenedWhenAllowed_data()
    {
        QTest::addColumn<bool>("toggleOn");
        QTest::addColumn<bool>("toggleEnabled");
        QTest::addColumn<QJsonValue>("open");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("opened");
        QTest::newRow("a switched-off editor is opened by its menu toggle")
            << false << true << QJsonValue(true) << "visible"
            << "menu";
        QTest::newRow("an editor behind another dock tab is raised") << true << true << QJsonValue(true) << "visible"
                                                                     << "tab";
        QTest::newRow("open false leaves a closed editor closed")
            << false << true << QJsonValue(false) << "property_editor_unavailable"
            << "";
        QTest::newRow("a disabled toggle is not triggered")
            << false << false << QJsonValue(true) << "property_editor_unavailable"
            << "";
        QTest::newRow("a null open is left out, so the editor is opened")
            << false << true << QJsonValue(QJsonValue::Null) << "visible"
            << "menu";
    }

    void theEditorIsOpenedWhenAllowed()
    {
        QFETCH(bool, toggleOn);
        QFETCH(bool, toggleEnabled);
        QFETCH(QJsonValue, open);
        QFETCH(QString, status);
        QFETCH(QString, opened);
        Host host;
        host.row(host.section("Pattern Properties"), "Pressure", {number(1)});
        QVERIFY(host.show());
        // The two ways an editor can be out of sight: behind the other tab with the toggle still
        // on, or hidden because the toggle is off. They need different cures, which "opened" tells
        // apart.
        if (toggleOn) {
            // A dock behind another tab stays "visible" but shows nothing.
            host.browser->raise();
            // The switch of tabs takes effect through the event loop; a call made too early would
            // find the editor still in front and report nothing opened.
            QTRY_VERIFY(host.contents->visibleRegion().isEmpty());
        } else {
            host.toggle->setChecked(false);
        }
        host.toggle->setEnabled(toggleEnabled);
        // triggered is raised by activating the action and not by setChecked, so the spy counts
        // what the call did and not the preparation above.
        QSignalSpy triggered(host.toggle, &QAction::triggered);

        const QJsonObject result = call({{"op", "property_editor"}, {"open", open}});
        QCOMPARE(result.value("status").toString(), status);
        QCOMPARE(result.value("opened").toString(), opened);
        // Raising the tab must not touch the toggle: it is on, and triggering it would hide the
        // editor.
        QCOMPARE(triggered.size(), opened == "menu" ? 1 : 0);
        QCOMPARE(result.value("window_id").toInteger(), sarnet_window::id(&host.window));
        // Unable to show the editor, or not allowed to: the status says so, alone.
        if (status == "property_editor_unavailable")
            QCOMPARE(result.keys(), (QStringList{"status", "window_id"}));
    }

    void onlyABooleanOpenIsAccepted_data()
    {
        QTest::addColumn<QJsonValue>("open");
        QTest::newRow("zero") << QJsonValue(0);
        QTest::newRow("the text no") << QJsonValue("no");
        QTest::newRow("one") << QJsonValue(1);
    }

    void onlyABooleanOpenIsAccepted()
    {
        QFETCH(QJsonValue, open);
        Host host;
        host.row(host.section("Pattern Properties"), "Pressure", {number(1)});
        QVERIFY(host.show());
        host.toggle->setChecked(false);
        QSignalSpy triggered(host.toggle, &QAction::triggered);
        // The answer is the error alone. Values such as 0 and "no" are not converted, because a
        // guess in the wrong direction would open an editor the caller wanted left closed.
        QCOMPARE(call({{"op", "property_editor"}, {"open", open}}),
                 QJsonObject({{"error", "Supply \"open\" as true or false."}}));
        QCOMPARE(triggered.size(), 0);
        QVERIFY(!host.toggle->isChecked());
    }

    void aToggleDeletedByItsOwnSlotIsNotTouchedAgain()
    {
        Host host;
        host.row(host.section("Pattern Properties"), "Pressure", {number(1)});
        QVERIFY(host.show());
        host.toggle->setChecked(false);
        // The dock has to be out of sight first, or the call would have no reason to trigger the
        // toggle.
        QTRY_VERIFY(!host.dock->isVisible());
        // A host that rebuilds its menus when the toggle fires.
        QObject::disconnect(host.toggle, nullptr, host.dock, nullptr);
        // The action is deleted while its own signal is being delivered, so the call may not read
        // the action again after triggering it. The pointer is cleared for the check at the end.
        QObject::connect(host.toggle, &QAction::triggered, host.toggle, [&host] {
            delete host.toggle;
            host.toggle = nullptr;
        });
        QCOMPARE(call({{"op", "property_editor"}}),
                 QJsonObject({{"window_id", sarnet_window::id(&host.window)},
                              {"status", "property_editor_unavailable"}}));
        // Proves that the slot ran; without it the test would also pass if the toggle had not been
        // triggered at all.
        QVERIFY(!host.toggle);
    }

    void aDialogInFrontIsReportedAndNothingOpens()
    {
        Host host;
        QVERIFY(host.show());
        host.toggle->setChecked(false);
        QDialog dialog(&host.window);
        dialog.setWindowTitle("Preferences");
        dialog.setWindowModality(Qt::ApplicationModal);
        dialog.show();
        // The dialog's identity and the status, nothing else: no rows to mistake for an empty read.
        QCOMPARE(call({{"op", "property_editor"}}),
                 QJsonObject({{"window_id", sarnet_window::id(&dialog)}, {"status", "modal_open"}}));
        // The editor could have been opened behind the dialog; the toggle shows that it was not
        // tried.
        QVERIFY(!host.toggle->isChecked());
        dialog.hide();
    }

    void anEditorWithoutLabelsHasNoToken()
    {
        Host host;
        QVERIFY(host.show());
        const QJsonObject result = call({{"op", "property_editor"}});
        // The editor is on screen but has nothing to select, so the bounds are still given while
        // the token, which a write would need, is left out.
        QCOMPARE(result.value("status").toString(), QString("no_readable_rows"));
        QCOMPARE(result.value("rows").toArray(), QJsonArray());
        QVERIFY(result.contains("bounds"));
        QVERIFY(!result.contains("selection_token"));
    }

    void theTokenChangesWithInputAndRows_data()
    {
        // The number picks a case of the switch in the test; 0 has no case and so changes nothing
        // between the two reads.
        QTest::addColumn<int>("change");
        QTest::addColumn<bool>("changes");
        QTest::newRow("a second read with nothing between keeps the token") << 0 << false;
        QTest::newRow("a mouse press anywhere changes it") << 1 << true;
        QTest::newRow("a key press changes it") << 2 << true;
        QTest::newRow("rows rebuilt with the same texts change it") << 3 << true;
        QTest::newRow("a changed value changes it") << 4 << true;
        QTest::newRow("a renamed label changes it") << 5 << true;
        QTest::newRow("one field of a row of two changed changes it") << 6 << true;
    }

    void theTokenChangesWithInputAndRows()
    {
        QFETCH(int, change);
        QFETCH(bool, changes);
        Host host;
        QWidget* pattern = host.section("Pattern Properties");
        QDoubleSpinBox* pressure = number(12.5);
        QWidget* row = host.row(pattern, "Pressure", {pressure});
        QDoubleSpinBox* warp = number(98, 50, 150);
        host.row(pattern, "Shrinkage", {number(100, 50, 150), warp});
        QVERIFY(host.show());
        // Reading the editor is itself no input: row 0 relies on the first read leaving the token
        // as it is.
        const QString before = call({{"op", "property_editor"}}).value("selection_token").toString();
        switch (change) {
        // The canvas is clicked, not the editor, so no row changes and the new token must come
        // from the input alone.
        case 1: QTest::mouseClick(host.window.centralWidget(), Qt::LeftButton); break;
        case 2: QTest::keyClick(host.window.centralWidget(), Qt::Key_A); break;
        case 3: {
            // Built before the old row goes, so no allocation can reuse its address.
            QWidget* rebuilt = host.row(pattern, "Pressure", {number(12.5)});
            delete row;
            // A widget added to a shown layout is shown on the next turn.
            QTRY_VERIFY(rebuilt->isVisible());
            break;
        }
        case 4: pressure->setValue(13); break;
        // The new text differs by a trailing space, so the token has to cover the label as it is
        // written and not a trimmed form.
        case 5: row->findChild<QLabel*>()->setText("Pressure "); break;
        case 6: warp->setValue(97); break;
        }
        const QString after = call({{"op", "property_editor"}}).value("selection_token").toString();
        // A token that went missing would also differ from the first one; the length rules that
        // out.
        QCOMPARE(after.size(), 24);
        QCOMPARE(after != before, changes);
    }

    void aCaptureIsAddedOnlyWhenTheEditorWasRead()
    {
        Host host;
        host.row(host.section("Pattern Properties"), "Pressure", {number(1)});
        QVERIFY(host.show());
        const QString path = dir.filePath("editor.png");
        QCOMPARE(call({{"op", "property_editor"}, {"screenshot", path}}).value("screenshot").toString(), path);
        // The picture covers the frame in device pixels: a frame 900 wide at a ratio of 2 gives
        // 1800.
        QCOMPARE(QImage(path).width(), qRound(host.window.frameGeometry().width() * host.window.devicePixelRatioF()));
        host.toggle->setChecked(false);
        const QString none = dir.filePath("none.png");
        // With "open" false the editor stays closed, so there was no read to illustrate; the path
        // must be neither reported nor written.
        const QJsonObject closed = call({{"op", "property_editor"}, {"open", false}, {"screenshot", none}});
        QVERIFY(!closed.contains("screenshot"));
        QVERIFY(!QFile::exists(none));
    }

    void setPropertyRefusesInOrder_data()
    {
        QTest::addColumn<int>("front");
        QTest::addColumn<QJsonObject>("request");
        QTest::addColumn<QString>("expected");
        // The value is a QJsonValue so that a row can pass text, null or a boolean. A section goes
        // into the request only where the row names one.
        auto set = [](const char* label, QJsonValue value, const char* section = "") {
            QJsonObject r{{"op", "set_property"}, {"label", label}, {"value", value}};
            if (*section)
                r["section"] = section;
            return r;
        };
        // The same request through the guarded write whose refusals explain.
        auto explained = [](QJsonObject r) {
            // set_number runs the same checks, but its messages add the rows, fields or sections
            // to choose from. It also needs a token, which the test fills in because it exists
            // only once the scene is shown.
            r["op"] = "set_number";
            return r;
        };
        const QString outside = "Value is outside the range Drapix accepts for ";
        // The label "Nope" would be refused as well. The message shows which check speaks first:
        // what is on the screen comes before what is in the request.
        QTest::newRow("a dialog in front is resolved first")
            << int(Dialog) << set("Nope", 1) << "Resolve the Drapix dialog before editing properties.";
        QTest::newRow("a closed editor is not visible")
            << int(EditorClosed) << set("Nope", 1) << "Drapix's Property Editor is not visible.";
        // Labels come in layout order and each once, so "Name" is listed one time although two
        // sections have it.
        const QString rows = "; rows are: Name, Pressure, Layer, Shrinkage, Cut Date, Locked, Frozen, Fold Angle, Thread Length.";
        QTest::newRow("an unknown label is no target")
            << int(Nothing) << set("Nope", 1) << "Select one target; Property Editor row is not unique: Nope";
        QTest::newRow("explained, an unknown label lists the rows")
            << int(Nothing) << explained(set("Nope", 1)) << "Select one target; Property Editor has no row \"Nope\"" + rows;
        QTest::newRow("a label in two sections is no target")
            << int(Nothing) << set("Name", 1) << "Select one target; Property Editor row is not unique: Name";
        QTest::newRow("explained, a label in two sections names both")
            << int(Nothing) << explained(set("Name", 1))
            << "Select one target; Property Editor row is not unique: Name (in Pattern Properties, Line "
               "Properties); name its \"section\".";
        QTest::newRow("labels are compared case-sensitively")
            << int(Nothing) << set("pressure", 1) << "Select one target; Property Editor row is not unique: pressure";
        QTest::newRow("explained, a label in another case names the row meant")
            << int(Nothing) << explained(set("pressure", 1))
            << "Select one target; Property Editor has no row \"pressure\" (did you mean \"Pressure\"?)" + rows;
        QTest::newRow("explained, a slip of the keyboard names the row meant")
            << int(Nothing) << explained(set("Presure", 1))
            << "Select one target; Property Editor has no row \"Presure\" (did you mean \"Pressure\"?)" + rows;
        // "Line" is part of "Line Properties", so the search covers that section and the list
        // shrinks to its two rows. Pressure exists elsewhere, which must not count.
        QTest::newRow("explained, a section without the label lists the section's rows")
            << int(Nothing) << explained(set("Pressure", 1, "Line"))
            << "Select one target; Property Editor has no row \"Pressure\" in a section containing \"Line\"; "
               "rows are: Name, Fold Angle.";
        // The section resolves the ambiguity of Name, and the request gets one check further: the
        // row is found, but its field is a text.
        QTest::newRow("a section narrows the label to a text row without a number field")
            << int(Nothing) << set("Name", 1, "Line")
            << "No editable number field for Name. Inspect the control before choosing an action.";
        QTest::newRow("a row of two number fields is no field")
            << int(Nothing) << set("Shrinkage", 100) << "Property Editor field is not unique: Shrinkage";
        QTest::newRow("explained, a row of two number fields needs one named")
            << int(Nothing) << explained(set("Shrinkage", 100))
            << "Property Editor field is not unique: Shrinkage; its fields are weft, warp: name one as \"field\".";
        QTest::newRow("a field the row does not have")
            << int(Nothing) << withField(set("Shrinkage", 100), "bias")
            << "Shrinkage has no field \"bias\"; its fields are: weft, warp.";
        QTest::newRow("a field that is not a name")
            << int(Nothing) << withField(set("Shrinkage", 100), 2)
            << "Supply \"field\" as the name of one of the row's fields.";
        // 150.5 is above warp's maximum of 150. The message carries the row's label and the
        // field's name, since the label alone would not say which of the two was meant.
        QTest::newRow("a named field keeps its own range")
            << int(Nothing) << withField(set("Shrinkage", 150.5), "warp") << outside + "Shrinkage warp";
        QTest::newRow("a value that is text is the caller's mistake")
            << int(Nothing) << set("Pressure", "42") << "Supply a finite numeric value.";
        QTest::newRow("a null value is the caller's mistake")
            << int(Nothing) << set("Pressure", QJsonValue::Null) << "Supply a finite numeric value.";
        QTest::newRow("a boolean value is the caller's mistake")
            << int(Nothing) << set("Pressure", true) << "Supply a finite numeric value.";
        QTest::newRow("a date field is no number field")
            << int(Nothing) << set("Cut Date", 1) << "Unsupported number field: Cut Date";
        // At two decimals -0.001 would round to 0 and 100.001 to 100, both allowed. The refusals
        // show that the value is compared as it was sent, before the field rounds it.
        QTest::newRow("just below the minimum") << int(Nothing) << set("Pressure", -0.001) << outside + "Pressure";
        QTest::newRow("just above the maximum") << int(Nothing) << set("Pressure", 100.001) << outside + "Pressure";
        QTest::newRow("a fraction for an integer field is outside its range")
            << int(Nothing) << set("Layer", 2.7) << outside + "Layer";
        QTest::newRow("explained, a fraction for an integer field is not a whole number")
            << int(Nothing) << explained(set("Layer", 2.7)) << "Layer takes whole numbers; 2.7 is not one.";
        // 12.5 fails twice, as a fraction and as more than 10.
        QTest::newRow("a fraction outside an integer field's range is outside it")
            << int(Nothing) << set("Layer", 12.5) << outside + "Layer";
        // 200 is too large for a field that cannot be edited anyway; the range is named first. The
        // next row sends 5, which is in range, to reach the read-only check.
        QTest::newRow("out of range is checked before read-only")
            << int(Nothing) << set("Locked", 200) << outside + "Locked";
        QTest::newRow("a read-only field")
            << int(Nothing) << set("Locked", 5) << "Drapix does not allow editing Locked for this selection.";
        QTest::newRow("a disabled field")
            << int(Nothing) << set("Frozen", 5) << "Drapix does not allow editing Frozen for this selection.";
    }

    void setPropertyRefusesInOrder()
    {
        QFETCH(int, front);
        QFETCH(QJsonObject, request);
        QFETCH(QString, expected);
        Scene scene;
        QVERIFY(scene.show());
        QSignalSpy commits(scene.pressure, &QAbstractSpinBox::editingFinished);
        // Read before arrange() changes the screen, while the editor can still be read and gives a
        // token.
        if (request.value("op") == "set_number")
            request["selection_token"] = call({{"op", "property_editor"}}).value("selection_token");
        // Kept in a variable so that the dialog or menu stays open through the request. It is
        // declared after the scene and so destroyed before it.
        auto opened = arrange(scene, front);
        QVERIFY(front != Popup || QApplication::activePopupWidget());
        // The whole answer is compared, so a refusal may carry nothing beside its message.
        QCOMPARE(call(request), QJsonObject({{"error", expected}}));
        QCOMPARE(scene.pressure->value(), 12.5);
        QCOMPARE(scene.layer->value(), 3);
        QCOMPARE(scene.warp->property("value").toDouble(), 98.0);
        // An unchanged value does not prove that nothing was done: a host acts on editingFinished,
        // so that signal must not have been raised either.
        QCOMPARE(commits.size(), 0);
    }

    void aNonFiniteValueIsOutsideTheRange()
    {
        Scene scene;
        QVERIFY(scene.show());
        // JSON text cannot carry infinity; the request object can.
        try {
            // Calls the operation directly, which means that the refusal arrives as an exception
            // and not as an "error" in an answer.
            ui_qt::setProperty({{"label", "Pressure"}, {"value", qInf()}});
            QFAIL("an infinite value was accepted");
        } catch (const ui_qt::Refusal& r) {
            QCOMPARE(QString::fromUtf8(r.what()), QString("Value is outside the range Drapix accepts for Pressure"));
        }
    }

    void setPropertyWrites_data()
    {
        QTest::addColumn<QJsonObject>("request");
        QTest::addColumn<QJsonObject>("expected");
        auto set = [](const char* label, double value, const char* section = "") {
            return QJsonObject{{"op", "set_property"}, {"label", label}, {"value", value}, {"section", section}};
        };
        // "before" is the value the field held when the request came, "value" the one read back
        // afterwards. The limits are the field's own, so a caller learns them with any answer.
        auto answer = [](const char* label, double before, double min, double max, double value) {
            return QJsonObject{{"label", label}, {"before", before}, {"minimum", min}, {"maximum", max}, {"value", value}};
        };
        // Without a value nothing is written, so before and value are both 12.5.
        QTest::newRow("without a value the field is only read")
            << QJsonObject{{"op", "set_property"}, {"label", "Pressure"}} << answer("Pressure", 12.5, 0, 100, 12.5);
        QTest::newRow("the minimum itself is accepted") << set("Pressure", 0) << answer("Pressure", 12.5, 0, 100, 0);
        QTest::newRow("the maximum itself is accepted") << set("Pressure", 100) << answer("Pressure", 12.5, 0, 100, 100);
        // 20.004 is in range, and the field keeps two decimals, so it holds and reports 20.
        QTest::newRow("the value read back is the field's, rounded to its decimals")
            << set("Pressure", 20.004) << answer("Pressure", 12.5, 0, 100, 20);
        QTest::newRow("a whole number for an integer field") << set("Layer", 7.0) << answer("Layer", 3, 0, 10, 7);
        // Here "Line" is enough to select "Line Properties"; the guarded write of a thread length
        // asks for the full name instead.
        QTest::newRow("part of the section name selects the row")
            << set("Fold Angle", 90, "Line") << answer("Fold Angle", 45, 0, 360, 90);
        QJsonObject warp = answer("Shrinkage", 98, 50, 150, 97);
        warp["field"] = "warp";
        QTest::newRow("one field of a row of two, named by its tool tip")
            << withField(set("Shrinkage", 97), "warp") << warp;
        QJsonObject weft = answer("Shrinkage", 100, 50, 150, 100);
        weft["field"] = "weft";
        // "WEFT" finds the field "weft", unlike row labels, which have to match in case. The
        // answer uses the field's own spelling.
        QTest::newRow("a field named in another case, only read")
            << withField(QJsonObject{{"op", "set_property"}, {"label", "Shrinkage"}}, "WEFT") << weft;
    }

    void setPropertyWrites()
    {
        QFETCH(QJsonObject, request);
        QFETCH(QJsonObject, expected);
        Scene scene;
        QVERIFY(scene.show());
        const QString label = request.value("label").toString();
        const QString named = request.value("field").toString().toLower();
        // Finds the widget that the request should reach. Both kinds of spin box share
        // QAbstractSpinBox, which has no value() of its own, so the checks below read the "value"
        // property, an int in one and a double in the other.
        QAbstractSpinBox* field = label == "Layer"        ? static_cast<QAbstractSpinBox*>(scene.layer)
                                  : label == "Fold Angle" ? scene.foldAngle
                                  : named == "warp"       ? static_cast<QAbstractSpinBox*>(scene.warp)
                                  : named == "weft"       ? static_cast<QAbstractSpinBox*>(scene.weft)
                                                          : scene.pressure;
        // The other fields of the scene keep their values.
        const QList<QAbstractSpinBox*> others = [&] {
            QList<QAbstractSpinBox*> all{scene.pressure, scene.layer, scene.foldAngle,
                                         static_cast<QAbstractSpinBox*>(scene.weft), static_cast<QAbstractSpinBox*>(scene.warp)};
            all.removeAll(field);
            return all;
        }();
        QList<double> othersBefore;
        for (QAbstractSpinBox* other : others)
            othersBefore.append(other->property("value").toDouble());
        // The host commits on editingFinished; it must have run when the call returns.
        double committed = qQNaN();
        QObject::connect(field, &QAbstractSpinBox::editingFinished, field,
                         [&] { committed = field->property("value").toDouble(); });
        QCOMPARE(call(request), expected);
        if (request.contains("value"))
            QCOMPARE(committed, expected.value("value").toDouble());
        else
            QVERIFY(std::isnan(committed));
        // The field itself has to agree with the answer, also in the rows that only read.
        QCOMPARE(field->property("value").toDouble(), expected.value("value").toDouble());
        for (int i = 0; i < others.size(); ++i)
            QCOMPARE(others[i]->property("value").toDouble(), othersBefore[i]);
    }

    void aRowRebuiltOnCommitIsReadBackFromItsNewField()
    {
        Scene scene;
        QVERIFY(scene.show());
        // Taken before the write: inside the handler the label, the field and their container are
        // about to be deleted together.
        QWidget* oldRow = scene.pressure->parentWidget();
        QWidget* pattern = oldRow->parentWidget();
        QDoubleSpinBox* rebuilt = nullptr;
        // A host that applies the value and rebuilds the row at once.
        QObject::connect(scene.pressure, &QAbstractSpinBox::editingFinished, pattern, [&] {
            // Read first, because deleting the row deletes the field the value comes from.
            const double applied = scene.pressure->value();
            delete oldRow;
            rebuilt = number(applied);
            // Shown at once, since a widget added to a visible layout would otherwise appear on a
            // later turn of the event loop, after the call has looked for the row.
            scene.row(pattern, "Pressure", {rebuilt})->show();
        });
        // The answer has no "unconfirmed": a new widget with the same label and the written value
        // counts as the same field.
        QCOMPARE(call({{"op", "set_property"}, {"label", "Pressure"}, {"value", 20}}),
                 QJsonObject({{"label", "Pressure"}, {"before", 12.5}, {"minimum", 0}, {"maximum", 100}, {"value", 20}}));
        QVERIFY(rebuilt);
        QCOMPARE(rebuilt->value(), 20.0);
    }

    void aCommittedWriteIsAnsweredWithWhatWasReadBack_data()
    {
        QTest::addColumn<int>("reaction");
        QTest::addColumn<double>("nextPressure");
        QTest::addColumn<double>("value");         // read back
        QTest::addColumn<QString>("unconfirmed");  // empty when the write is confirmed
        QTest::addColumn<QList<double>>("model");  // after the write of 42 to Front
        const QString unconfirmed = "The write to Pressure could not be confirmed: ";
        const QString again = " Read the Property Editor again.";
        const QString another = unconfirmed + "the Property Editor showed another selection afterwards." + again;
        QTest::newRow("a host that commits") << int(Commits) << 70.0 << 42.0 << "" << QList<double>{42, 70};
        QTest::newRow("a host that also updates a row derived from the value")
            << int(UpdatesDerivedRow) << 70.0 << 42.0 << "" << QList<double>{42, 70};
        // The derived row goes from 7.5 to 15.5 and all the widgets are new, yet the write counts
        // as confirmed: neither may be taken for another selection.
        QTest::newRow("a host that rebuilds the rows, the derived one changed, on commit")
            << int(RebuildsOnCommit) << 70.0 << 42.0 << "" << QList<double>{42, 70};
        // The field was built again from the model before the commit, so it shows the old 10 and
        // the model keeps it.
        QTest::newRow("a host that rebuilds the row on every change never commits")
            << int(RebuildsOnEveryChange) << 70.0 << 10.0
            << unconfirmed + "Drapix showed 10 afterwards, not 42." + again << QList<double>{10, 70};
        // Front did get its 42, but the field now shows Back's 70. The answer reports the 70 with
        // a doubt, as it cannot speak for a piece it no longer sees.
        QTest::newRow("a host that commits and then selects the next piece")
            << int(SelectsNextPiece) << 70.0 << 70.0 << another << QList<double>{42, 70};
        // Back holds 42 as well, so comparing the values would confirm the write. Only the Name
        // row, now "Back", tells that the selection has moved.
        QTest::newRow("the next piece showing the same value is still another piece")
            << int(SelectsNextPieceInPlace) << 42.0 << 42.0 << another << QList<double>{42, 42};
        QTest::newRow("a host that clamps the value on commit")
            << int(ClampsOnCommit) << 70.0 << 40.0 << unconfirmed + "Drapix showed 40 afterwards, not 42." + again
            << QList<double>{40, 70};
    }

    // Once committed, a write is never refused: a caller would retry or undo
    // a write the host may have kept.
    void aCommittedWriteIsAnsweredWithWhatWasReadBack()
    {
        QFETCH(int, reaction);
        QFETCH(double, nextPressure);
        QFETCH(double, value);
        QFETCH(QString, unconfirmed);
        QFETCH(QList<double>, model);
        for (const char* op : {"set_property", "set_inspected_number", "set_number"}) {
            // A new host for each operation, since the write before it has changed the model and
            // perhaps the selection.
            ModelHost host(Reaction(reaction), nextPressure);
            QVERIFY(host.show());
            QJsonObject request{{"op", op}, {"label", "Pressure"}, {"value", 42}};
            // All three operations get the token, set_property included, so one expected answer
            // serves them all.
            request["selection_token"] = call({{"op", "property_editor"}}).value("selection_token");
            QJsonObject expected{{"label", "Pressure"}, {"before", 10}, {"minimum", 0}, {"maximum", 100}, {"value", value}};
            if (!unconfirmed.isEmpty())
                expected["unconfirmed"] = unconfirmed;
            QCOMPARE(call(request), expected);
            // The model tells what the host really kept, whatever the answer says. With Commits
            // the derived row is left at 7.5 because that host does not update it, hence the
            // exception in the last check.
            QCOMPARE(host.model, model);
            // The editor shows the model, derived row included.
            if (reaction != Commits)
                QCOMPARE(host.distance->value(), ModelHost::derived(host.model[host.selected]));
        }
    }

    void aFieldDeletedOnCommitWithNothingInItsPlaceIsStillAWrite()
    {
        Scene scene;
        QVERIFY(scene.show());
        double committed = qQNaN();
        // The contents are the context object because they outlive the row that the handler
        // deletes.
        QObject::connect(scene.pressure, &QAbstractSpinBox::editingFinished, scene.contents, [&] {
            committed = scene.pressure->value();
            delete scene.pressure->parentWidget();
        });
        const QJsonObject answer = call({{"op", "set_property"}, {"label", "Pressure"}, {"value", 20}});
        QCOMPARE(committed, 20.0);
        // There is no field left to read, so the value is the one that was written, and the doubt
        // is stated beside it.
        QCOMPARE(answer.value("value").toDouble(), 20.0);
        QVERIFY(!answer.contains("error"));
        QVERIFY(answer.value("unconfirmed").toString().startsWith("The write to Pressure could not be confirmed: "));
    }

    void setInspectedNumberRefusesInOrder_data()
    {
        QTest::addColumn<int>("front");
        QTest::addColumn<QJsonObject>("request");
        QTest::addColumn<QString>("expected");
        auto set = [](const char* label, QJsonValue value, const char* section = "") {
            return QJsonObject{{"op", "set_inspected_number"}, {"label", label}, {"value", value}, {"section", section}};
        };
        // One message for whatever invalidates the token: the caller's next step is the same in
        // each case, to read again.
        const QString changed = "Property Editor selection changed. Inspect the selection again.";
        const QString thread = "Button thread length requires Button Properties and 0 to 10 mm.";
        // set_property names the dialog in this situation; here the changed selection is reported,
        // as the token is checked against the screen as it is now.
        QTest::newRow("a dialog in front is a changed selection") << int(Dialog) << set("Pressure", 1) << changed;
        QTest::newRow("a popup in front is a changed selection") << int(Popup) << set("Pressure", 1) << changed;
        QTest::newRow("a closed editor is a changed selection") << int(EditorClosed) << set("Pressure", 1) << changed;
        // No row differs after the click, but a user may have selected something else with it, so
        // the old reading is no longer trusted.
        QTest::newRow("a click after the read changes the selection") << int(InputAfterRead) << set("Pressure", 1) << changed;
        QTest::newRow("a text value is refused after the token")
            << int(Nothing) << set("Pressure", "42") << "Supply a finite numeric value.";
        // A missing value makes set_property a plain read, while this operation exists to write
        // and refuses.
        QTest::newRow("a missing value is refused")
            << int(Nothing) << QJsonObject{{"op", "set_inspected_number"}, {"label", "Pressure"}}
            << "Supply a finite numeric value.";
        // 10.5 is within the field's own 0 to 50, so it is the limit of the operation that refuses
        // it.
        QTest::newRow("a thread length over 10 mm") << int(Nothing) << set("Thread Length", 10.5, "Button Properties") << thread;
        QTest::newRow("a negative thread length") << int(Nothing) << set("Thread Length", -1, "Button Properties") << thread;
        // 5 is an allowed length, so the shortened section name is the sole reason for the
        // refusal.
        QTest::newRow("a thread length needs the exact section") << int(Nothing) << set("Thread Length", 5, "Button") << thread;
        // Passing the token and the special rule does not lift the ordinary check: 101 is above
        // the field's 100.
        QTest::newRow("the field's own range still holds")
            << int(Nothing) << set("Pressure", 101) << "Value is outside the range Drapix accepts for Pressure";
    }

    void setInspectedNumberRefusesInOrder()
    {
        QFETCH(int, front);
        QFETCH(QJsonObject, request);
        QFETCH(QString, expected);
        Scene scene;
        QVERIFY(scene.show());
        // Taken while the editor is in front; arrange() then changes the situation between the
        // read and the write, which is the gap the token has to catch.
        request["selection_token"] = call({{"op", "property_editor"}}).value("selection_token");
        QVERIFY(!request.value("selection_token").toString().isEmpty());
        auto opened = arrange(scene, front);
        QVERIFY(front != Popup || QApplication::activePopupWidget());
        QCOMPARE(call(request), QJsonObject({{"error", expected}}));
        // Two fields are checked because the rows aim at Pressure or at Thread Length, and a
        // refusal may write to neither.
        QCOMPARE(scene.pressure->value(), 12.5);
        QCOMPARE(scene.threadLength->value(), 4.0);
    }

    void setInspectedNumberWritesOnceWithItsToken()
    {
        Scene scene;
        QVERIFY(scene.show());
        const QJsonValue token = call({{"op", "property_editor"}}).value("selection_token");
        // 10 is the upper limit itself and must be accepted, with the section written out in full.
        QJsonObject request{{"op", "set_inspected_number"}, {"selection_token", token}, {"label", "Thread Length"}, {"section", "Button Properties"}, {"value", 10}};
        QCOMPARE(call(request).value("value").toDouble(), 10.0);
        QCOMPARE(scene.threadLength->value(), 10.0);
        // The written value is part of the fingerprint: the old token is spent.
        request["value"] = 2;
        // 2 would be a valid length; what fails is the reuse of the token. A caller has to read
        // again after each write, which also stops a repeated request from writing twice.
        QCOMPARE(errorOf(request), QString("Property Editor selection changed. Inspect the selection again."));
        QCOMPARE(scene.threadLength->value(), 10.0);
    }

    void aFieldOfARowOfTwoIsWrittenUnderItsToken()
    {
        Scene scene;
        QVERIFY(scene.show());
        const QJsonObject read = call({{"op", "property_editor"}});
        QJsonObject request{{"op", "set_inspected_number"}, {"selection_token", read.value("selection_token")}, {"label", "Shrinkage"}, {"value", 97}};
        // This refusal leaves the token usable: the same one is accepted in the next request, once
        // the field is named.
        QCOMPARE(errorOf(request), QString("Property Editor field is not unique: Shrinkage"));
        request["field"] = "warp";
        // The answer repeats the field, since the label alone covers both, and its limits are
        // those of warp.
        QCOMPARE(call(request), QJsonObject({{"label", "Shrinkage"}, {"field", "warp"}, {"before", 98}, {"minimum", 50}, {"maximum", 150}, {"value", 97}}));
        QCOMPARE(scene.warp->property("value").toDouble(), 97.0);
        QCOMPARE(scene.weft->property("value").toDouble(), 100.0);
        // The token is spent for the other field too.
        request["field"] = "weft";
        // weft itself was not touched, but the token covers all the rows together, so the write to
        // warp has made it stale.
        QCOMPARE(errorOf(request), QString("Property Editor selection changed. Inspect the selection again."));
        QCOMPARE(scene.weft->property("value").toDouble(), 100.0);
    }
};

// Expands to a main() that creates the QApplication these widgets need. The moc output after it
// covers TextButton as well as the test class, as both are declared in this .cpp file.
QTEST_MAIN(TestPropertyEditor)
#include "tst_property_editor.moc"

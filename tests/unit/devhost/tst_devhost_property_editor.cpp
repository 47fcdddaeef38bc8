// The Property Editor rows for each kind of selection, and committing a field
// into the scene, as automation drives them (set the field, emit editingFinished).
#include "property_editor.h"
#include "scene.h"

#include <QAbstractSpinBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

namespace {

// Gives the id of the first match, or -1 if no object has the name. Tests pass the result to
// select() or object() without checking it.
int objectNamed(const Scene& scene, const QString& name)
{
    for (const SceneObject& o : scene.objects())
        if (o.name == name)
            return o.id;
    return -1;
}

// Visible rows as "section/label", in order.
QStringList rows(const PropertyEditor& editor)
{
    QStringList out;
    for (QLabel* label : editor.findChildren<QLabel*>("PropertyLabel")) {
        // isVisibleTo() disregards whether the editor itself is on screen, but still drops rows
        // hidden after a selection change that await deletion.
        if (!label->isVisibleTo(&editor))
            continue;
        QWidget* section = label;
        // Climbs to the direct child of the editor, whose object name is the section title: the
        // label "Layer" gives "Pattern Properties/Layer". The loop ends because findChildren()
        // returns only descendants of the editor.
        while (section->parentWidget() != &editor)
            section = section->parentWidget();
        out << section->objectName() + "/" + label->text();
    }
    return out;
}

// Returns the label's parent, under which the tests find the editing field. Old and new rows can
// share a label such as "Name", so visibility decides which one counts. The result is null if no
// visible row matches, and most callers use it directly.
QWidget* rowOf(const PropertyEditor& editor, const QString& label)
{
    for (QLabel* l : editor.findChildren<QLabel*>("PropertyLabel"))
        if (l->isVisibleTo(&editor) && l->text() == label)
            return l->parentWidget();
    return nullptr;
}

}  // namespace

// Each test builds its own Scene, so edits don't carry over. The scene is declared before the
// editor that receives its address, and therefore outlives it.
class TestDevhostPropertyEditor : public QObject
{
    Q_OBJECT
private slots:
    void rowsFollowTheSelection_data();
    void rowsFollowTheSelection();
    void committedNumberIsStoredAndMarksModified();
    void committedNameRenamesTheObject();
    void rowsAreRebuiltWithNewWidgetsOnSelectionChange();
};

void TestDevhostPropertyEditor::rowsFollowTheSelection_data()
{
    QTest::addColumn<QString>("selection");
    QTest::addColumn<QStringList>("expected");
    // Prefixes in the "section/label" form that rows() produces. The comparison is on whole lists,
    // so the order of rows matters as well as their presence.
    const QString p = "Pattern Properties/", s = "Simulation Properties/";
    QTest::newRow("a pattern shows its pattern and simulation rows")
        << "Front"
        << QStringList{p + "Name", p + "Pressure", p + "Layer", p + "Symmetric", p + "Fabric",
                       p + "Shrinkage", s + "Particle Distance", s + "Fold Direction"};
    QTest::newRow("an internal line shows its length and fold angle")
        << "Dart_1" << QStringList{"Line Properties/Name", "Line Properties/2D Line Length", "Line Properties/Fold Angle"};
    QTest::newRow("a button shows its thread length")
        << "Button_1" << QStringList{"Button Properties/Name", "Button Properties/Thread Length"};
    QTest::newRow("nothing selected shows no rows") << "" << QStringList{};
}

void TestDevhostPropertyEditor::rowsFollowTheSelection()
{
    QFETCH(QString, selection);
    QFETCH(QStringList, expected);
    Scene scene;
    PropertyEditor editor(&scene);
    editor.show();
    scene.select(objectNamed(scene, selection));
    QCOMPARE(rows(editor), expected);
    if (selection == "Dart_1") {
        // The length is text with its unit, hence a QLineEdit and not a spin box; being read-only,
        // it takes no typed edits.
        auto* length = rowOf(editor, "2D Line Length")->findChild<QLineEdit*>();
        QCOMPARE(length->text(), QString("100.05 mm"));
        QVERIFY(length->isReadOnly());
    }
}

void TestDevhostPropertyEditor::committedNumberIsStoredAndMarksModified()
{
    Scene scene;
    PropertyEditor editor(&scene);
    editor.show();
    const int front = objectNamed(scene, "Front");
    // Nothing is selected explicitly: the test relies on a new Scene starting with Front selected,
    // as the later checks on front confirm.
    auto* pressure = rowOf(editor, "Pressure")->findChild<QDoubleSpinBox*>();
    QVERIFY(pressure);
    QCOMPARE(pressure->minimum(), 0.0);
    QCOMPARE(pressure->maximum(), 100.0);

    // Leaving the field unchanged commits nothing.
    emit pressure->editingFinished();
    QVERIFY(!scene.modified());

    // setValue() does not emit editingFinished, so the scene must still hold 0.0 until the signal
    // is emitted by hand.
    pressure->setValue(42.5);
    QCOMPARE(scene.object(front)->props.value("pressure").toDouble(), 0.0);  // not before the commit
    emit pressure->editingFinished();
    QCOMPARE(scene.object(front)->props.value("pressure").toDouble(), 42.5);
    QVERIFY(scene.modified());

    // The next read of the row, after the selection comes back, shows the stored value.
    scene.select(objectNamed(scene, "Back"));
    scene.select(front);
    // The row is looked up again because the selection changes replaced the widgets, and the
    // earlier pressure pointer may dangle.
    QCOMPARE(rowOf(editor, "Pressure")->findChild<QDoubleSpinBox*>()->value(), 42.5);
    // A single undo goes from 42.5 back to 0.0, so the two selection changes in between must not
    // count as undo steps.
    QVERIFY(scene.undo());
    QCOMPARE(scene.object(front)->props.value("pressure").toDouble(), 0.0);
}

void TestDevhostPropertyEditor::committedNameRenamesTheObject()
{
    Scene scene;
    PropertyEditor editor(&scene);
    editor.show();
    scene.select(objectNamed(scene, "Button_1"));
    auto* name = rowOf(editor, "Name")->findChild<QLineEdit*>();
    name->setText("Button_Top");
    // setText() alone commits nothing; this signal stands for the user leaving the field.
    emit name->editingFinished();
    // Looked up by selection, since the old name no longer finds the object. It also shows that
    // renaming keeps the object selected.
    QCOMPARE(scene.object(scene.selected())->name, QString("Button_Top"));
    QVERIFY(scene.modified());
}

void TestDevhostPropertyEditor::rowsAreRebuiltWithNewWidgetsOnSelectionChange()
{
    Scene scene;
    PropertyEditor editor(&scene);
    editor.show();
    // A QPointer turns null when its widget is deleted, so the old row can be tested after its
    // removal; a raw pointer would dangle.
    QPointer<QWidget> before = rowOf(editor, "Name");
    scene.select(objectNamed(scene, "Back"));
    QWidget* after = rowOf(editor, "Name");
    QVERIFY(after && after != before.data());
    QVERIFY(!before || !before->isVisibleTo(&editor));  // hidden now, deleted later
    // Deferred deletion needs the event loop, which QTRY_VERIFY keeps running until the pointer is
    // null or the wait times out.
    QTRY_VERIFY(before.isNull());
    QCOMPARE(after->findChild<QLineEdit*>()->text(), QString("Back"));
}

QTEST_MAIN(TestDevhostPropertyEditor)
#include "tst_devhost_property_editor.moc"

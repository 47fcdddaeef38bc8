/*
 * Builds the label and field rows for the selected scene object from a constant table. A selection
 * change runs rebuild(), which retires the old widgets, picks the sections whose kind matches the
 * object and has addFields() fill each row. Fields are loaded once from the object and afterwards
 * write back through Scene::commit, each with the object id and property key it was built for.
 */
#include "property_editor.h"

#include "scene.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QVBoxLayout>
#include <vector>

namespace {

// Selects the case in addFields(), and with it the widget, the way the value is read and the
// signal that commits it.
enum class Field {
    Text,
    ReadOnlyText,
    Number,
    Integer,
    Check,
    Choice,
    NumberPair,
    TextButtons
};

// Which members count depends on the field kind: the limits apply to Number, Integer and
// NumberPair, the suffix to Number and NumberPair, choices to Choice and TextButtons, and
// secondKey to NumberPair, which requires it.
struct Row {
    const char* label;
    Field field;
    const char* key;
    double minimum = 0;
    double maximum = 0;
    const char* suffix = "";
    QStringList choices = {};  // combo items, or the text buttons
    const char* secondKey = nullptr;
};

// Several sections may share a kind; a "pattern" object gets two boxes, in table order.
struct Section {
    const char* kind;
    const char* name;
    std::vector<Row> rows;
};

const std::vector<Section>& sections()
{
    static const std::vector<Section> table = {
        {"pattern", "Pattern Properties", {{"Name", Field::Text, "name"}, {"Pressure", Field::Number, "pressure", 0, 100}, {"Layer", Field::Integer, "layer", 0, 10}, {"Symmetric", Field::Check, "symmetric"}, {"Fabric", Field::Choice, "fabric", 0, 0, "", {"Cotton", "Denim", "Silk", "Jersey"}}, {"Shrinkage", Field::NumberPair, "shrinkage_weft", 50, 150, " %", {}, "shrinkage_warp"}}},
        {"pattern", "Simulation Properties", {{"Particle Distance", Field::Number, "particle_distance", 1, 50}, {"Fold Direction", Field::TextButtons, "fold_direction", 0, 0, "", {"In", "Out", "Flat"}}}},
        {"line", "Line Properties", {{"Name", Field::Text, "name"}, {"2D Line Length", Field::ReadOnlyText, "length_2d"}, {"Fold Angle", Field::Number, "fold_angle", 0, 360}}},
        {"button", "Button Properties", {{"Name", Field::Text, "name"}, {"Thread Length", Field::Number, "thread_length", 0, 50, " mm"}}},
    };
    return table;
}

// Decimals and range are set before the value because the box rounds and clamps on setValue: with
// the range 0 to 360, a stored 400 shows as 360.000.
QDoubleSpinBox* numberField(const Row& row, double value, QWidget* parent)
{
    auto* box = new QDoubleSpinBox(parent);
    box->setDecimals(3);
    box->setRange(row.minimum, row.maximum);
    box->setSuffix(QString::fromUtf8(row.suffix));
    box->setValue(value);
    return box;
}

// One field (or group of fields) of a row, each committing on its own signal.
// One case per field kind, each a few lines: long because the kinds are
// many, not because it decides much.
void addFields(const Row& row, const SceneObject& o, Scene* scene, QWidget* container, QHBoxLayout* layout)
{
    // The id is copied because the handlers run long after this call, when the reference to the
    // object may no longer be valid.
    const int id = o.id;
    const QString key = QString::fromLatin1(row.key);
    // The name is a member of the object itself rather than an entry in props.
    const QVariant value = key == "name" ? QVariant(o.name) : o.props.value(key);
    // The scene is looked up again on every commit: rows may outlive a reset.
    auto commit = [scene = QPointer<Scene>(scene), id](const QString& k, const QVariant& v) {
        // The QPointer turns null when the scene is destroyed, and a late commit is then dropped.
        if (scene)
            scene->commit(id, k, v);
    };
    switch (row.field) {
    case Field::Text:
    case Field::ReadOnlyText: {
        auto* edit = new QLineEdit(value.toString(), container);
        edit->setReadOnly(row.field == Field::ReadOnlyText);
        // A read-only text is left unconnected, so losing focus cannot commit it.
        if (row.field == Field::Text)
            QObject::connect(edit, &QLineEdit::editingFinished, edit,
                             [edit, commit, key] { commit(key, edit->text()); });
        layout->addWidget(edit, 1);
        break;
    }
    case Field::Number: {
        QDoubleSpinBox* box = numberField(row, value.toDouble(), container);
        // editingFinished comes on Enter or loss of focus, so typing 45 commits once rather than
        // first 4 and then 45. The box is also the connection's context, which ends the connection
        // when the box is deleted.
        QObject::connect(box, &QDoubleSpinBox::editingFinished, box,
                         [box, commit, key] { commit(key, box->value()); });
        layout->addWidget(box, 1);
        break;
    }
    case Field::Integer: {
        auto* box = new QSpinBox(container);
        box->setRange(int(row.minimum), int(row.maximum));
        box->setValue(value.toInt());
        QObject::connect(box, &QSpinBox::editingFinished, box,
                         [box, commit, key] { commit(key, box->value()); });
        layout->addWidget(box, 1);
        break;
    }
    case Field::NumberPair: {
        const QString second = QString::fromLatin1(row.secondKey);
        // Each handler captures its own k, so the first box commits under key and the second under
        // secondKey.
        for (const QString& k : {key, second}) {
            QDoubleSpinBox* box = numberField(row, o.props.value(k).toDouble(), container);
            // Shows one decimal instead of numberField()'s three, then sets the stored number
            // again so that it is rounded just once: 97.26 shows as 97.3 %.
            box->setDecimals(1);
            box->setValue(o.props.value(k).toDouble());
            box->setToolTip(k == key ? "Weft" : "Warp");
            QObject::connect(box, &QDoubleSpinBox::editingFinished, box,
                             [box, commit, k] { commit(k, box->value()); });
            layout->addWidget(box, 1);
        }
        break;
    }
    case Field::Check: {
        auto* check = new QCheckBox(container);
        // Set before connecting, because toggled also fires for changes made in code and building
        // the row would otherwise commit.
        check->setChecked(value.toBool());
        QObject::connect(check, &QCheckBox::toggled, check, [commit, key](bool on) { commit(key, on); });
        layout->addWidget(check, 1);
        break;
    }
    case Field::Choice: {
        auto* combo = new QComboBox(container);
        combo->addItems(row.choices);
        // A value that is not among the choices leaves the first item showing, without committing
        // it.
        combo->setCurrentText(value.toString());
        // textActivated fires only when the user picks an item, not for setCurrentText.
        QObject::connect(combo, &QComboBox::textActivated, combo,
                         [commit, key](const QString& text) { commit(key, text); });
        layout->addWidget(combo, 1);
        break;
    }
    case Field::TextButtons: {
        // A button group is exclusive by default, so at most one choice is checked, and none if
        // the stored value matches no button.
        auto* group = new QButtonGroup(container);
        for (const QString& choice : row.choices) {
            auto* button = new TextButton(choice, container);
            button->setCheckable(true);
            button->setChecked(choice == value.toString());
            group->addButton(button);
            layout->addWidget(button);
        }
        // The button's text is the value stored, so renaming a choice also changes what is
        // committed and what stored values match.
        QObject::connect(group, &QButtonGroup::buttonClicked, container,
                         [commit, key](QAbstractButton* b) { commit(key, b->text()); });
        break;
    }
    }
}

}  // namespace

PropertyEditor::PropertyEditor(Scene* scene, QWidget* parent) : QWidget(parent), scene_(scene)
{
    setObjectName("PropertyEditorContents");
    auto* layout = new QVBoxLayout(this);
    // This stretch stays last and holds the sections at the top; rebuild() inserts its boxes
    // before it.
    layout->addStretch(1);
    connect(scene, &Scene::selectionChanged, this, &PropertyEditor::rebuild);
    rebuild();
}

void PropertyEditor::rebuild()
{
    // Old sections are hidden at once (lookups see only visible rows) and
    // deleted later: a commit of theirs may still be on the stack.
    for (QWidget* old : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        // Only widgets leave the layout; the stretch is not one and remains for the next sections.
        layout()->removeWidget(old);
        old->hide();
        old->deleteLater();
    }
    // With no scene or no object for the selection, the editor stays empty.
    const SceneObject* o = scene_ ? scene_->object(scene_->selected()) : nullptr;
    if (!o)
        return;
    auto* layout = static_cast<QVBoxLayout*>(this->layout());
    // Counts the boxes inserted, not the table rows passed, so the boxes keep table order above
    // the stretch.
    int index = 0;
    for (const Section& section : sections()) {
        if (o->kind != QLatin1String(section.kind))
            continue;
        auto* box = new QGroupBox(QString::fromLatin1(section.name), this);
        box->setObjectName(QString::fromLatin1(section.name));
        auto* rows = new QVBoxLayout(box);
        for (const Row& row : section.rows) {
            // A container per row lets the width loop below reach just this row's fields, whatever
            // addFields() put in.
            auto* container = new QWidget(box);
            auto* line = new QHBoxLayout(container);
            line->setContentsMargins(0, 0, 0, 0);
            auto* label = new QLabel(QString::fromLatin1(row.label), container);
            label->setObjectName("PropertyLabel");
            label->setMinimumWidth(100);
            line->addWidget(label);
            addFields(row, *o, scene_, container, line);
            // Fields shrink with the dock rather than overflow it.
            for (QWidget* field : container->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
                if (field != label)
                    field->setMinimumWidth(48);
            rows->addWidget(container);
        }
        layout->insertWidget(index++, box);
        box->show();  // a layout would show it only on the next event-loop turn
    }
}

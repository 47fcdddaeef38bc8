// The Property Editor's rows as the agent reads them: the label, the value,
// and what kind of field the row holds, with its range and whether a number
// write can reach it.
#include "ui_qt_internal.h"

#include "spin_box.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QSet>
#include <QSpinBox>

namespace ui_qt {
namespace {

// Climbs from the label until it meets the direct child of the editor and returns that child's
// object name. With editor > A > B > label it passes B and returns A's name. A label placed
// directly in the editor gives an empty section.
QString sectionOf(const QLabel* label, const QWidget* editor)
{
    for (const QWidget* w = label->parentWidget(); w && w != editor; w = w->parentWidget()) {
        if (w->parentWidget() == editor)
            return w->objectName();
    }
    return {};
}

// Decides what counts as a field for both rowFields and insideField. Buttons are left out:
// describeRow handles them only when a row has no field.
bool holdsValue(const QWidget* w)
{
    return qobject_cast<const QAbstractSpinBox*>(w) || qobject_cast<const QAbstractSlider*>(w)
           || qobject_cast<const QLineEdit*>(w) || qobject_cast<const QComboBox*>(w);
}

// Part of another field of the row (the editor of a spin box or of an
// editable combo box), not a field of its own.
bool insideField(const QWidget* w, const QWidget* container)
{
    // Starts at the parent so that a field does not count as inside itself, and stops at the
    // container so that nothing around the row is considered.
    for (const QWidget* p = w->parentWidget(); p && p != container; p = p->parentWidget()) {
        if (holdsValue(p))
            return true;
    }
    return false;
}

// A field's own name: its tool tip, else its accessible name, else the text
// after its number (a unit); empty when it has none.
QString ownName(const QWidget* w)
{
    QString name = plain(w->toolTip());
    if (name.isEmpty())
        name = plain(w->accessibleName());
    // The suffix is the last resort: a spin box ending in " mm" is named "mm".
    if (name.isEmpty()) {
        if (auto* box = qobject_cast<const QDoubleSpinBox*>(w))
            name = box->suffix().trimmed();
        else if (auto* whole = qobject_cast<const QSpinBox*>(w))
            name = whole->suffix().trimmed();
    }
    return name.toLower();
}

// describeField compares these strings to decide whether to report a range, so a renamed kind must
// be changed there too.
const char* fieldKind(const QWidget* w)
{
    if (qobject_cast<const QSpinBox*>(w) || qobject_cast<const QAbstractSlider*>(w))
        return "integer";
    if (qobject_cast<const QDoubleSpinBox*>(w))
        return "number";
    if (qobject_cast<const QComboBox*>(w))
        return "choice";
    return "text";  // line edits, and spin boxes of dates and times
}

// The field's kind, value, range and whether it can be written, into `out`.
void describeField(const QWidget* w, QJsonObject& out)
{
    const QString kind = QString::fromLatin1(fieldKind(w));
    out["kind"] = kind;
    if (auto* slider = qobject_cast<const QAbstractSlider*>(w)) {
        out["minimum"] = slider->minimum();
        out["maximum"] = slider->maximum();
        out["decimals"] = 0;
    } else if (kind == QLatin1String("number") || kind == QLatin1String("integer")) {
        // Read by property name because QSpinBox and QDoubleSpinBox both have these properties but
        // share no base class that declares them.
        out["minimum"] = w->property("minimum").toDouble();
        out["maximum"] = w->property("maximum").toDouble();
        auto* fractional = qobject_cast<const QDoubleSpinBox*>(w);
        out["decimals"] = fractional ? fractional->decimals() : 0;
    }
    if (auto* combo = qobject_cast<const QComboBox*>(w)) {
        QJsonArray items;
        for (int i = 0; i < combo->count(); ++i)
            items.append(combo->itemText(i));
        out["choices"] = items;
    }
    // A slider reports a range and kind "integer" but is still not writable, since writableNumber
    // accepts only spin boxes.
    out["writable"] = writableNumber(w);
}

}  // namespace

QList<Row> propertyRows(QWidget* editor)
{
    QList<Row> rows;
    for (QLabel* label : editor->findChildren<QLabel*>()) {
        // Visibility is asked relative to the editor, so rows still count while the editor itself
        // is hidden, but not when something between the two is.
        if (!drapix_host::isRowLabelName(label->objectName()) || !label->isVisibleTo(editor) || label->text().trimmed().isEmpty()
            || !label->parentWidget())
            continue;
        // The label's parent becomes the row's container, and everything below it is searched for
        // the row's fields and buttons.
        rows.append({label, label->parentWidget(), sectionOf(label, editor)});
    }
    return rows;
}

// Reduces the row to one value, or null when it has no single answer, such as two fields that
// differ or a button group with nothing checked.
QJsonValue rowValue(const Row& row, QWidget* editor)
{
    QList<QJsonValue> values;
    int checkable = 0;
    QStringList checked;
    // Equal values are kept once: a slider at 40 beside a spin box at 40 both arrive as the double
    // 40, and the row still has one value.
    auto collect = [&values](const QJsonValue& v) {
        if (!values.contains(v))
            values.append(v);
    };
    for (QWidget* w : row.container->findChildren<QWidget*>()) {
        // A spin box's inner editor is skipped, or its text would count as a second value beside
        // the number and turn the result into null.
        if (w == row.label || !w->isVisibleTo(editor) || w->objectName() == QLatin1String(sarnet_spin_box::lineEditName))
            continue;
        if (qobject_cast<QAbstractSpinBox*>(w))
            collect(w->property("value").toDouble());
        else if (auto* slider = qobject_cast<QAbstractSlider*>(w))
            collect(double(slider->value()));
        else if (auto* line = qobject_cast<QLineEdit*>(w))
            collect(line->text());
        else if (auto* combo = qobject_cast<QComboBox*>(w))
            collect(combo->currentText());
        else if (auto* button = qobject_cast<QAbstractButton*>(w); button && button->isCheckable()) {
            ++checkable;
            if (button->isChecked())
                checked.append(plain(button->text()));
        }
    }
    // A lone checkable button yields the number 1 or 0, not true or false.
    if (values.isEmpty() && checkable == 1)
        return checked.size();
    if (values.size() == 1)
        return values.first();
    if (values.isEmpty() && checkable >= 2 && checked.size() == 1)
        return checked.first();
    return QJsonValue::Null;
}

QList<Field> rowFields(const Row& row, QWidget* editor)
{
    QList<Field> fields;
    for (QWidget* w : row.container->findChildren<QWidget*>()) {
        if (w != row.label && holdsValue(w) && w->isVisibleTo(editor)
            && !insideField(w, row.container))
            fields.append({w, ownName(w)});
    }
    // Names a caller can tell apart, or else the fields' places in the row.
    QSet<QString> names;
    for (const Field& f : fields)
        names.insert(f.name);
    // The set drops repeats, so a smaller size reveals a clash. Every field is then renumbered,
    // not just the clashing ones: "mm", "mm", "angle" become "1", "2", "3".
    if (names.size() != fields.size() || names.contains(QString())) {
        for (int i = 0; i < fields.size(); ++i)
            fields[i].name = QString::number(i + 1);
    }
    return fields;
}

// Date and time boxes fail the inner test. A box inside a disabled parent also counts as disabled.
bool writableNumber(const QWidget* w)
{
    auto* box = qobject_cast<const QAbstractSpinBox*>(w);
    return box && (qobject_cast<const QSpinBox*>(w) || qobject_cast<const QDoubleSpinBox*>(w))
           && box->isEnabled() && !box->isReadOnly();
}

QJsonObject describeRow(const Row& row, QWidget* editor)
{
    QJsonObject item{{"label", row.label->text().trimmed()}};
    const QJsonValue value = rowValue(row, editor);
    // A missing "value" tells the caller that the row has no single value.
    if (!value.isNull() && !value.isUndefined())
        item["value"] = value;
    if (!row.section.isEmpty())
        item["section"] = row.section;

    const QList<Field> fields = rowFields(row, editor);
    if (fields.size() == 1) {
        // A single field is described in the row's own object, without a "fields" list.
        describeField(fields.first().widget, item);
        return item;
    }
    if (fields.size() > 1) {
        QJsonArray list;
        bool anyWritable = false;
        for (const Field& f : fields) {
            QJsonObject entry{{"field", f.name}, {"value", fieldValue(f.widget)}};
            describeField(f.widget, entry);
            // One writable field makes the row writable, so a caller must still check the chosen
            // field's own flag.
            anyWritable = anyWritable || entry.value("writable").toBool();
            list.append(entry);
        }
        item["kind"] = "multi";
        item["fields"] = list;
        item["writable"] = anyWritable;
        return item;
    }
    // No value field: a check box, a group of choice buttons, or nothing
    // readable. None of them is a number a write can reach.
    QStringList buttons;
    for (QAbstractButton* b : row.container->findChildren<QAbstractButton*>()) {
        if (b->isCheckable() && b->isVisibleTo(editor))
            buttons.append(plain(b->text()));
    }
    // One checkable button is "bool", two or more are "buttons", and none is "text".
    item["kind"] = buttons.size() == 1 ? "bool" : buttons.size() > 1 ? "buttons"
                                                                     : "text";
    if (buttons.size() > 1)
        item["choices"] = QJsonArray::fromStringList(buttons);
    item["writable"] = false;
    return item;
}

// Reads one field by itself, where rowValue merges a whole row. Numeric spin boxes are tested
// first, so the next test catches only the others, such as dates, and returns their displayed
// text.
QJsonValue fieldValue(const QWidget* w)
{
    if (qobject_cast<const QSpinBox*>(w) || qobject_cast<const QDoubleSpinBox*>(w))
        return w->property("value").toDouble();
    if (auto* other = qobject_cast<const QAbstractSpinBox*>(w))
        return other->text();
    if (auto* slider = qobject_cast<const QAbstractSlider*>(w))
        return double(slider->value());
    if (auto* line = qobject_cast<const QLineEdit*>(w))
        return line->text();
    if (auto* combo = qobject_cast<const QComboBox*>(w))
        return combo->currentText();
    return QJsonValue::Null;
}

}  // namespace ui_qt

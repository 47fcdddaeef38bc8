// Fields of a window by the label a user reads beside them, and "set_field":
// one of them edited the way a user edits it, then read back.
#include "ui_qt_internal.h"

#include "sarnet_window.h"
#include "spin_box.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QHash>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QSpinBox>
#include <QVBoxLayout>
#include <cmath>

namespace ui_qt {
namespace {

// Label text as a name: no mnemonic, no trailing colon.
QString labelName(const QString& text)
{
    // The second trim is needed because a space may stand before the colon: "&Width :" becomes
    // "Width :", then "Width ", then "Width". One colon at most is removed.
    QString name = plain(text);
    if (name.endsWith(QLatin1Char(':')))
        name.chop(1);
    return name.trimmed();
}

// Accepts null and widgets that are not labels, and gives an empty string for both. The layout
// code relies on this for spacers and empty grid cells.
QString labelOf(const QWidget* widget)
{
    const auto* label = qobject_cast<const QLabel*>(widget);
    return label ? labelName(label->text()) : QString();
}

// Twelve significant digits hide binary rounding in messages: 0.1 + 0.2 reads as 0.3, and 2.50 as
// 2.5.
QString number(double value)
{
    return QString::number(value, 'g', 12);
}

[[noreturn]] void refuseRange(const QString& label, const QAbstractSpinBox* field, bool whole)
{
    // The limits are read as Qt properties because QAbstractSpinBox has no minimum() or maximum()
    // of its own, while QSpinBox and QDoubleSpinBox both publish them under these names.
    refuse(QStringLiteral("%1 takes %2 from %3 to %4.")
               .arg(label, whole ? QStringLiteral("whole numbers") : QStringLiteral("numbers"),
                    number(field->property("minimum").toDouble()),
                    number(field->property("maximum").toDouble())));
}

QString shownText(const QJsonValue& value)
{
    if (value.isBool())
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    if (value.isDouble())
        return number(value.toDouble());
    return "'" + value.toString() + "'";
}

// The value as the field shows it now.
QJsonValue readField(const QWidget* field, FieldKind kind)
{
    switch (kind) {
    case FieldKind::CheckBox:
        return static_cast<const QCheckBox*>(field)->isChecked();
    case FieldKind::SpinBox:
        return static_cast<const QSpinBox*>(field)->value();
    case FieldKind::DoubleSpinBox:
        return static_cast<const QDoubleSpinBox*>(field)->value();
    case FieldKind::LineEdit:
        return static_cast<const QLineEdit*>(field)->text();
    case FieldKind::ComboBox:
        return static_cast<const QComboBox*>(field)->currentText();
    case FieldKind::KeySequence:
        return static_cast<const QKeySequenceEdit*>(field)->keySequence().toString(QKeySequence::PortableText);
    case FieldKind::None:
        break;
    }
    return {};
}

// The value the request asks for, checked against what the field accepts
// before anything changes.
QJsonValue wantedValue(const QJsonValue& value, const QString& label, QWidget* field, FieldKind kind)
{
    switch (kind) {
    case FieldKind::CheckBox:
        if (!value.isBool())
            refuse(label + " is a check box: supply true or false.");
        return value;
    case FieldKind::SpinBox:
    case FieldKind::DoubleSpinBox: {
        const bool whole = kind == FieldKind::SpinBox;
        const auto* box = static_cast<QAbstractSpinBox*>(field);
        const double v = value.toDouble();
        if (!value.isDouble() || !std::isfinite(v) || (whole && v != std::round(v))
            || v < box->property("minimum").toDouble() || v > box->property("maximum").toDouble())
            refuseRange(label, box, whole);
        if (whole)
            return int(v);
        // The box keeps as many decimals as it shows.
        const double scale = std::pow(10.0, static_cast<QDoubleSpinBox*>(field)->decimals());
        return std::round(v * scale) / scale;
    }
    case FieldKind::LineEdit:
        if (!value.isString())
            refuse(label + " is a text field: supply a string.");
        return value;
    case FieldKind::ComboBox: {
        const auto* combo = static_cast<QComboBox*>(field);
        if (value.isString() && combo->findText(value.toString(), Qt::MatchExactly | Qt::MatchCaseSensitive) >= 0)
            return value;
        QStringList items;
        for (int i = 0; i < combo->count(); ++i)
            items.append("'" + combo->itemText(i) + "'");
        refuse(label + " offers " + items.join(", ") + ": supply one of them as a string.");
    }
    case FieldKind::KeySequence: {
        // As the shortcut reads in English: "Ctrl+E", "Ctrl+Shift+S"; "" clears it.
        const QKeySequence keys = QKeySequence::fromString(value.toString(), QKeySequence::PortableText);
        if (!value.isString()
            || keys.toString(QKeySequence::PortableText).compare(value.toString(), Qt::CaseInsensitive) != 0)
            refuse(label + " is a shortcut field: supply its keys as a string, such as 'Ctrl+E'.");
        return keys.toString(QKeySequence::PortableText);
    }
    case FieldKind::None:
        break;
    }
    return {};
}

// Edits as a user does, so the host's signals fire as for a user: a check
// box is clicked, a spin box set and finished, a line edit's text replaced
// by typing over it (textEdited) and finished, a combo box item activated.
void writeField(QWidget* field, FieldKind kind, const QJsonValue& value)
{
    QPointer<QWidget> alive(field);
    switch (kind) {
    case FieldKind::CheckBox: {
        auto* box = static_cast<QCheckBox*>(field);
        if (box->isChecked() != value.toBool())
            box->click();
        break;
    }
    case FieldKind::SpinBox:
    case FieldKind::DoubleSpinBox:
        sarnet_spin_box::commit(static_cast<QAbstractSpinBox*>(field), value.toDouble());
        break;
    case FieldKind::LineEdit: {
        auto* line = static_cast<QLineEdit*>(field);
        line->selectAll();
        line->insert(value.toString());
        if (alive && line->hasAcceptableInput())
            emit line->editingFinished();
        break;
    }
    case FieldKind::ComboBox: {
        auto* combo = static_cast<QComboBox*>(field);
        const int index = combo->findText(value.toString(), Qt::MatchExactly | Qt::MatchCaseSensitive);
        combo->setCurrentIndex(index);
        if (alive)
            emit combo->activated(index);
        if (alive)
            emit combo->textActivated(combo->itemText(index));
        break;
    }
    case FieldKind::KeySequence: {
        // The keys a user presses, then the end of the recording, which the
        // field signals by itself a moment after the last key.
        auto* keys = static_cast<QKeySequenceEdit*>(field);
        keys->setKeySequence(QKeySequence::fromString(value.toString(), QKeySequence::PortableText));
        if (alive)
            emit keys->editingFinished();
        break;
    }
    case FieldKind::None:
        break;
    }
}

const char* kindName(FieldKind kind)
{
    switch (kind) {
    case FieldKind::CheckBox:
        return "check_box";
    case FieldKind::SpinBox:
        return "spin_box";
    case FieldKind::DoubleSpinBox:
        return "double_spin_box";
    case FieldKind::LineEdit:
        return "line_edit";
    case FieldKind::ComboBox:
        return "combo_box";
    case FieldKind::KeySequence:
        return "key_sequence";
    case FieldKind::None:
        break;
    }
    return "";
}

}  // namespace

FieldKind fieldKind(const QWidget* widget)
{
    if (qobject_cast<const QCheckBox*>(widget))
        return FieldKind::CheckBox;
    if (qobject_cast<const QSpinBox*>(widget))
        return FieldKind::SpinBox;
    if (qobject_cast<const QDoubleSpinBox*>(widget))
        return FieldKind::DoubleSpinBox;
    if (qobject_cast<const QKeySequenceEdit*>(widget))
        return FieldKind::KeySequence;
    // The editors inside spin, combo and shortcut boxes are parts of those fields.
    if (qobject_cast<const QLineEdit*>(widget)
        && !qobject_cast<const QAbstractSpinBox*>(widget->parentWidget())
        && !qobject_cast<const QComboBox*>(widget->parentWidget())
        && !qobject_cast<const QKeySequenceEdit*>(widget->parentWidget()))
        return FieldKind::LineEdit;
    if (qobject_cast<const QComboBox*>(widget))
        return FieldKind::ComboBox;
    return FieldKind::None;
}

FieldLabels::FieldLabels(const QWidget* window)
{
    read(window, window);
    for (const QWidget* w : window->findChildren<QWidget*>())
        read(window, w);
}

void FieldLabels::read(const QWidget* window, const QWidget* w)
{
    if (const auto* label = qobject_cast<const QLabel*>(w)) {
        if (label->buddy() && label->isVisibleTo(window) && !buddies.contains(label->buddy()))
            buddies.insert(label->buddy(), labelName(label->text()));
    }
    if (w->layout())
        visit(w->layout());
}

// One pass over each form and grid layout: every field with a label in
// its row, to its left.
void FieldLabels::visit(const QLayout* layout)
{
    // Descends into nested layouts only. An item that holds a widget returns no layout here; that
    // widget's own layout is reached by the constructor's loop, so each layout is visited once.
    for (int i = 0; i < layout->count(); ++i) {
        if (const QLayout* inner = layout->itemAt(i)->layout())
            visit(inner);
    }
    if (const auto* form = qobject_cast<const QFormLayout*>(layout)) {
        for (int row = 0; row < form->rowCount(); ++row) {
            const QLayoutItem* label = form->itemAt(row, QFormLayout::LabelRole);
            const QLayoutItem* field = form->itemAt(row, QFormLayout::FieldRole);
            // Fields of any type are stored, and the name is empty if the label side is not a
            // QLabel. The lookup in of() filters by kind and treats an empty name like a missing
            // one.
            if (label && field && field->widget())
                beside.insert(field->widget(), labelOf(label->widget()));
        }
    } else if (const auto* column = qobject_cast<const QVBoxLayout*>(layout)) {
        // A label directly above a field in a column ("Garment file to add:"
        // over its path). A label beside a field in a row names nothing: the
        // Property Editor's rows are such rows and have their own operations.
        for (int i = 1; i < column->count(); ++i) {
            // The label must be the item immediately before the field: a spacer or nested layout
            // between them has no widget and breaks the pair. A label with a buddy is skipped
            // because it already names that buddy.
            const QWidget* field = column->itemAt(i)->widget();
            const auto* label = qobject_cast<const QLabel*>(column->itemAt(i - 1)->widget());
            if (field && label && !label->buddy() && fieldKind(field) != FieldKind::None
                && !labelOf(label).isEmpty())
                beside.insert(field, labelOf(label));
        }
    } else if (const auto* grid = qobject_cast<const QGridLayout*>(layout)) {
        // Each widget is filed under its top row and the last column it covers. A label spanning
        // columns 0 and 1 is stored at column 1, where a field in column 2 looks for it. All cells
        // are filed before any lookup, since a field may have been added to the grid before its
        // label.
        QHash<QPair<int, int>, const QWidget*> cells;
        for (int i = 0; i < grid->count(); ++i) {
            int row, column, rows, columns;
            grid->getItemPosition(i, &row, &column, &rows, &columns);
            if (const QWidget* w = grid->itemAt(i)->widget())
                cells.insert({row, column + columns - 1}, w);
        }
        for (int i = 0; i < grid->count(); ++i) {
            int row, column, rows, columns;
            grid->getItemPosition(i, &row, &column, &rows, &columns);
            const QWidget* field = grid->itemAt(i)->widget();
            if (field && column > 0 && fieldKind(field) != FieldKind::None)
                beside.insert(field, labelOf(cells.value({row, column - 1})));
        }
    }
}

QString FieldLabels::near(const QWidget* widget) const
{
    const QString buddy = buddies.value(widget);
    return buddy.isEmpty() ? beside.value(widget) : buddy;
}

namespace {

// A view's editor, open while one of its cells is edited (a property grid's
// value): the text of its row's first column, or for an edit of the first
// column that column's title.
QString editedCellLabel(const QWidget* field)
{
    const QWidget* up = field;
    for (int level = 0; level < 5 && up && !up->isWindow(); ++level, up = up->parentWidget()) {
        const QWidget* viewport = up->parentWidget();
        const auto* view = viewport ? qobject_cast<const QAbstractItemView*>(viewport->parentWidget()) : nullptr;
        if (!view || view->viewport() != viewport)
            continue;
        const QModelIndex index = view->indexAt(up->geometry().center());
        if (!index.isValid())
            return {};
        if (index.column() > 0)
            return plain(index.siblingAtColumn(0).data().toString());
        return plain(view->model()->headerData(0, Qt::Horizontal).toString());
    }
    return {};
}

}  // namespace

QString FieldLabels::of(const QWidget* field) const
{
    if (fieldKind(field) == FieldKind::None)
        return {};
    if (const auto* box = qobject_cast<const QCheckBox*>(field)) {
        const QString own = plain(box->text());
        if (!own.isEmpty())
            return own;
    }
    const QString buddy = buddies.value(field);
    if (!buddy.isEmpty())
        return buddy;
    const QString next = beside.value(field);
    if (!next.isEmpty())
        return next;
    // The one field of a small editor of several parts (a line edit with a
    // "..." button, a combo box beside an icon) has that editor's label.
    // Only small editors are climbed: a window of many fields costs no more.
    const QWidget* up = field->parentWidget();
    for (int level = 0; level < 3 && up && !up->isWindow() && up->children().size() <= 6; ++level) {
        int fields = 0;
        for (const QWidget* w : up->findChildren<QWidget*>())
            fields += fieldKind(w) != FieldKind::None;
        if (fields > 1)
            break;
        const QString label = buddies.value(up, beside.value(up));
        if (!label.isEmpty())
            return label;
        up = up->parentWidget();
    }
    const QString cell = editedCellLabel(field);
    if (!cell.isEmpty())
        return cell;
    // What an empty text field shows in itself ("Filter") is all a user reads.
    if (const auto* line = qobject_cast<const QLineEdit*>(field))
        return line->placeholderText().trimmed();
    return {};
}

FieldWrite writeFieldAsUser(QWidget* field, const QString& label, const QJsonValue& value)
{
    FieldWrite result;
    result.kind = fieldKind(field);
    const auto* line = qobject_cast<QLineEdit*>(field);
    const auto* box = qobject_cast<QAbstractSpinBox*>(field);
    if (result.kind == FieldKind::None)
        refuse(label + " is not a field Drapix lets one set.");
    if (!field->isEnabled() || (line && line->isReadOnly()) || (box && box->isReadOnly()))
        refuse("Drapix does not allow editing " + label + " now.");
    const QJsonValue wanted = wantedValue(value, label, field, result.kind);

    QPointer<QWidget> written(field);
    writeField(field, result.kind, wanted);
    if (!written) {
        // Nothing is left to read: the value is the one written.
        result.removed = true;
        result.value = wanted;
        return result;
    }
    result.value = readField(written, result.kind);
    result.same = result.kind == FieldKind::DoubleSpinBox
                      ? std::abs(result.value.toDouble() - wanted.toDouble()) < 1e-9
                      : result.value == wanted;
    return result;
}

QString windowName(const QWidget* window)
{
    const QString title = window->windowTitle().trimmed();
    return title.isEmpty() ? className(window) : "'" + title + "'";
}

QString widgetName(const QWidget* widget)
{
    // Scans every widget and layout of the window for one name, so it is costly inside a loop. If
    // the widget has no field label, a button's title is tried, then the object name.
    QString label = FieldLabels(widget->window()).of(widget);
    if (label.isEmpty())
        if (const auto* button = qobject_cast<const QAbstractButton*>(widget))
            label = buttonTitle(button);
    if (label.isEmpty())
        label = widget->objectName();
    QString name = className(widget);
    if (!label.isEmpty())
        name += " '" + label + "'";
    // mainWindow throws when there is no single main window. The name is still useful then, so the
    // refusal is swallowed and only the "in ..." part is left out.
    try {
        if (widget->window() != mainWindow())
            name += " in " + windowName(widget->window());
    } catch (const Refusal&) {
    }
    return name;
}

QJsonObject setField(const QJsonObject& request, QWidget* window)
{
    const QString label = request.value("label").toString();
    if (label.isEmpty())
        refuse("Supply the label of the Drapix field to set.");
    // The fields inspect lists for this window, by the same rules.
    FieldLabels labels;
    QList<QWidget*> matches;
    QStringList known;
    for (QWidget* w : shownWidgets(window, &labels)) {
        if (fieldKind(w) == FieldKind::None)
            continue;
        const QString name = labels.of(w);
        if (name == label)
            matches.append(w);
        else if (!name.isEmpty() && !known.contains("'" + name + "'"))
            known.append("'" + name + "'");
    }
    if (matches.isEmpty())
        refuse("Drapix's " + windowName(window) + " has no field labelled '" + label + "'"
               + (known.isEmpty() ? QStringLiteral(".") : "; its fields are " + known.join(", ") + "."));
    if (matches.size() > 1)
        refuse("More than one field of Drapix's " + windowName(window) + " is labelled '" + label
               + "'.");
    QWidget* field = matches.first();
    const qint64 windowId = sarnet_window::id(window);
    const FieldWrite written = writeFieldAsUser(field, label, request.value("value"));
    // Written is written: a refusal now would make a caller retry or undo a
    // value the host may have kept, so what could not be confirmed is said
    // beside the success.
    QJsonObject answer{
        {"label", label}, {"kind", kindName(written.kind)}, {"value", written.value}, {"window_id", windowId}};
    const QString unconfirmed =
        written.removed ? QString("Drapix removed the field while it was set; \"value\" is the value written, "
                                  "not read back.")
        : !written.same ? "Drapix shows " + shownText(written.value) + " after it."
                        : QString();
    if (!unconfirmed.isEmpty())
        answer["unconfirmed"] = "The write to " + label + " could not be confirmed: " + unconfirmed + " Inspect again.";
    return answer;
}

}  // namespace ui_qt

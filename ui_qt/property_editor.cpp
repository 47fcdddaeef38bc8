// The Property Editor: reading its rows with a selection token, and writing
// one number field the way a user would (set, then finish editing).
#include "ui_qt_internal.h"

#include "sarnet_window.h"
#include "spin_box.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDockWidget>
#include <QDoubleSpinBox>
#include <QEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QSpinBox>
#include <QUuid>
#include <cmath>

namespace ui_qt {
namespace {

// Counts user input seen by the application, so a selection token read
// before a click or key press never matches one read after it.
class PropertyInspection : public QObject
{
public:
    PropertyInspection() : nonce(QUuid::createUuid().toRfc4122())
    {
        qApp->installEventFilter(this);
    }

    bool eventFilter(QObject*, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::KeyPress:
        case QEvent::TabletPress:
        case QEvent::TouchBegin:
            ++inputs;
            break;
        default:
            break;
        }
        return false;
    }

    const QByteArray nonce;
    quint64 inputs = 0;
};

PropertyInspection& inspection()
{
    static PropertyInspection instance;
    return instance;
}

QString sectionOf(const QLabel* label, const QWidget* editor)
{
    for (const QWidget* w = label->parentWidget(); w && w != editor; w = w->parentWidget()) {
        if (w->parentWidget() == editor)
            return w->objectName();
    }
    return {};
}

QJsonObject readRows(QWidget* editor, const QList<Row>& rows)
{
    QJsonArray list;
    for (const Row& row : rows) {
        QJsonObject item{{"label", row.label->text().trimmed()}};
        const QJsonValue value = rowValue(row, editor);
        if (!value.isNull() && !value.isUndefined())
            item["value"] = value;
        if (!row.section.isEmpty())
            item["section"] = row.section;
        list.append(item);
    }
    return {{"rows", list}};
}

QJsonArray bounds(const QWidget* editor, const QWidget* main)
{
    const QRect frame = main->frameGeometry();
    const QPoint at = editor->mapToGlobal(QPoint(0, 0)) - frame.topLeft();
    const double w = frame.width(), h = frame.height();
    return {at.x() / w, at.y() / h, (at.x() + editor->width()) / w,
            (at.y() + editor->height()) / h};
}

QJsonArray chosen(QWidget* editor)
{
    QJsonArray texts;
    for (QAbstractButton* b : editor->findChildren<QAbstractButton*>()) {
        if (b->isVisibleTo(editor) && b->isCheckable() && b->isChecked()
            && className(b).contains(QLatin1String("TextButton")))
            texts.append(plain(b->text()));
    }
    return texts;
}

// Shows the editor when it is switched off (the menu toggle) or switched on
// but behind another dock tab. Returns how it was opened, or nothing.
QString openEditor(QWidget* main)
{
    const auto toggles = main->findChildren<QAction*>("Action Show Property Editor");
    // Guarded: triggering runs the host's slots, which may delete the action.
    QPointer<QAction> toggle = toggles.isEmpty() ? nullptr : toggles.last();
    QString opened;
    if (toggle && toggle->isEnabled() && !toggle->isChecked()) {
        toggle->activate(QAction::Trigger);
        opened = "menu";
    }
    if (!propertyEditor() && toggle && toggle->isChecked()) {
        if (auto* dock = main->findChild<QDockWidget*>("Property Editor")) {
            dock->show();
            dock->raise();
            if (propertyEditor())
                opened = "tab";
        }
    }
    return opened;
}

// The one row with this label (within the section, when given) and its one
// visible spin box, or a refusal.
QAbstractSpinBox* numberField(QWidget* editor, const QString& label, const QString& section)
{
    QList<Row> matches;
    for (const Row& row : propertyRows(editor)) {
        if (row.label->text().trimmed() == label
            && (section.isEmpty() || row.section.contains(section)))
            matches.append(row);
    }
    if (matches.size() != 1)
        refuse("Select one target; Property Editor row is not unique: " + label);

    QList<QAbstractSpinBox*> fields;
    for (QAbstractSpinBox* box : matches.first().container->findChildren<QAbstractSpinBox*>()) {
        if (box->isVisibleTo(editor))
            fields.append(box);
    }
    if (fields.isEmpty())
        refuse("No editable number field for " + label
               + ". Inspect the control before choosing an action.");
    if (fields.size() > 1)
        refuse("Property Editor field is not unique: " + label);
    return fields.first();
}

// Every row's label, section and value except the written row's value, in
// any order (a rebuilt row may come back elsewhere): the same after a write
// means the editor still shows the object written.
QStringList shownSelection(QWidget* editor, const QString& label, const QString& section)
{
    QStringList rows;
    for (const Row& row : propertyRows(editor)) {
        const bool written = row.label->text().trimmed() == label
                             && (section.isEmpty() || row.section.contains(section));
        const QJsonArray entry{row.section, row.label->text(),
                               written ? QJsonValue() : rowValue(row, editor)};
        rows.append(QString::fromUtf8(QJsonDocument(entry).toJson(QJsonDocument::Compact)));
    }
    rows.sort();
    return rows;
}

// The field shows `v` as closely as its decimals allow.
bool holds(const QAbstractSpinBox* field, double v)
{
    const double shown = field->property("value").toDouble();
    if (auto* fractional = qobject_cast<const QDoubleSpinBox*>(field))
        return std::abs(shown - v) <= 0.5 * std::pow(10.0, -fractional->decimals()) * (1 + 1e-9);
    return shown == v;
}

}  // namespace

QWidget* propertyEditor()
{
    QWidget* found = nullptr;
    for (QWidget* w : QApplication::allWidgets()) {
        if (w->objectName() == QLatin1String("PropertyEditorContents") && w->isVisible()
            && !w->visibleRegion().isEmpty())
            found = w;
    }
    return found;
}

QList<Row> propertyRows(QWidget* editor)
{
    QList<Row> rows;
    for (QLabel* label : editor->findChildren<QLabel*>()) {
        const QString name = label->objectName();
        if ((name != QLatin1String("PropertyLabel") && name != QLatin1String("label"))
            || !label->isVisibleTo(editor) || label->text().trimmed().isEmpty()
            || !label->parentWidget())
            continue;
        rows.append({label, label->parentWidget(), sectionOf(label, editor)});
    }
    return rows;
}

QJsonValue rowValue(const Row& row, QWidget* editor)
{
    QList<QJsonValue> values;
    int checkable = 0;
    QStringList checked;
    auto collect = [&values](const QJsonValue& v) {
        if (!values.contains(v))
            values.append(v);
    };
    for (QWidget* w : row.container->findChildren<QWidget*>()) {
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
    if (values.isEmpty() && checkable == 1)
        return checked.size();
    if (values.size() == 1)
        return values.first();
    if (values.isEmpty() && checkable >= 2 && checked.size() == 1)
        return checked.first();
    return QJsonValue::Null;
}

QString selectionToken(QWidget* editor)
{
    PropertyInspection& state = inspection();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(state.nonce);
    hash.addData(QByteArray::number(state.inputs));
    for (const Row& row : propertyRows(editor)) {
        // The label's address names the row widget for as long as it lives,
        // so rebuilt rows give a new token even with the same texts.
        const QJsonArray entry{QString::number(quintptr(row.label)), row.section,
                               row.label->text(), rowValue(row, editor)};
        hash.addData(QJsonDocument(entry).toJson(QJsonDocument::Compact));
    }
    return QString::fromLatin1(hash.result().toHex().left(24));
}

QJsonObject readPropertyEditor(const QJsonObject& request)
{
    // Anything else would read as true and open the editor.
    if (request.contains("open") && !request.value("open").isBool())
        refuse("Supply \"open\" as true or false.");
    QWidget* main = mainWindow();
    if (QWidget* modal = QApplication::activeModalWidget())
        return {{"window_id", sarnet_window::id(modal)}, {"status", "modal_open"}};

    QWidget* editor = propertyEditor();
    QString opened;
    if (!editor && request.value("open").toBool(true)) {
        opened = openEditor(main);
        editor = propertyEditor();
    }
    if (!editor)
        return {{"window_id", sarnet_window::id(main)}, {"status", "property_editor_unavailable"}};

    const QList<Row> rows = propertyRows(editor);
    QJsonObject result = readRows(editor, rows);
    result["window_id"] = sarnet_window::id(main);
    result["status"] = rows.isEmpty() ? "no_readable_rows" : "visible";
    result["bounds"] = bounds(editor, main);
    result["chosen"] = chosen(editor);
    if (!rows.isEmpty())
        result["selection_token"] = selectionToken(editor);
    if (!opened.isEmpty())
        result["opened"] = opened;
    return result;
}

QJsonObject setProperty(const QJsonObject& request)
{
    if (QApplication::activeModalWidget())
        refuse("Resolve the Drapix dialog before editing properties.");
    QWidget* editor = propertyEditor();
    if (!editor)
        refuse("Drapix's Property Editor is not visible.");

    const QString label = request.value("label").toString();
    const QString section = request.value("section").toString();
    QAbstractSpinBox* field = numberField(editor, label, section);

    const double before = field->property("value").toDouble();
    const double minimum = field->property("minimum").toDouble();
    const double maximum = field->property("maximum").toDouble();
    QJsonObject result{{"label", label}, {"before", before}, {"minimum", minimum}, {"maximum", maximum}, {"value", before}};
    if (!request.contains("value"))
        return result;

    // A value that is not a number is the caller's mistake; reading it as 0
    // would overwrite the user's field with 0.
    if (!request.value("value").isDouble())
        refuse("Supply a finite numeric value.");
    const double v = request.value("value").toDouble();
    auto* whole = qobject_cast<QSpinBox*>(field);
    auto* fractional = qobject_cast<QDoubleSpinBox*>(field);
    if (!whole && !fractional)
        refuse("Unsupported number field: " + label);
    const QString outside = "Value is outside the range Drapix accepts for " + label;
    if (!std::isfinite(v))
        refuse(outside);
    if (v < minimum || v > maximum || (whole && v != std::round(v)))
        refuse(outside);
    if (!field->isEnabled() || field->isReadOnly())
        refuse("Drapix does not allow editing " + label + " for this selection.");

    // Guarded: the host may rebuild its rows, deleting the field, when the
    // value changes or is committed.
    QPointer<QAbstractSpinBox> written(field);
    const QStringList selection = shownSelection(editor, label, section);
    sarnet_spin_box::commit(field, v);

    // Read back from the row the editor shows now, which may be one the host
    // built in place of the written one: it counts only when it still shows
    // the same selection and the requested value.
    QWidget* now = propertyEditor();
    QAbstractSpinBox* readBack = nullptr;
    try {
        if (now)
            readBack = numberField(now, label, section);
    } catch (const Refusal&) {
    }
    if (!readBack && !written)
        refuse("Drapix replaced the field for " + label
               + " while committing it. Read the Property Editor again.");
    if (!readBack || shownSelection(now, label, section) != selection
        || !holds(readBack, v))
        refuse("The write to " + label
               + " is uncertain: Drapix did not show the requested value for the same "
                 "selection afterwards. Read the Property Editor again.");
    result["value"] = readBack->property("value").toDouble();
    return result;
}

QJsonObject setInspectedNumber(const QJsonObject& request)
{
    const QString changed = "Property Editor selection changed. Inspect the selection again.";
    QWidget* editor = propertyEditor();
    if (currentWindow() != mainWindow() || !editor)
        refuse(changed);
    if (request.value("selection_token").toString() != selectionToken(editor))
        refuse(changed);
    if (!request.value("value").isDouble())
        refuse("Supply a finite numeric value.");
    const double v = request.value("value").toDouble();
    if (request.value("label").toString().startsWith(QLatin1String("Thread Length"))
        && (request.value("section").toString() != QLatin1String("Button Properties") || v < 0
            || v > 10))
        refuse("Button thread length requires Button Properties and 0 to 10 mm.");
    return setProperty(request);
}

}  // namespace ui_qt

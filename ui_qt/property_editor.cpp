// The Property Editor: reading its rows with a selection token, and writing
// one number field the way a user would (set, then finish editing).
#include "ui_qt_internal.h"

#include "sarnet_window.h"
#include "spin_box.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QAction>
#include <QApplication>
#include <QCryptographicHash>
#include <QDockWidget>
#include <QDoubleSpinBox>
#include <QEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QPointer>
#include <QSpinBox>
#include <QUuid>
#include <algorithm>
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

QJsonObject readRows(QWidget* editor, const QList<Row>& rows)
{
    QJsonArray list;
    for (const Row& row : rows)
        list.append(describeRow(row, editor));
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
    const auto toggles = main->findChildren<QAction*>(drapix_host::showPropertyEditor);
    // Guarded: triggering runs the host's slots, which may delete the action.
    QPointer<QAction> toggle = toggles.isEmpty() ? nullptr : toggles.last();
    QString opened;
    if (toggle && toggle->isEnabled() && !toggle->isChecked()) {
        toggle->activate(QAction::Trigger);
        opened = "menu";
    }
    if (!propertyEditor() && toggle && toggle->isChecked()) {
        if (auto* dock = main->findChild<QDockWidget*>(drapix_host::propertyEditorDock)) {
            dock->show();
            dock->raise();
            if (propertyEditor())
                opened = "tab";
        }
    }
    return opened;
}

bool matches(const Row& row, const QString& label, const QString& section)
{
    return row.label->text().trimmed() == label
           && (section.isEmpty() || row.section.contains(section));
}

int editDistance(const QString& a, const QString& b)
{
    QList<int> previous(b.size() + 1), current(b.size() + 1);
    for (int j = 0; j <= b.size(); ++j)
        previous[j] = j;
    for (int i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (int j = 1; j <= b.size(); ++j)
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1,
                                   previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
        std::swap(previous, current);
    }
    return previous[b.size()];
}

// The label a caller most likely meant: the same but for case, else one a
// couple of typing slips away; empty when none is close.
QString closeMatch(const QString& label, const QStringList& labels)
{
    for (const QString& l : labels) {
        if (l.compare(label, Qt::CaseInsensitive) == 0)
            return l;
    }
    QString best;
    int bestDistance = std::max(1, std::min(2, int(label.size()) / 3)) + 1;
    for (const QString& l : labels) {
        const int d = editDistance(l.toLower(), label.toLower());
        if (d < bestDistance) {
            best = l;
            bestDistance = d;
        }
    }
    return best;
}

QString quoted(const QString& text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

// The one row with this label (within the section, when given), or a
// refusal; explained, it says what the editor shows instead.
Row matchingRow(QWidget* editor, const QString& label, const QString& section, Wording wording)
{
    const QList<Row> rows = propertyRows(editor);
    QList<Row> found;
    QStringList sections;
    for (const Row& row : rows) {
        if (matches(row, label, section)) {
            found.append(row);
            sections.append(row.section.isEmpty() ? QStringLiteral("no section") : row.section);
        }
    }
    if (found.size() == 1)
        return found.first();
    const QString prefix = QStringLiteral("Select one target; ");
    if (wording == Wording::Exact)
        refuse(prefix + "Property Editor row is not unique: " + label);
    if (found.size() > 1)
        refuse(prefix + "Property Editor row is not unique: " + label + " (in "
               + sections.join(QStringLiteral(", ")) + "); name its \"section\".");

    QStringList labels, inSection;
    for (const Row& row : rows) {
        const QString l = row.label->text().trimmed();
        if (!labels.contains(l))
            labels.append(l);
        if (!section.isEmpty() && row.section.contains(section) && !inSection.contains(l))
            inSection.append(l);
    }
    const QStringList& shown = section.isEmpty() || inSection.isEmpty() ? labels : inSection;
    QString message = prefix + "Property Editor has no row " + quoted(label);
    if (!section.isEmpty())
        message += " in a section containing " + quoted(section);
    const QString close = closeMatch(label, shown);
    if (!close.isEmpty())
        message += " (did you mean " + quoted(close) + "?)";
    if (shown.isEmpty())
        message += "; it shows no rows.";
    else
        message += "; rows are: " + shown.mid(0, 40).join(QStringLiteral(", "))
                   + (shown.size() > 40 ? QStringLiteral(", …") : QString()) + ".";
    refuse(message);
}

struct Target {
    QAbstractSpinBox* field = nullptr;
    QString name;  // the field named in the request, or empty
    QString what;  // the row's label, with the field's name when one was named
};

// The number field of the request's row: its one spin box, or the field its
// "field" names. Refuses otherwise.
Target numberField(QWidget* editor, const QJsonObject& request, Wording wording)
{
    const QString label = request.value("label").toString();
    const QJsonValue named = request.value("field");
    if (!named.isUndefined() && !named.isNull() && !named.isString())
        refuse("Supply \"field\" as the name of one of the row's fields.");
    const QString wanted = named.toString().trimmed();
    const Row row = matchingRow(editor, label, request.value("section").toString(), wording);

    const QList<Field> fields = rowFields(row, editor);
    QStringList names;
    for (const Field& f : fields)
        names.append(f.name);
    // Without a name, only the row's spin boxes count: a text field beside
    // one does not make the number ambiguous.
    QList<Field> boxes;
    QStringList boxNames;
    for (const Field& f : fields) {
        if (qobject_cast<QAbstractSpinBox*>(f.widget)) {
            boxes.append(f);
            boxNames.append(f.name);
        }
    }
    Target target{nullptr, QString(), label};
    QWidget* chosen = nullptr;
    if (!wanted.isEmpty()) {
        for (const Field& f : fields) {
            if (f.name.compare(wanted, Qt::CaseInsensitive) == 0) {
                chosen = f.widget;
                target.name = f.name;
                target.what = label + QLatin1Char(' ') + f.name;
            }
        }
        if (!chosen)
            refuse(label + " has no field " + quoted(wanted)
                   + (names.isEmpty() ? QStringLiteral("; it has no fields.")
                                      : "; its fields are: " + names.join(QStringLiteral(", ")) + "."));
    } else if (boxes.size() > 1) {
        const QString notUnique = "Property Editor field is not unique: " + label;
        if (wording == Wording::Exact)
            refuse(notUnique);
        refuse(notUnique + "; its fields are " + boxNames.join(QStringLiteral(", "))
               + ": name one as \"field\".");
    } else if (!boxes.isEmpty()) {
        chosen = boxes.first().widget;
    }
    target.field = qobject_cast<QAbstractSpinBox*>(chosen);
    if (!target.field)
        refuse("No editable number field for " + target.what
               + ". Inspect the control before choosing an action.");
    return target;
}

// What says which object the editor shows: its sections, and the value of
// each "Name" row with its section. Other rows may change with a write, as
// values derived from the written one do; the written row itself is left
// out.
QStringList shownObject(QWidget* editor, const QString& label, const QString& section)
{
    QStringList identity;
    for (const Row& row : propertyRows(editor)) {
        if (matches(row, label, section))
            continue;
        const QString entry = row.label->text().trimmed() == QLatin1String("Name")
                                  ? QString::fromUtf8(
                                      QJsonDocument(QJsonArray{row.section, rowValue(row, editor)})
                                          .toJson(QJsonDocument::Compact))
                                  : row.section;
        if (!identity.contains(entry))
            identity.append(entry);
    }
    identity.sort();
    return identity;
}

// The field shows `v` as closely as its decimals allow.
bool holds(const QAbstractSpinBox* field, double v)
{
    const double shown = field->property("value").toDouble();
    if (auto* fractional = qobject_cast<const QDoubleSpinBox*>(field))
        return std::abs(shown - v) <= 0.5 * std::pow(10.0, -fractional->decimals()) * (1 + 1e-9);
    return shown == v;
}

QString shortNumber(double v)
{
    return QString::number(v, 'g', 12);
}

}  // namespace

QString selectionToken(QWidget* editor)
{
    PropertyInspection& state = inspection();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(state.nonce);
    hash.addData(QByteArray::number(state.inputs));
    for (const Row& row : propertyRows(editor)) {
        // The label's address names the row widget for as long as it lives,
        // so rebuilt rows give a new token even with the same texts.
        QJsonArray entry{QString::number(quintptr(row.label)), row.section, row.label->text(),
                         rowValue(row, editor)};
        // A row of several fields has no single value; its fields' values
        // count, so a write to one of them spends the token too.
        const QList<Field> fields = rowFields(row, editor);
        if (fields.size() > 1) {
            QJsonArray values;
            for (const Field& f : fields)
                values.append(fieldValue(f.widget));
            entry.append(values);
        }
        hash.addData(QJsonDocument(entry).toJson(QJsonDocument::Compact));
    }
    return QString::fromLatin1(hash.result().toHex().left(24));
}

QJsonObject readPropertyEditor(const QJsonObject& request)
{
    // Anything else would read as true and open the editor; null is absent,
    // as for every optional key.
    const QJsonValue open = request.value("open");
    if (!open.isUndefined() && !open.isNull() && !open.isBool())
        refuse("Supply \"open\" as true or false.");
    QWidget* main = mainWindow();
    // Nothing is read behind a dialog; the status says so, and the dialog's
    // identity lets a caller answer it.
    if (QWidget* modal = QApplication::activeModalWidget())
        return {{"window_id", sarnet_window::id(modal)}, {"status", "modal_open"}};

    QWidget* editor = propertyEditor();
    QString opened;
    if (!editor && open.toBool(true)) {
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

namespace {

// The value a write asks for, refused (before anything changes) where the
// field cannot take it.
double writableValue(const QJsonObject& request, QAbstractSpinBox* field, const QString& what, Wording wording,
                     double minimum, double maximum)
{
    // A value that is not a number is the caller's mistake; reading it as 0
    // would overwrite the user's field with 0.
    if (!request.value("value").isDouble())
        refuse("Supply a finite numeric value.");
    const double v = request.value("value").toDouble();
    auto* whole = qobject_cast<QSpinBox*>(field);
    auto* fractional = qobject_cast<QDoubleSpinBox*>(field);
    if (!whole && !fractional)
        refuse("Unsupported number field: " + what);
    const QString outside = "Value is outside the range Drapix accepts for " + what;
    if (!std::isfinite(v) || v < minimum || v > maximum)
        refuse(outside);
    if (whole && v != std::round(v))
        refuse(wording == Wording::Exact ? outside
                                         : what + " takes whole numbers; " + shortNumber(v) + " is not one.");
    if (!field->isEnabled() || field->isReadOnly())
        refuse("Drapix does not allow editing " + what + " for this selection.");
    return v;
}

// Reads the written field back into result["value"], from the row the editor
// shows now; says what could not be confirmed, or nothing. `object` is what
// the editor showed before the write, `written` the field written.
QString confirmWrite(const QJsonObject& request, const QStringList& object, const QPointer<QAbstractSpinBox>& written,
                     double v, QJsonObject& result)
{
    const QString label = request.value("label").toString();
    const QString section = request.value("section").toString();
    QWidget* now = propertyEditor();
    QAbstractSpinBox* readBack = nullptr;
    try {
        if (now)
            readBack = numberField(now, request, Wording::Exact).field;
    } catch (const Refusal&) {
    }
    QString unconfirmed;
    if (readBack) {
        result["value"] = readBack->property("value").toDouble();
        if (shownObject(now, label, section) != object)
            unconfirmed = "the Property Editor showed another selection afterwards.";
        else if (!holds(readBack, v))
            unconfirmed = "Drapix showed " + shortNumber(readBack->property("value").toDouble())
                          + " afterwards, not " + shortNumber(v) + ".";
    } else if (written) {
        result["value"] = written->property("value").toDouble();
        unconfirmed = "the Property Editor no longer showed the field afterwards; \"value\" is the "
                      "written field's.";
    } else {
        result["value"] = v;
        unconfirmed = "Drapix replaced the field while committing it and showed none in its place; "
                      "\"value\" is the value written, not read back.";
    }
    return unconfirmed;
}

}  // namespace

QJsonObject setProperty(const QJsonObject& request, Wording wording)
{
    if (QApplication::activeModalWidget())
        refuse("Resolve the Drapix dialog before editing properties.");
    QWidget* editor = propertyEditor();
    if (!editor)
        refuse("Drapix's Property Editor is not visible.");

    const QString label = request.value("label").toString();
    const QString section = request.value("section").toString();
    const Target target = numberField(editor, request, wording);
    QAbstractSpinBox* field = target.field;
    const QString& what = target.what;

    const double before = field->property("value").toDouble();
    const double minimum = field->property("minimum").toDouble();
    const double maximum = field->property("maximum").toDouble();
    QJsonObject result{{"label", label}, {"before", before}, {"minimum", minimum}, {"maximum", maximum}, {"value", before}};
    if (!target.name.isEmpty())
        result["field"] = target.name;
    if (!request.contains("value"))
        return result;

    const double v = writableValue(request, field, what, wording, minimum, maximum);

    // Guarded: the host may rebuild its rows, deleting the field, when the
    // value changes or is committed.
    QPointer<QAbstractSpinBox> written(field);
    const QStringList object = shownObject(editor, label, section);
    sarnet_spin_box::commit(field, v);

    // From here on the write has happened: whatever the read-back shows is
    // answered as it is, never as a refusal, so a caller neither retries nor
    // undoes a write the host kept. The field read back is the row the
    // editor shows now, which may be one the host built in place of the
    // written one; the write is confirmed when it shows the requested value
    // and the editor still shows the same object (other rows may have
    // changed with it). What could not be confirmed goes under
    // "unconfirmed".
    const QString unconfirmed = confirmWrite(request, object, written, v, result);
    if (!unconfirmed.isEmpty())
        result["unconfirmed"] = "The write to " + what + " could not be confirmed: " + unconfirmed
                                + " Read the Property Editor again.";
    return result;
}

namespace {

// A rule of Drapix's own, which the guarded write keeps: a button's thread
// is 0 to 10 mm long, and only the Button Properties section sets it.
bool hostAllowsThreadLength(const QString& label, const QString& section, double value)
{
    if (!label.startsWith(QLatin1String("Thread Length")))
        return true;
    return section == QLatin1String("Button Properties") && value >= 0 && value <= 10;
}

}  // namespace

QJsonObject setInspectedNumber(const QJsonObject& request, Wording wording)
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
    if (!hostAllowsThreadLength(request.value("label").toString(), request.value("section").toString(), v))
        refuse("Button thread length requires Button Properties and 0 to 10 mm.");
    return setProperty(request, wording);
}

}  // namespace ui_qt

#include "pattern_properties.h"

#include "drapix_host.h"
#include "main_thread.h"
#include "spin_box.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QDoubleSpinBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QSpinBox>

#include <cmath>
#include <string>

namespace {

const char* const provenance =
    "Drapix Qt Property Editor; reselect and read again to verify model persistence";

struct Failure {
    QString message;
};

[[noreturn]] void fail(const QString& message) { throw Failure{message}; }

// Result buffers are per thread here, so another thread's refusal may use one.
void requireGuiThread()
{
    if (!sarnet_thread::onMainThread())
        fail(QStringLiteral("Must run on Drapix GUI thread"));
}

// Visible as ui_qt reads the Property Editor's rows (common/).
bool visible(const QWidget* w) { return drapix_host::visibleAsRow(w); }

// The single visible label reading `text`: a second one would make it
// impossible to tell which row the agent means. Any label of the
// application counts, not only the Property Editor's row labels that ui_qt
// reads: this probe's contract names the row by its label's text alone.
QLabel* uniqueLabel(const QString& text)
{
    QLabel* found = nullptr;
    for (QWidget* w : QApplication::allWidgets()) {
        auto* label = qobject_cast<QLabel*>(w);
        if (!label || label->text().trimmed() != text || !visible(label))
            continue;
        if (found)
            fail(QStringLiteral("Ambiguous visible property label"));
        found = label;
    }
    if (!found)
        fail(QStringLiteral("Visible property label unavailable"));
    return found;
}

template <typename T>
QList<T*> visibleDescendants(QWidget* ancestor)
{
    QList<T*> found;
    for (T* w : ancestor->findChildren<T*>()) {
        if (visible(w))
            found.append(w);
    }
    return found;
}

// The row's control: the nearest ancestor of the label that holds any visible
// control of that class must hold exactly one. A search up the ancestors, as
// this probe's contract fixes it, where ui_qt looks in the label's row only.
template <typename T>
T* rowControl(QLabel* label, const QString& text)
{
    for (QWidget* ancestor = label->parentWidget(); ancestor; ancestor = ancestor->parentWidget()) {
        const QList<T*> controls = visibleDescendants<T>(ancestor);
        if (controls.size() == 1)
            return controls.first();
        if (controls.size() > 1)
            fail(QStringLiteral("Ambiguous property control: ") + text);
    }
    fail(QStringLiteral("Property control unavailable"));
}

// After a write: the control still shown, else the one the host built in
// its place, in the label's own row only (a neighbouring row's control is
// never taken for it).
template <typename T>
T* shownAgain(const QPointer<T>& kept, const char* text)
{
    if (kept && visible(kept))
        return kept;
    QLabel* label = uniqueLabel(text);
    const QList<T*> controls = visibleDescendants<T>(label->parentWidget());
    if (controls.size() != 1)
        fail(QStringLiteral("Property control unavailable"));
    return controls.first();
}

double number(QObject* o, const char* property) { return o->property(property).toDouble(); }

void pressure(QJsonObject& result, const char* expectedName, bool write, double requested)
{
    requireGuiThread();
    if (QApplication::activeModalWidget())
        fail(QStringLiteral("A modal dialog is active"));
    // Guarded, like the control: the host may rebuild its rows on the write.
    QPointer<QLineEdit> nameField = rowControl<QLineEdit>(uniqueLabel("Name"), "Name");
    const QString expected = QString::fromUtf8(expectedName ? expectedName : "");
    if (expected.isEmpty() || expected != nameField->text())
        fail(QStringLiteral("Selected pattern name does not match expected name"));
    QPointer<QAbstractSpinBox> control = rowControl<QAbstractSpinBox>(uniqueLabel("Pressure"), "Pressure");
    const double before = number(control, "value");
    const double minimum = number(control, "minimum");
    const double maximum = number(control, "maximum");
    auto* intBox = qobject_cast<QSpinBox*>(control.data());
    auto* doubleBox = qobject_cast<QDoubleSpinBox*>(control.data());
    if (!intBox && !doubleBox)
        fail(QStringLiteral("Unsupported pressure control type"));
    result["name"] = nameField->text();
    result["before"] = before;
    result["minimum"] = minimum;
    result["maximum"] = maximum;
    result["control_class"] = QString::fromLatin1(control->metaObject()->className());

    if (write) {
        if (!std::isfinite(requested) || requested < minimum || requested > maximum
            || (intBox && std::round(requested) != requested))
            fail(QStringLiteral("Pressure outside native control range"));
        if (!control->isEnabled() || control->isReadOnly())
            fail(QStringLiteral("Pressure control is not editable"));
        result["write_attempted"] = true;
        const QString uncertain =
            QStringLiteral("Pressure write uncertain: Drapix changed the row or the selected "
                           "pattern while it was written; read the Property Editor again");
        // Synchronous, so the host has stored the edit before we read it back.
        sarnet_spin_box::commit(control, requested);
        // Read back from the rows shown now, which may be ones the host built
        // in place of the written ones: the write counts when they show the
        // pattern named and the requested value. Other rows may have changed
        // with it, as values derived from the pressure do.
        try {
            nameField = shownAgain(nameField, "Name");
            control = shownAgain(control, "Pressure");
        } catch (const Failure&) {
            fail(uncertain);
        }
        if (nameField->text() != expected)
            fail(uncertain);
        if (std::abs(number(control, "value") - requested) > 1e-6)
            fail(QStringLiteral("Pressure control did not retain requested value"));
    }
    result["value"] = number(control, "value");
    result["wrote"] = write;
    result["ok"] = true;
    result["provenance"] = QString::fromLatin1(provenance);
}

QJsonArray ancestry(QLabel* label)
{
    QJsonArray entries;
    QWidget* ancestor = label->parentWidget();
    for (int i = 0; i < 4 && ancestor; ++i, ancestor = ancestor->parentWidget()) {
        QJsonArray controls;
        for (QLineEdit* e : visibleDescendants<QLineEdit>(ancestor))
            controls.append(QJsonObject{{"class", QString::fromLatin1(e->metaObject()->className())},
                                        {"object", e->objectName()},
                                        {"text", e->text()}});
        for (QDoubleSpinBox* s : visibleDescendants<QDoubleSpinBox>(ancestor))
            controls.append(QJsonObject{{"class", QString::fromLatin1(s->metaObject()->className())},
                                        {"object", s->objectName()},
                                        {"value", s->value()}});
        entries.append(QJsonObject{{"class", QString::fromLatin1(ancestor->metaObject()->className())},
                                   {"object", ancestor->objectName()},
                                   {"controls", controls}});
    }
    return entries;
}

void probe(QJsonObject& result)
{
    requireGuiThread();
    for (const char* text : {"Name", "Pressure"})
        result[text] = ancestry(uniqueLabel(text));
}

}  // namespace

extern "C" const char* sarnet_pattern_pressure(const char* expected_name, bool write, double pressure)
{
    // Per thread, so callers on different threads never read each other's answer.
    thread_local std::string result;
    QJsonObject answer;
    try {
        ::pressure(answer, expected_name, write, pressure);
    } catch (const Failure& f) {
        answer["ok"] = false;
        answer["error"] = f.message;
    } catch (...) {
        answer["ok"] = false;
        answer["error"] = QStringLiteral("Unexpected failure");
    }
    result = QJsonDocument(answer).toJson(QJsonDocument::Compact).toStdString();
    return result.c_str();
}

extern "C" const char* sarnet_pattern_property_probe(void)
{
    thread_local std::string result;
    QJsonObject answer;
    try {
        probe(answer);
    } catch (const Failure& f) {
        answer["error"] = f.message;
    } catch (...) {
        answer["error"] = QStringLiteral("Unexpected failure");
    }
    result = QJsonDocument(answer).toJson(QJsonDocument::Compact).toStdString();
    return result.c_str();
}

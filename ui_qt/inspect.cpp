// "inspect": what the current window shows, as a flat list of readable
// controls with accessibility-style roles.
#include "ui_qt_internal.h"

#include "sarnet_window.h"
#include "spin_box.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QTabBar>
#include <QTextEdit>
#include <QToolButton>

namespace ui_qt {
namespace {

// Both callers pass their entries through here, and an entry whose title and value are both empty
// is dropped. An untitled plain button or a line edit with no text thus adds nothing, while an
// untitled checkable button is still listed because its value is "0" or "1".
void append(QJsonArray& list, const char* role, const QString& title, const QString& value)
{
    if (title.isEmpty() && value.isEmpty())
        return;
    // Literal keys: no text is allocated for them, once per control.
    list.append(QJsonObject{{QStringLiteral("role"), QLatin1String(role)},
                            {QStringLiteral("title"), title},
                            {QStringLiteral("value"), value}});
}

// Twelve significant digits hide binary rounding: 0.1 + 0.2 is reported as "0.3", and 1500 as
// "1500" without trailing zeros.
QString number(double value)
{
    return QString::number(value, 'g', 12);
}

const char* buttonRole(const QAbstractButton* button)
{
    // The class name test also catches check boxes that do not derive from QCheckBox.
    if (qobject_cast<const QCheckBox*>(button) || className(button).contains("CheckBox"))
        return "AXCheckBox";
    if (qobject_cast<const QRadioButton*>(button))
        return "AXRadioButton";
    return "AXButton";
}

void appendWidget(QJsonArray& list, QWidget* w, const FieldLabels& labels)
{
    // Remembered so that the label step below runs only if this widget added an entry; otherwise
    // it would relabel the previous widget's.
    const int before = list.size();
    if (auto* label = qobject_cast<QLabel*>(w)) {
        append(list, "AXStaticText", {}, label->text().trimmed());
    } else if (qobject_cast<QAbstractSpinBox*>(w)) {
        // QAbstractSpinBox has no value() of its own, so the number is read through the property
        // that both integer and floating-point spin boxes declare.
        append(list, "AXIncrementor", {}, number(w->property("value").toDouble()));
    } else if (auto* slider = qobject_cast<QAbstractSlider*>(w)) {
        append(list, "AXSlider", {}, number(slider->value()));
    } else if (auto* line = qobject_cast<QLineEdit*>(w)) {
        append(list, "AXTextField", {}, line->text());
    } else if (auto* plainEdit = qobject_cast<QPlainTextEdit*>(w)) {
        append(list, "AXTextField", {}, plainEdit->document()->toPlainText());
    } else if (auto* text = qobject_cast<QTextEdit*>(w)) {
        append(list, "AXTextField", {}, text->toPlainText());
    } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
        append(list, "AXPopUpButton", {}, combo->currentText());
    } else if (auto* tabs = qobject_cast<QTabBar*>(w)) {
        // One entry per tab, with "1" marking the current one; the title is the same plain() text
        // that selectTab compares a pressed label with.
        for (int i = 0; i < tabs->count(); ++i)
            append(list, "AXRadioButton", plain(tabs->tabText(i)),
                   i == tabs->currentIndex() ? "1" : "0");
    } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
        // A button that cannot be checked has an empty value, which tells it apart from an
        // unchecked one, "0".
        const QString value =
            button->isCheckable() ? (button->isChecked() ? "1" : "0") : QString();
        append(list, buttonRole(button), buttonTitle(button), value);
    }
    // A field says which label it belongs to, beside its other keys.
    if (list.size() > before) {
        const QString label = labels.of(w);
        if (!label.isEmpty()) {
            // toObject() gives a copy, so the changed object has to be put back into the array.
            QJsonObject control = list.last().toObject();
            control["field_label"] = label;
            list.replace(list.size() - 1, control);
        }
    }
}

QJsonArray controls(QWidget* window)
{
    QJsonArray list;
    if (auto* menu = qobject_cast<QMenu*>(window)) {
        for (QAction* a : menu->actions()) {
            if (a->isVisible() && !a->isSeparator())
                append(list, "AXMenuItem", plain(a->text()), {});
        }
        return list;
    }
    FieldLabels labels;
    // Depth first, each parent before its children, as findChildren lists them.
    for (QWidget* w : shownWidgets(window, &labels)) {
        if (w->objectName() != QLatin1String(sarnet_spin_box::lineEditName))
            appendWidget(list, w, labels);
    }
    return list;
}

QString visibleText(QWidget* window)
{
    QStringList pieces;
    for (QLabel* label : window->findChildren<QLabel*>()) {
        const QString text = label->text().trimmed();
        // isVisibleTo() asks whether the label would show once the window does, so text on hidden
        // pages is left out whatever the window's own state.
        if (label->isVisibleTo(window) && !text.isEmpty())
            pieces.append(text);
    }
    for (QTextEdit* edit : window->findChildren<QTextEdit*>()) {
        if (edit->isVisibleTo(window))
            pieces.append(edit->toPlainText());
    }
    if (auto* box = qobject_cast<QMessageBox*>(window))
        pieces.append(box->text());
    return pieces.join(QLatin1Char(' '));
}

}  // namespace

// Tries text, default action, tooltip and accessible name in turn, so an icon-only button still
// gets a name. press() matches labels against this result, so a change in the order changes which
// labels it accepts.
QString buttonTitle(const QAbstractButton* button)
{
    QString title = plain(button->text());
    if (title.isEmpty()) {
        auto* tool = qobject_cast<const QToolButton*>(button);
        if (tool && tool->defaultAction())
            title = plain(tool->defaultAction()->text());
    }
    if (title.isEmpty())
        title = plain(button->toolTip());
    if (title.isEmpty())
        title = plain(button->accessibleName());
    return title;
}

QJsonObject describe(QWidget* window)
{
    // The frame includes the title bar and borders, and globalPoint() scales its fractions by the
    // same rectangle: at width 800, a fraction of 0.5 lands round(0.5 * 799) = 400 pixels from the
    // left edge.
    const QRect frame = window->frameGeometry();
    // An open menu is reported as modal too, but only the active modal widget gets "visible_text".
    const bool activeModal = window == QApplication::activeModalWidget();
    QJsonObject result{
        {"window_id", sarnet_window::id(window)},
        {"title", window->windowTitle()},
        {"modal", activeModal || qobject_cast<QMenu*>(window) != nullptr},
        {"width", frame.width()},
        {"height", frame.height()},
        {"controls", controls(window)},
    };
    if (activeModal)
        result["visible_text"] = visibleText(window);
    return result;
}

QJsonObject inspect(const QJsonObject&, QWidget* window)
{
    return describe(window);
}

}  // namespace ui_qt

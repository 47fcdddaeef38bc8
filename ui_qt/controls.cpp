// Text boxes, sliders and dials, radio groups and tool buttons with a menu
// as elements: read, set by value, typed into at the end, chosen from, each
// as a user does it so the host's own signals fire.
#include "elements.h"
#include "effects.h"
#include "widget_kinds.h"

#include <QAbstractSlider>
#include <QApplication>
#include <QComboBox>
#include <QDial>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QProgressDialog>
#include <QRadioButton>
#include <QScrollBar>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>

namespace ui_qt {
namespace {

// Turns five families of Qt widget into snapshot elements and carries out the writes, menu choices
// and text reads asked of them. controlKinds pairs a test with a describing function for each
// family, and the describing functions cast without checking, so the test must have accepted the
// widget first. Writes and actions start from a lease, find the family again and return false when
// the request is not theirs. Bad input ends in refuse, and the code after such a call relies on it
// not returning. Writes then read the widget again and add "uncertain" to the answer when the
// result differs.
constexpr int shownTextLength = 200;
// The refusal in readText spells this limit out as 20000, so the two have to change together.
constexpr int maxReadLength = 20000;
// Counted in QString's UTF-16 units; the refusal in setTextArea repeats the number in its text.
constexpr int maxWrittenLength = 100000;

// Tries the label found near the widget, then its accessible name, then its object name. The
// result is empty when none of the three is set.
QString labelOf(const QWidget* w, const SnapshotContext& context)
{
    QString label = context.labels.near(w);
    if (label.isEmpty())
        label = plain(w->accessibleName());
    return label.isEmpty() ? w->objectName() : label;
}

void commonStates(const QWidget* w, QStringList& states)
{
    if (!w->isEnabled())
        states << "disabled";
    // A compound widget may hand its focus to an inner one; without asking the proxy it would not
    // be reported as focused while the user types in it.
    if (w->hasFocus() || (w->focusProxy() && w->focusProxy()->hasFocus()))
        states << "focused";
}

// --- Text areas ---

QString areaText(const QWidget* w)
{
    if (auto* plainEdit = qobject_cast<const QPlainTextEdit*>(w))
        return plainEdit->toPlainText();
    // QPlainTextEdit and QTextEdit share no base class that offers the text, so each is cast
    // separately. Whatever is not the first is taken to be the second, which holds only for
    // widgets takesTextArea accepts.
    return static_cast<const QTextEdit*>(w)->toPlainText();
}

bool areaReadOnly(const QWidget* w)
{
    if (auto* plainEdit = qobject_cast<const QPlainTextEdit*>(w))
        return plainEdit->isReadOnly();
    return static_cast<const QTextEdit*>(w)->isReadOnly();
}

bool takesTextArea(const QWidget* w)
{
    return qobject_cast<const QPlainTextEdit*>(w) || qobject_cast<const QTextEdit*>(w);
}

bool describeTextArea(QWidget* w, SnapshotContext& context)
{
    const QString all = areaText(w);
    Element e;
    e.object = e.widget = w;
    e.role = "textarea";
    e.label = labelOf(w, context);
    e.section = context.sectionOf(w);
    // Only the start is shown, with the full size beside it: a text of 5000 characters gives a
    // value of 200 and a length of 5000, and readText can fetch the rest in pieces.
    e.value = all.left(shownTextLength);
    e.extra["length"] = all.size();
    commonStates(w, e.states);
    if (areaReadOnly(w))
        e.states << "read_only";
    context.add(e);
    return true;
}

// What typing at the cursor does: one edit the host hears through its
// document's change signals, and the user can undo.
void typeAtCursor(QWidget* w, const QString& text, bool replaceAll)
{
    // A generic lambda, since the two editor classes have the same cursor methods but no common
    // base declaring them.
    auto edit = [&](auto* area) {
        QTextCursor cursor = area->textCursor();
        cursor.movePosition(QTextCursor::End);
        if (replaceAll)
            cursor.select(QTextCursor::Document);
        // Inserting replaces what the cursor has selected: the whole document for replaceAll,
        // otherwise nothing, so the text lands at the end wherever the user's cursor stood.
        cursor.insertText(text);
        // textCursor() gave a copy, so the editor's own cursor and selection follow only once it
        // is handed back.
        area->setTextCursor(cursor);
    };
    if (auto* plainEdit = qobject_cast<QPlainTextEdit*>(w))
        edit(plainEdit);
    else
        edit(static_cast<QTextEdit*>(w));
}

// --- Sliders and dials (scroll bars are parts of the views they scroll) ---

bool takesSlider(const QWidget* w)
{
    // QScrollBar is itself a QAbstractSlider, so the first cast alone would let it in.
    // setWidgetKindValue asks this same test before it writes.
    return qobject_cast<const QAbstractSlider*>(w) && !qobject_cast<const QScrollBar*>(w);
}

bool describeSlider(QWidget* w, SnapshotContext& context)
{
    auto* slider = static_cast<QAbstractSlider*>(w);
    Element e;
    e.object = e.widget = w;
    e.role = qobject_cast<QDial*>(w) ? "dial" : "slider";
    e.label = labelOf(w, context);
    e.section = context.sectionOf(w);
    // The value, not the handle's position: with tracking off, the two differ while the handle is
    // being dragged.
    e.value = slider->value();
    e.extra["range"] = QJsonArray{slider->minimum(), slider->maximum()};
    commonStates(w, e.states);
    context.add(e);
    return true;
}

// --- Radio groups: a group box of radio buttons is one element ---

QList<QRadioButton*> radios(const QWidget* box)
{
    QList<QRadioButton*> found;
    // The search goes through all levels below the box. Visibility is judged relative to the box,
    // so the choices are still found when the box itself is hidden, for instance on a tab that is
    // not in front.
    for (QRadioButton* r : box->findChildren<QRadioButton*>())
        if (r->isVisibleTo(box))
            found << r;
    return found;
}

// The box's descendants visible to it (as isVisibleTo(box)) that take the
// focus, and its visible radio buttons, in one descent: every group box is
// asked in every snapshot, and asking each descendant for its way up to the
// box, over two lists of them, cost as much as the walk of the window.
void countChoices(const QWidget* parent, bool parentVisible, int& controls, int& choices)
{
    for (const QObject* child : parent->children()) {
        if (!child->isWidgetType())
            continue;
        auto* w = static_cast<const QWidget*>(child);
        // A child that is a window of its own does not depend on its parent being visible, which
        // is how isVisibleTo judges it too.
        const bool visible = !w->isHidden() && (w->isWindow() || parentVisible);
        if (visible) {
            controls += w->focusPolicy() != Qt::NoFocus;
            choices += qobject_cast<const QRadioButton*>(w) != nullptr;
        }
        // Hidden widgets are descended into as well, because a window below one may still count as
        // visible.
        countChoices(w, visible, controls, choices);
    }
}

bool takesRadioGroup(const QWidget* w)
{
    // A checkable box has an on/off state of its own, for which the radio group element has no
    // place.
    auto* box = qobject_cast<const QGroupBox*>(w);
    if (!box || box->isCheckable())
        return false;
    // Only a box that holds nothing but its choices (and their labels).
    int controls = 0, choices = 0;
    countChoices(box, true, controls, choices);
    // A radio button takes the focus by default and so adds to both counts, while a plain label
    // adds to neither. Three radio buttons and a line edit give 4 controls against 3 choices, and
    // the box is not taken as a group.
    return choices >= 2 && controls == choices;
}

bool describeRadioGroup(QWidget* w, SnapshotContext& context)
{
    Element e;
    e.object = e.widget = w;
    e.role = "radiogroup";
    e.label = plain(static_cast<QGroupBox*>(w)->title());
    if (e.label.isEmpty())
        e.label = labelOf(w, context);
    e.section = context.sectionOf(w);
    QJsonArray choices;
    QJsonArray disabled;
    // Stays null when no button is checked. Should several be checked, as is possible with
    // auto-exclusion off, the last one in the list is reported.
    e.value = QJsonValue::Null;
    for (QRadioButton* r : radios(w)) {
        choices << plain(r->text());
        if (r->isChecked())
            e.value = plain(r->text());
        if (!r->isEnabled())
            disabled << plain(r->text());
    }
    e.extra["choices"] = choices;
    if (!disabled.isEmpty())
        e.extra["disabled_choices"] = disabled;
    commonStates(w, e.states);
    context.add(e);
    return true;
}

// --- Tool buttons with a drop-down menu ---

bool takesMenuButton(const QWidget* w)
{
    auto* button = qobject_cast<const QToolButton*>(w);
    return button && button->menu();
}

// Gives a menu text as the user sees it, without mnemonic marks. Doubled ampersands are parked as
// a control character first, or removing the single ones would take them too: "Save && &Close"
// becomes "Save & Close".
QString shownText(QString text)
{
    return text.replace(QLatin1String("&&"), QString(QChar(0x1))).remove('&').replace(QChar(0x1), '&').trimmed();
}

bool describeMenuButton(QWidget* w, SnapshotContext& context)
{
    auto* button = static_cast<QToolButton*>(w);
    Element e;
    e.object = e.widget = w;
    e.role = "menubutton";
    e.label = buttonTitle(button);
    e.section = context.sectionOf(w);
    // Lists the menu as it is now, disabled items included. One that is filled only as it opens
    // may show no items here, which chooseFromMenu allows for.
    QJsonArray items;
    for (QAction* a : button->menu()->actions())
        if (a->isVisible() && !a->isSeparator())
            items << shownText(a->text());
    e.extra["items"] = items;
    commonStates(w, e.states);
    if (button->menu()->isVisible())
        e.states << "expanded";
    context.add(e);
    return true;
}

// --- Progress bars: how far long work is, and what it says it does ---

bool takesProgressBar(const QWidget* w)
{
    return qobject_cast<const QProgressBar*>(w);
}

bool describeProgressBar(QWidget* w, SnapshotContext& context)
{
    auto* bar = static_cast<QProgressBar*>(w);
    Element e;
    e.object = e.widget = w;
    e.role = "progressbar";
    // A progress dialog's bar is labelled by what the dialog says it does.
    auto* dialog = qobject_cast<QProgressDialog*>(w->window());
    // An empty dialog text is kept as an empty label; labelOf is asked only for bars outside a
    // progress dialog.
    e.label = dialog ? dialog->labelText().trimmed() : labelOf(w, context);
    e.section = context.sectionOf(w);
    // May lie below the range: a Qt bar of 0 to 100 that has not started yet has the value -1.
    e.value = bar->value();
    e.extra["range"] = QJsonArray{bar->minimum(), bar->maximum()};
    // Qt shows a bar with the range 0 to 0 as busy, with no known number of steps. The test takes
    // any range of zero length.
    if (bar->minimum() == bar->maximum())
        e.states << "busy";
    commonStates(w, e.states);
    context.add(e);
    return true;
}

// Finds the first visible item whose shown text matches exactly, in the form describeMenuButton
// lists. Submenus are not searched, and a disabled item is returned too, so callers check that
// themselves.
QAction* menuItem(QMenu* menu, const QString& item)
{
    for (QAction* a : menu->actions())
        if (a->isVisible() && !a->isSeparator() && shownText(a->text()) == item)
            return a;
    return nullptr;
}

// The writes of setWidgetKindValue, one a kind; `label` names the element
// in refusals.
void setSlider(QAbstractSlider* slider, const QString& label, const QJsonValue& value, QJsonObject& answer)
{
    // Once these checks pass, the number is whole and inside the slider's int range, so the
    // conversions to int below lose nothing: 2.5 is refused because its floor is 2.
    const double v = value.toDouble(qQNaN());
    if (!value.isDouble() || v != std::floor(v) || v < slider->minimum() || v > slider->maximum())
        refuse(label + " takes whole numbers from " + QString::number(slider->minimum()) + " to "
               + QString::number(slider->maximum()) + ".");
    // As a drag of the handle: the position moves, then the value.
    slider->setSliderPosition(int(v));
    // With tracking on, moving the position has already changed the value. With it off, only the
    // handle has moved, and the value needs its own call.
    if (!slider->hasTracking())
        slider->setValue(int(v));
    // Read again, not echoed, because a slot of the host may have moved the slider in answer to
    // the change.
    answer["value"] = slider->value();
    if (slider->value() != int(v))
        answer["uncertain"] = "Drapix shows another value than the one written.";
}

void chooseRadio(QWidget* w, const QString& label, const QJsonValue& value, QJsonObject& answer)
{
    QStringList texts;
    QRadioButton* chosen = nullptr;
    for (QRadioButton* r : radios(w)) {
        texts << plain(r->text());
        // Compared in the same plain form that describeRadioGroup lists. If two choices share a
        // text, the last one is taken; a value that is not a string matches none and leads to the
        // refusal below.
        if (value.isString() && plain(r->text()) == value.toString())
            chosen = r;
    }
    if (!chosen)
        refuse(label + " offers " + texts.join(", ") + ": supply one of them as a string.");
    if (!chosen->isEnabled())
        refuse("Drapix does not allow choosing " + value.toString() + " in " + label + " now.");
    // The click runs the host's slots, which may delete the button, so it is looked at afterwards
    // only through this guard.
    QPointer<QRadioButton> alive(chosen);
    // A choice already checked is not clicked again; the host hears nothing, and the answer still
    // reports it as taken.
    if (!chosen->isChecked())
        chosen->click();
    const bool taken = alive && alive->isChecked();
    answer["value"] = taken ? QJsonValue(value.toString()) : QJsonValue(QJsonValue::Null);
    if (!taken)
        answer["uncertain"] = "The choice is not checked afterwards; the host may have refused it.";
}

void setTextArea(QWidget* w, const QString& label, const QJsonValue& value, QJsonObject& answer)
{
    if (!value.isString())
        refuse("Supply the text for " + label + " as a string.");
    if (value.toString().size() > maxWrittenLength)
        refuse("Text is limited to 100000 characters.");
    if (areaReadOnly(w))
        refuse(label + " is read-only; nothing was typed.");
    typeAtCursor(w, value.toString(), true);
    answer["value"] = areaText(w).left(shownTextLength);
    answer["length"] = areaText(w).size();
    // The editor may hand back other characters than it was given: Qt returns a no-break space as
    // an ordinary space, so such a text is marked uncertain although it was typed.
    if (areaText(w) != value.toString())
        answer["uncertain"] = "The text box holds another text than the one written.";
}

void setEditableCombo(QComboBox* combo, const QString& label, const QJsonValue& value, QJsonObject& answer)
{
    if (!value.isString())
        refuse("Supply the text for " + label + " as a string.");
    // Typed over and finished, as a user who types and moves on; no
    // Enter, which in a dialog presses its default button.
    QLineEdit* line = combo->lineEdit();
    line->selectAll();
    // Replaces the selected text and, unlike setText, is subject to the line edit's validator, one
    // reason why the text may differ afterwards.
    line->insert(value.toString());
    // Sent by hand, because Qt emits it on Enter or when the focus leaves, and neither happens
    // here.
    emit line->editingFinished();
    answer["value"] = combo->currentText();
    if (combo->currentText() != value.toString())
        answer["uncertain"] = "The combo box shows another text than the one written.";
}

// "append": the text typed at the end of a text box or line edit, as the
// user types it.
void appendText(QWidget* w, const Lease& lease, const QString& label, const QJsonObject& request,
                QJsonObject& answer)
{
    const QJsonValue text = request.value("text");
    if (!text.isString())
        refuse("Supply the \"text\" to add at the end of " + label + ".");
    if (w && takesTextArea(w)) {
        if (areaReadOnly(w))
            refuse(label + " is read-only; nothing was typed.");
        const int before = int(areaText(w).size());
        typeAtCursor(w, text.toString(), false);
        answer["length"] = areaText(w).size();
        // Compares sizes only: 120 characters and 30 typed should make 150. A host that trims or
        // rejects the addition shows up as another number.
        if (areaText(w).size() != before + text.toString().size())
            answer["uncertain"] = "The text box did not grow by the text typed.";
        return;
    }
    if (auto* line = qobject_cast<QLineEdit*>(w)) {
        if (line->isReadOnly())
            refuse(label + " is read-only; nothing was typed.");
        // A line edit is written as a whole, its present text with the addition behind it, through
        // the same field writing whose outcome tells whether the text was kept.
        const FieldWrite written = writeFieldAsUser(line, label, line->text() + text.toString());
        answer["value"] = written.value;
        if (!written.same)
            answer["uncertain"] = "Drapix shows another value than the one written.";
        return;
    }
    refuse(lease.ref + " (the " + lease.what + ") is not a text box.");
}

// "choose": the tool button's menu opened on a later turn, and the item
// chosen inside the menu's own loop.
void chooseFromMenu(QWidget* w, const Lease& lease, const QString& label, const QJsonObject& request,
                    QJsonObject& answer)
{
    auto* button = qobject_cast<QToolButton*>(w);
    if (!button || !button->menu())
        refuse(lease.ref + " (the " + lease.what + ") has no menu to choose from.");
    const QString item = request.value("item").toString();
    if (item.isEmpty())
        refuse("Supply the menu \"item\" to choose.");
    // An item that is missing or disabled in a filled menu is refused at once, while the caller
    // can still be told. An empty menu passes, and the item is looked for when it has opened.
    QAction* known = menuItem(button->menu(), item);
    // A menu filled as it opens is checked once open.
    if (!button->menu()->actions().isEmpty() && (!known || !known->isEnabled()))
        refuse(label + " offers no enabled item '" + item + "'.");
    const QString what = "act choose " + lease.ref;
    QPointer<QToolButton> guard(button);
    // The lambda holds copies of the texts and a guarded pointer, since this call's arguments are
    // gone by the time it runs. The button may have been deleted, hidden or disabled meanwhile, so
    // it is tested again.
    deferGuarded(button, what, [guard, item, what] {
        if (!guard || !guard->isVisible() || !guard->isEnabled()) {
            cancelDeferred(what + ": the button is no longer shown and enabled");
            return;
        }
        // The timer has to be set before showMenu, which returns only after the menu has closed;
        // set later, it would find no open menu to choose from.
        QPointer<QMenu> menu = guard->menu();
        // Chosen inside the menu's own loop, as the user's click would.
        QTimer::singleShot(0, menu, [menu, item, what] {
            // Looked up afresh, because opening the menu may have rebuilt its actions.
            QAction* a = menu ? menuItem(menu, item) : nullptr;
            if (!menu || !menu->isVisible() || !a || !a->isEnabled()) {
                cancelDeferred(what + ": the menu offered no enabled item '" + item + "'");
                // Without closing it, the menu would stay open and showMenu would go on waiting.
                if (menu)
                    menu->close();
                return;
            }
            // An item that leads to a submenu has nothing to run itself, so a false result is
            // reported only for the others.
            if (!chooseMenuItem(menu, a) && !a->menu())
                cancelDeferred(what + ": the menu did not run the item");
        });
        guard->showMenu();
    });
    // Says only that the choice is pending; later failures go through cancelDeferred, not into
    // this answer.
    answer["queued"] = true;
    answer["item"] = item;
}

}  // namespace

// Built on the first call and kept for the life of the program, so the reference stays valid. The
// five tests accept unrelated widget classes, so no widget matches two entries.
const QList<ElementKind>& controlKinds()
{
    static const QList<ElementKind> kinds = {
        {"text_area", takesTextArea, describeTextArea},
        {"slider", takesSlider, describeSlider},
        {"radio_group", takesRadioGroup, describeRadioGroup},
        {"menu_button", takesMenuButton, describeMenuButton},
        {"progress_bar", takesProgressBar, describeProgressBar},
    };
    return kinds;
}

// Returns false with the answer untouched when the object is no widget or of a kind not written
// here, such as a menu button, a progress bar or a combo box that is not editable. The tests are
// asked anew: a group box that has since gained a line edit is no longer written as a radio group.
bool setWidgetKindValue(const Lease& lease, const QJsonValue& value, QJsonObject& answer)
{
    auto* w = qobject_cast<QWidget*>(lease.object);
    const QString label = lease.label.isEmpty() ? lease.ref : lease.label;
    if (auto* slider = qobject_cast<QAbstractSlider*>(w); slider && takesSlider(w))
        setSlider(slider, label, value, answer);
    else if (w && takesRadioGroup(w))
        chooseRadio(w, label, value, answer);
    else if (w && takesTextArea(w))
        setTextArea(w, label, value, answer);
    else if (auto* combo = qobject_cast<QComboBox*>(w); combo && combo->isEditable() && combo->lineEdit())
        setEditableCombo(combo, label, value, answer);
    else
        return false;
    return true;
}

// False means the verb is not handled here. A known verb on an unsuitable element is refused
// instead.
bool actOnControl(const QString& verb, const Lease& lease, const QJsonObject& request, QJsonObject& answer)
{
    auto* w = qobject_cast<QWidget*>(lease.object);
    const QString label = lease.label.isEmpty() ? lease.ref : lease.label;
    if (verb == QLatin1String("append"))
        appendText(w, lease, label, request, answer);
    else if (verb == QLatin1String("choose"))
        chooseFromMenu(w, lease, label, request, answer);
    else
        return false;
    return true;
}

QJsonObject readText(const QJsonObject& request, QWidget* window)
{
    QWidget* w = nullptr;
    if (request.contains("ref")) {
        w = qobject_cast<QWidget*>(resolveRef(request.value("ref").toString()).object);
    } else {
        // Without a ref, the search accepts text areas and line edits. A ref may name any element,
        // which is why the kind is tested again below.
        w = targetWidget(request, window, "text box",
                         [](const QWidget* c) { return takesTextArea(c) || qobject_cast<const QLineEdit*>(c) != nullptr; });
    }
    QString all;
    if (w && takesTextArea(w))
        all = areaText(w);
    else if (auto* line = qobject_cast<QLineEdit*>(w))
        all = line->text();
    else
        refuse("That element is not a text box.");
    // toInt falls back to its default when the key is absent or not a whole number, so "offset":
    // "5" given as a string reads from 0.
    const int offset = request.value("offset").toInt(0);
    const int max = request.value("max").toInt(2000);
    if (offset < 0 || max < 1 || max > maxReadLength)
        refuse("Supply \"offset\" from 0 and \"max\" from 1 to 20000.");
    // For 4500 characters, offset 0 and max 2000 give the first 2000 and truncated true; offset
    // 4000 gives the last 500 and false. An offset of 5000 gives an empty text, not a refusal.
    return {{"text", all.mid(offset, max)}, {"offset", offset}, {"length", all.size()}, {"truncated", offset + max < all.size()}};
}

}  // namespace ui_qt

// "act": an action on one element, named by its reference or by its label:
// press it, open its context menu, set it (a field, or a Property Editor row
// of any kind under the selection token), or type into it. Every check runs
// before anything changes; the answer names the effect to ask for.
#include "effects.h"
#include "widget_kinds.h"

#include "sarnet_window.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPointingDevice>
#include <QTabBar>
#include <algorithm>

namespace ui_qt {
namespace {

// Counted in QString's UTF-16 units, so a character outside the basic plane uses two. The refusal
// in typeInto spells the number out, so the two change together.
constexpr int maxTextLength = 2048;

// The verbs left once actOnWidgetKind has declined a request. A new value needs its word in noun,
// its roles in fits and its case in act.
enum class Doing {
    Press,
    ContextMenu,
    Set,
    Type
};

// A "do" that is absent or not a string reads as an empty name and is refused. No value is
// returned after that last call because refuse leaves by throwing a Refusal.
Doing readDoing(const QJsonObject& request)
{
    const QString name = request.value("do").toString();
    if (name == QLatin1String("press"))
        return Doing::Press;
    if (name == QLatin1String("context_menu"))
        return Doing::ContextMenu;
    if (name == QLatin1String("set"))
        return Doing::Set;
    if (name == QLatin1String("type"))
        return Doing::Type;
    refuse("Supply \"do\" as \"press\", \"context_menu\", \"set\" or \"type\", or for a row, a text box, a "
           "menu button or a drag one of select, add_to_selection, expand, collapse, scroll_to, activate, "
           "check, uncheck, edit, append, choose, drag.");
}

// The word goes into targetRef's refusals, which add a plain "s" for several matches, so each word
// here must form its plural that way.
const char* noun(Doing doing)
{
    switch (doing) {
    case Doing::Press:
        return "control";
    case Doing::Set:
    case Doing::Type:
        return "field";
    case Doing::ContextMenu:
        break;
    }
    return "element";
}

// Filters the elements a label may name. An element named by its ref never passes through here, so
// the press and set code must still refuse what it cannot handle.
bool fits(Doing doing, const QString& role, const ElementKind* kind)
{
    // A kind that says how it is pressed or set takes that action.
    if ((doing == Doing::Press && kind && kind->press) || (doing == Doing::Set && kind && kind->set))
        return true;
    static const QStringList pressable{"button", "togglebutton", "checkbox", "radio", "tab", "menu",
                                       "menuitem", "menuitemcheckbox", "menuitemradio"};
    static const QStringList settable{"row", "textbox", "spinbutton", "combobox", "checkbox", "radio",
                                      "keysequence", "slider", "dial", "radiogroup", "textarea"};
    static const QStringList typeable{"row", "textbox", "spinbutton", "combobox", "canvas", "textarea"};
    switch (doing) {
    case Doing::Press:
        return pressable.contains(role);
    case Doing::Set:
        return settable.contains(role);
    case Doing::Type:
        return typeable.contains(role);
    case Doing::ContextMenu:
        break;
    }
    // Roles beginning with "menuitem" are left out because contextMenuLease refuses the items of a
    // menu; the role "menu" still passes.
    return role != QLatin1String("menuitem") && !role.startsWith(QLatin1String("menuitem"));
}

// Labels compared as a user reads them: a trailing ellipsis says only that
// a dialog follows.
QString spoken(QString label)
{
    // At most one ellipsis is removed, and the trim comes last so that "Open ..." gives "Open"
    // without its trailing space. Case is kept.
    if (label.endsWith(QChar(0x2026)))
        label.chop(1);
    else if (label.endsWith(QLatin1String("...")))
        label.chop(3);
    return label.trimmed();
}

// Typing slips between two labels, for the closest ones (at most 3 counted).
int distance(const QString& a, const QString& b)
{
    // The difference in length is a lower bound on the slips, so a gap above 3 is already past the
    // 2 that closeness accepts and the table need not be filled.
    if (qAbs(a.size() - b.size()) > 3)
        return 4;
    // Edit distance with one row kept: row[j] is the cost of turning the first i characters of a
    // into the first j of b. Two swapped letters cost two replacements, so "fold" against "flod"
    // gives 2.
    QList<int> row(b.size() + 1);
    for (int j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (int i = 1; i <= a.size(); ++i) {
        // Holds the previous row's value at j - 1, which the loop below has overwritten by the
        // time it is needed; "above" saves the next one before row[j] changes.
        int diagonal = row[0];
        row[0] = i;
        for (int j = 1; j <= b.size(); ++j) {
            const int above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// How close a label is to the one asked for: 0 is closest; -1 not close.
int closeness(const QString& asked, const QString& label)
{
    // Smaller ranks first. Asked for "Save", the label "save" scores 0 and "Save Project" 1; asked
    // for "Sabe", the label "Save" is one slip away and scores 2. Two slips score 3, and anything
    // further is -1.
    const QString a = asked.toLower(), l = label.toLower();
    if (a == l)
        return 0;
    // Every string contains the empty one, so both sides must be non-empty before containment
    // counts as close.
    if (!a.isEmpty() && (l.contains(a) || a.contains(l)) && !l.isEmpty())
        return 1;
    const int slips = distance(a, l);
    return slips <= 2 ? 1 + slips : -1;
}

// The windows a user can reach now: the open dialog or menu, else every one.
QList<QWidget*> reachableWindows(const QJsonObject& request)
{
    // A window named in the request is searched even when a dialog or menu covers it; act still
    // calls checkReachable on the element found there.
    if (request.contains("window"))
        return {hostWindowById(request.value("window"))};
    // The popup is asked for before the modal dialog because a menu can be open on top of a
    // dialog, and then the menu is what the user can reach. Tooltips and popups of web content do
    // not count.
    QWidget* popup = QApplication::activePopupWidget();
    if (popup && !inWebContent(popup) && popup->windowType() != Qt::ToolTip)
        return {popup};
    QWidget* modal = QApplication::activeModalWidget();
    if (modal && !inWebContent(modal))
        return {modal};
    return hostWindows();
}

struct Match {
    QString ref;
    QString label;
    QString where;  // "the main window 'Drapix', 2D Pattern Window"
};

// The reference the request names, by "ref" or by a label exactly one
// element the action fits carries; refused with those it could mean.
QString targetRef(const QJsonObject& request, Doing doing)
{
    // A ref wins over a label given with it, and is passed on unchecked: act resolves it and the
    // action itself decides whether the element suits.
    if (request.contains("ref"))
        return request.value("ref").toString();
    const QString label = request.value("label").toString();
    if (label.isEmpty())
        refuse("Supply the element's \"ref\" from a snapshot, or its \"label\".");
    const QString section = request.value("section").toString();
    // Static texts too: a list entry's context menu is opened on its text.
    SnapshotOptions options;
    options.interactiveOnly = false;
    QList<Match> matches;
    QList<QPair<int, Match>> near;
    for (QWidget* window : reachableWindows(request)) {
        const WindowSnapshot snap = snapshotWindow(window, options);
        const QString windowName = describeWindow(window);
        for (int i = 0; i < snap.elements.size(); ++i) {
            const Element& e = snap.elements[i];
            // The section is matched as a case-sensitive part of the element's own section, so a
            // fragment of its title is enough. An empty section lets every section through.
            if (!fits(doing, e.role, snap.kinds[i]) || (!section.isEmpty() && !e.section.contains(section)))
                continue;
            // Each fitting element gets a lease before its label is compared, so that the refusals
            // below can list refs that the caller can use in the next request.
            Match m{leaseRef(e, snap.kinds[i], window), e.label, windowName};
            if (!e.section.isEmpty())
                m.where += ", " + e.section;
            // An exact match keeps case: asking for "save" does not act on "Save" but offers it
            // among the closest, with score 0.
            if (spoken(e.label) == spoken(label))
                matches.append(m);
            else if (const int c = closeness(spoken(label), spoken(e.label)); c >= 0)
                near.append({c, m});
        }
    }
    const QString what = QString::fromLatin1(noun(doing));
    // Several matches are never settled by picking one. Ten are listed with their places, so 12
    // matches end in "and 2 more".
    if (matches.size() > 1) {
        QStringList listed;
        for (int i = 0; i < matches.size() && i < 10; ++i)
            listed.append(matches[i].ref + " (" + matches[i].where + ")");
        if (matches.size() > 10)
            listed.append("and " + QString::number(matches.size() - 10) + " more");
        refuse("'" + label + "' names " + QString::number(matches.size()) + " " + what + "s: "
               + listed.join(", ") + "; act on one by its ref.");
    }
    if (matches.isEmpty()) {
        QString message = "No " + what + " Drapix shows now is labelled '" + label + "'"
                          + (section.isEmpty() ? QString() : " in a section '" + section + "'");
        // A stable sort keeps elements of equal score in the order in which the windows were
        // searched, so the same screen gives the same list.
        std::stable_sort(near.begin(), near.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        QStringList labels;
        QHash<QString, QStringList> refs;
        for (const auto& [score, m] : near) {
            // Five different labels at most, but all the refs of a label already taken are still
            // gathered once the list is full. Scored elements labelled A, B, A come out as A with
            // two refs and B with one.
            if (!refs.contains(m.label)) {
                if (labels.size() == 5)
                    continue;
                labels.append(m.label);
            }
            refs[m.label].append(m.ref);
        }
        QStringList closest;
        for (const QString& l : labels)
            closest.append("'" + l + "' (" + refs.value(l).join(", ") + ")");
        refuse(message + (closest.isEmpty() ? QString("; take a new snapshot to see what it shows.") : "; the closest are " + closest.join(", ") + ". Take a new snapshot to see them all."));
    }
    return matches.first().ref;
}

QString named(const Lease& lease)
{
    return lease.ref + " (the " + lease.what + " in " + lease.windowName + ")";
}

// For a tab bar the lease's part is the index of the tab, and both the bar and that tab must be
// enabled. An object that is gone or is neither action nor widget counts as disabled.
bool enabled(const Lease& lease)
{
    if (auto* a = qobject_cast<QAction*>(lease.object))
        return a->isEnabled();
    if (auto* bar = qobject_cast<QTabBar*>(lease.object))
        return bar->isEnabled() && bar->isTabEnabled(lease.part.toInt());
    auto* w = qobject_cast<QWidget*>(lease.object);
    return w && w->isEnabled();
}

// A user cannot reach an element behind an open dialog or menu.
void checkReachable(const Lease& lease)
{
    QWidget* popup = QApplication::activePopupWidget();
    // An element inside the popup passes, as its lease names the popup as its window.
    if (popup && !inWebContent(popup) && popup->windowType() != Qt::ToolTip && popup != lease.window)
        refuse(lease.ref + ": " + describeWindow(popup) + " is open in front of it; choose one of "
                                                          "its items, or type the key escape to close it.");
    QWidget* modal = QApplication::activeModalWidget();
    // With a popup open the dialog is not compared: a menu opened from a dialog is a window of its
    // own, and its items would otherwise be refused because of the dialog beneath them.
    if (modal && !inWebContent(modal) && modal != lease.window && !popup)
        refuse(lease.ref + ": " + describeWindow(modal) + " is open in front of it; answer it first.");
}

// Gives the editor when the element is a widget inside it, else null. The editor itself and
// actions yield null, so act asks no token for them.
QWidget* inPropertyEditor(const Lease& lease)
{
    auto* w = qobject_cast<QWidget*>(lease.object);
    QWidget* editor = w ? propertyEditor() : nullptr;
    return editor && editor->isAncestorOf(w) ? editor : nullptr;
}

// The Property Editor's rows change only under the token that listed them.
void checkSelectionToken(const QJsonObject& request, QWidget* editor)
{
    // A missing token and an outdated one are refused separately, since the caller must send one
    // it already has in the first case and take a new snapshot in the second.
    if (!request.value("selection_token").isString())
        refuse("Supply the Property Editor's \"selection_token\" from the snapshot or effect that "
               "listed its rows: it guards every change of them.");
    if (request.value("selection_token").toString() != selectionToken(editor))
        refuse("The Property Editor changed since that selection_token was read (another selection, "
               "or input meanwhile); take a new snapshot of its rows and token.");
}

// Checked again at the deferred turn: the user may have acted meanwhile.
bool stillThere(const QString& ref, const QString& what)
{
    // The request has already been answered when this runs, so a Refusal has no caller to reach
    // and must not escape into the event loop. It is recorded as a cancellation instead, and false
    // tells the deferred step to stop.
    try {
        const Lease& lease = resolveRef(ref);
        if (!enabled(lease)) {
            cancelDeferred(what + ": " + ref + " is no longer enabled");
            return false;
        }
        return true;
    } catch (const Refusal& r) {
        cancelDeferred(what + ": " + QString::fromUtf8(r.what()));
        return false;
    }
}

void pressLease(const Lease& lease, QJsonObject& answer)
{
    // A kind with its own press takes over completely, including any deferring and anything it
    // adds to the answer.
    if (lease.kind && lease.kind->press) {
        lease.kind->press(lease, answer);
        return;
    }
    // The deferred steps run after this call has returned, when the lease passed in may be gone.
    // They capture copies of the ref and this text and resolve the ref again.
    const QString ref = lease.ref;
    const QString what = "act press " + ref;
    if (auto* a = qobject_cast<QAction*>(lease.object)) {
        if (auto* menu = qobject_cast<QMenu*>(lease.window)) {
            deferGuarded(a, what, [ref, what, menu = QPointer<QMenu>(menu), a] {
                if (!stillThere(ref, what))
                    return;
                // chooseMenuItem works by sending Return to this menu, so the menu must still be
                // the popup in front when the turn comes.
                if (QApplication::activePopupWidget() != menu) {
                    cancelDeferred(what + ": the menu is no longer the open one");
                    return;
                }
                // An item with a submenu opens it, as for a user; any other must run.
                if (!chooseMenuItem(menu, a) && !a->menu())
                    cancelDeferred(what + ": the menu did not run the item");
            });
            return;
        }
        // A menu of the menu bar: opened, not run.
        QMenuBar* bar = nullptr;
        // The lease names the action and its window but not the bar that shows it, so the bar is
        // found by looking for the action in each one.
        for (QMenuBar* b : lease.window->findChildren<QMenuBar*>()) {
            if (b->actions().contains(a))
                bar = b;
        }
        deferGuarded(bar, what, [ref, what, bar, a] {
            if (stillThere(ref, what))
                bar->setActiveAction(a);
        });
        answer["opens"] = "menu";
        return;
    }
    auto* button = qobject_cast<QAbstractButton*>(lease.object);
    // A ref skips the role test in fits, so rows, list items and canvases can arrive here. The
    // refusal names what works for their role instead.
    if (!button)
        refuse(named(lease) + " is not pressed: "
               + (lease.role == QLatin1String("row") ? "set the row to a value instead."
                  : QStringList{"listitem", "treeitem", "tablerow"}.contains(lease.role)
                      ? QString("select or activate it through its view (\"select\", \"activate\").")
                  : lease.role == QLatin1String("canvas")
                      ? QString("use pointer input at a point of its rect.")
                      : QString("set it, or type into it.")));
    // Deferred: a button may open a dialog, which must not block this call.
    deferGuarded(button, what, [ref, what, button] {
        if (!stillThere(ref, what))
            return;
        try {
            // act checked this before deferring, but a dialog or menu may have opened in front of
            // the button since then.
            checkReachable(resolveRef(ref));
        } catch (const Refusal& r) {
            cancelDeferred(what + ": " + QString::fromUtf8(r.what()));
            return;
        }
        button->click();
    });
}

// Right button pressed, released and the context-menu event, at the
// element's centre, as a user's right click; the rest is not sent once a
// menu or dialog has opened (a host may open its menu on any of them).
void contextMenuLease(const Lease& lease)
{
    // An action shown elsewhere than in a menu, such as an entry of the menu bar, passes this
    // test.
    if (qobject_cast<QAction*>(lease.object) && qobject_cast<QMenu*>(lease.window))
        refuse(named(lease) + " is a menu item; it has no context menu.");
    const QString ref = lease.ref, what = "act context_menu " + ref;
    QRect area;
    QWidget* target = leaseWidget(lease, &area);
    deferGuarded(target, what, [ref, what, target = QPointer<QWidget>(target)] {
        if (!stillThere(ref, what) || !target)
            return;
        // Read afresh, as the element may have moved or changed size since the request. A null
        // area means the whole widget; an area of 100 by 30 at (10, 20) is clicked at (60, 35).
        QRect area;
        leaseWidget(resolveRef(ref), &area);
        const QPointF local = QRectF(area.isNull() ? target->rect() : area).center();
        const QPointF global = target->mapToGlobal(local);
        // What is open before the first event is noted, so that a dialog or menu already there is
        // not taken for one this click opened.
        const QWidget* popup = QApplication::activePopupWidget();
        const QWidget* modal = QApplication::activeModalWidget();
        const auto opened = [popup, modal] {
            return QApplication::activePopupWidget() != popup || QApplication::activeModalWidget() != modal;
        };
        const QPointingDevice* device = QPointingDevice::primaryPointingDevice();
        QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::RightButton, Qt::RightButton,
                          Qt::NoModifier, device);
        QCoreApplication::sendEvent(target, &press);
        // Handling an event can destroy the target, which the QPointer then shows as null, so this
        // is tested after each event and before the next is sent.
        if (!target || opened())
            return;
        // The buttons argument is the state after the event: the right button is still held in the
        // press and no longer held here.
        QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::RightButton, Qt::NoButton,
                            Qt::NoModifier, device);
        QCoreApplication::sendEvent(target, &release);
        if (!target || opened())
            return;
        QContextMenuEvent menu(QContextMenuEvent::Mouse, local.toPoint(), global.toPoint(), Qt::NoModifier);
        QCoreApplication::sendEvent(target, &menu);
    });
}

// A row of choice buttons is set by a button's text, clicked as a user does.
QJsonValue setChoiceRow(const Row& row, QWidget* editor, const QString& label, const QJsonValue& value)
{
    // Both lists are filled together, so an index found in texts is also the index of its button.
    // Visibility is taken relative to the editor, so an editor that is itself hidden does not
    // empty the list.
    QList<QAbstractButton*> buttons;
    QStringList texts;
    for (QAbstractButton* b : row.container->findChildren<QAbstractButton*>()) {
        if (b->isCheckable() && b->isVisibleTo(editor)) {
            buttons.append(b);
            texts.append(plain(b->text()));
        }
    }
    // The text must match exactly, case included, and the first of two equal texts wins. A value
    // that is not a string ends in the same refusal as an unknown one.
    const int index = value.isString() ? int(texts.indexOf(value.toString())) : -1;
    if (index < 0)
        refuse(label + " offers " + texts.join(", ") + ": supply one of them as a string.");
    QAbstractButton* chosen = buttons[index];
    if (!chosen->isEnabled())
        refuse("Drapix does not allow editing " + label + " for this selection.");
    // The click may make the host rebuild its rows and delete this button, so it is watched before
    // being clicked.
    QPointer<QAbstractButton> alive(chosen);
    // A button already checked is left alone, since clicking it could turn it off.
    if (!chosen->isChecked())
        chosen->click();
    // The answer reports what the button shows afterwards, and null when it is gone or did not
    // stay checked.
    return alive && alive->isChecked() ? QJsonValue(texts[index]) : QJsonValue(QJsonValue::Null);
}

void setLease(const Lease& lease, const QJsonObject& request, QJsonObject& answer)
{
    const QJsonValue value = request.value("value");
    // Only an absent value is refused here; an explicit JSON null goes on to the handlers below.
    if (value.isUndefined())
        refuse("Supply the \"value\" to set " + lease.ref + " to.");
    // The handlers are tried from the most specific to the most general: the kind's own setter,
    // the shared widget kinds, radio buttons, plain fields, then Property Editor rows. The first
    // that applies ends the call.
    if (lease.kind && lease.kind->set) {
        lease.kind->set(lease, value, answer);
        return;
    }
    // Sliders, radio groups, text areas, editable combo boxes (widget_kinds.h).
    if (setWidgetKindValue(lease, value, answer))
        return;
    const QString label = lease.label.isEmpty() ? lease.ref : lease.label;
    auto* widget = qobject_cast<QWidget*>(lease.object);
    if (auto* radio = qobject_cast<QAbstractButton*>(widget); radio && lease.role == QLatin1String("radio")) {
        // A radio button is turned off by choosing another of its group, so false has no meaning
        // here, and neither has the string "true" or the number 1.
        if (value != QJsonValue(true))
            refuse(label + " is a radio button: set it to true (another one of its group turns it off).");
        if (!radio->isEnabled())
            refuse("Drapix does not allow editing " + label + " now.");
        if (!radio->isChecked())
            radio->click();
        answer["value"] = radio->isChecked();
        return;
    }
    if (widget && fieldKind(widget) != FieldKind::None) {
        const FieldWrite written = writeFieldAsUser(widget, label, value);
        // The write has already happened, so a doubtful outcome is reported beside the value read
        // back and not as a refusal, which would suggest that nothing changed.
        if (written.removed)
            answer["uncertain"] = "Drapix replaced the field while it was set; the effect shows what it shows now.";
        else if (!written.same)
            answer["uncertain"] = "Drapix shows another value than the one written.";
        answer["value"] = written.value;
        return;
    }
    QWidget* editor = propertyEditor();
    auto* rowLabel = qobject_cast<QLabel*>(widget);
    // A Property Editor row is leased by its label widget, so the row is found again by comparing
    // that pointer, not its text.
    if (editor && rowLabel) {
        for (const Row& row : propertyRows(editor)) {
            if (row.label != rowLabel)
                continue;
            const QList<Field> fields = rowFields(row, editor);
            // One value cannot say which field it is meant for, so the caller is sent to the
            // fields' own refs.
            if (fields.size() > 1) {
                QStringList names;
                for (const Field& f : fields)
                    names.append(f.name);
                refuse(label + " has several fields (" + names.join(", ")
                       + "): set one of them by the ref the snapshot lists under \"fields\".");
            }
            // A row without fields but with buttons is a choice between them.
            if (fields.isEmpty() && !row.container->findChildren<QAbstractButton*>().isEmpty()) {
                answer["value"] = setChoiceRow(row, editor, label, value);
                return;
            }
        }
    }
    refuse(named(lease) + " holds no value Drapix lets one set.");
}

void typeInto(QWidget* target, const QString& ref, const QJsonObject& request, QJsonObject& answer)
{
    // Stays 0 when "text" is given: the event then carries characters and no particular key.
    // "text" wins when "key" is sent with it.
    int key = 0;
    QString text;
    if (request.contains("text")) {
        if (!request.value("text").isString())
            refuse("Supply the text to type as a string.");
        text = request.value("text").toString();
        if (text.size() > maxTextLength)
            refuse("Text is limited to 2048 characters.");
    } else if (!namedKey(request.value("key").toString(), &key, &text)) {
        refuse("Supply \"text\", or \"key\" as one of enter, tab, escape, backspace, left, right, up, "
               "down, space, f, +, -.");
    }
    if (!target->isEnabled())
        refuse("Drapix's " + widgetName(target) + " is disabled; nothing was typed.");
    const QString what = "act type " + (ref.isEmpty() ? className(target) : ref);
    deferGuarded(target, what, [target = QPointer<QWidget>(target), ref, what, key, text] {
        // An empty ref means the keys go to the focused field. There is no lease to check again
        // then, and the QPointer alone tells whether the field still exists.
        if (!target || (!ref.isEmpty() && !stillThere(ref, what)))
            return;
        if (!target->isVisible() || !target->isEnabled()) {
            cancelDeferred(what + ": the field is no longer shown and enabled");
            return;
        }
        if (!target->hasFocus())
            target->setFocus(Qt::OtherFocusReason);
        // The whole text travels in a single key press, not one press per character.
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text, false, 1);
        QCoreApplication::sendEvent(target, &press);
        // A key such as enter or escape may close the window and delete the field, so the release
        // is sent only if it is still there.
        if (!target)
            return;
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text, false, 1);
        QCoreApplication::sendEvent(target, &release);
    });
    answer["target"] = widgetName(target);
}

// Keys go to the focused field when no element is named.
QWidget* focusedField()
{
    QWidget* focus = QApplication::focusWidget();
    // The focused widget must belong to one of the host's windows, so that keys do not go to web
    // content or to some other window of the process.
    if (!focus || inWebContent(focus) || !hostWindows().contains(focus->window()))
        refuse("No Drapix field has keyboard focus; name the field by its \"ref\".");
    return focus;
}

}  // namespace

// The order matters: find the element, check that it can be reached, is enabled and has a current
// token, begin the effect, then act. A request refused by those checks begins no effect.
QJsonObject act(const QJsonObject& request, QWidget*)
{
    // The verbs of item views, text areas, menu buttons and drag and drop.
    if (QJsonObject answer; actOnWidgetKind(request, answer))
        return answer;
    const Doing doing = readDoing(request);
    QJsonObject answer{{"do", request.value("do")}};
    if (doing == Doing::Type && !request.contains("ref") && !request.contains("label")) {
        QWidget* target = focusedField();
        const qint64 effectId = beginEffect();
        // Named so that it lives until act returns and covers the action below; an unnamed
        // temporary would end on this line.
        const ActiveEffect active(effectId);
        typeInto(target, QString(), request, answer);
        answer["effect_id"] = effectId;
        return answer;
    }
    // Copied: describing the windows below adds leases to the table.
    const Lease lease = resolveRef(targetRef(request, doing));
    const QString ref = lease.ref;
    answer["ref"] = ref;
    answer["role"] = lease.role;
    if (!lease.label.isEmpty())
        answer["label"] = lease.label;
    // Comes before the enabled test, so an element behind a dialog is refused with the dialog's
    // name and the caller learns what to answer first.
    checkReachable(lease);
    if (doing != Doing::ContextMenu && !enabled(lease))
        refuse(named(lease) + " is disabled; nothing was done.");
    // Opening a context menu changes no row, so it needs no token; press, set and type inside the
    // Property Editor all do.
    if (doing != Doing::ContextMenu) {
        if (QWidget* editor = inPropertyEditor(lease))
            checkSelectionToken(request, editor);
    }
    const qint64 effectId = beginEffect();
    const ActiveEffect active(effectId);
    const Lease& target = lease;
    switch (doing) {
    case Doing::Press:
        pressLease(target, answer);
        break;
    case Doing::ContextMenu:
        contextMenuLease(target);
        break;
    case Doing::Set:
        setLease(target, request, answer);
        break;
    case Doing::Type: {
        QRect area;
        QWidget* widget = leaseWidget(target, &area);
        // leaseWidget may give a widget for an action as well, so actions are turned away
        // explicitly and not by the null test.
        if (!widget || qobject_cast<QAction*>(target.object))
            refuse(named(target) + " takes no typing.");
        typeInto(widget, ref, request, answer);
        break;
    }
    }
    answer["effect_id"] = effectId;
    return answer;
}

}  // namespace ui_qt

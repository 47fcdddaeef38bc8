// The kinds of element a snapshot knows, in the order they are tried: each
// says which widgets it takes and what elements it makes of them. A new
// kind of widget is one more row of `elementKinds()`.
#include "elements.h"
#include "widget_kinds.h"

#include "drapix_host.h"
#include "spin_box.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QAction>
#include <QActionGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDockWidget>
#include <QGroupBox>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMdiSubWindow>
#include <QMenuBar>
#include <QOpenGLWidget>
#include <QRadioButton>
#include <QTabBar>

namespace ui_qt {
namespace {

// A menu's text as it is shown: "&&" is an ampersand, any other '&' marks
// the mnemonic.
QString shownText(const QString& text)
{
    QString shown;
    for (int i = 0; i < text.size(); ++i) {
        if (text[i] != QLatin1Char('&'))
            shown += text[i];
        else if (i + 1 < text.size() && text[i + 1] == QLatin1Char('&'))
            shown += text[++i];
    }
    return shown.trimmed();
}

void addCommonStates(const QWidget* w, QStringList& states)
{
    if (!w->isEnabled())
        states.append("disabled");
    if (w->hasFocus())
        states.append("focused");
}

// --- The Property Editor: its rows as rows, each field with its reference ---

bool takesPropertyEditor(const QWidget* w)
{
    return w->objectName() == QLatin1String(drapix_host::propertyEditorContents);
}

bool readOnly(const QWidget* w)
{
    if (auto* line = qobject_cast<const QLineEdit*>(w))
        return line->isReadOnly();
    if (auto* box = qobject_cast<const QAbstractSpinBox*>(w))
        return box->isReadOnly();
    return false;
}

// view() builds a combo box's popup list on first use, a window of its own
// of a dozen widgets that every later walk of the window would visit: a
// combo box that was never opened has no popup window yet, so no list shown.
bool expanded(const QComboBox* combo)
{
    for (const QObject* child : combo->children()) {
        if (child->isWidgetType() && static_cast<const QWidget*>(child)->isWindow())
            return combo->view()->isVisible();
    }
    return false;
}

QStringList fieldStates(const QWidget* w)
{
    QStringList states;
    addCommonStates(w, states);
    if (readOnly(w))
        states.append("read_only");
    if (auto* combo = qobject_cast<const QComboBox*>(w); combo && expanded(combo))
        states.append("expanded");
    return states;
}

void copyRange(const QJsonObject& from, QJsonObject& to)
{
    if (from.contains("minimum"))
        to["range"] = QJsonArray{from.value("minimum"), from.value("maximum")};
}

// One element per row: a row of one field leases that field; a row of
// several fields leases its label and lists each field with a reference of
// its own; a row of choice buttons leases its label and is set by a
// button's text.
bool describePropertyEditor(QWidget* editor, SnapshotContext& context)
{
    const ElementKind* self = &elementKinds().first();
    for (const Row& row : propertyRows(editor)) {
        // Rows scrolled out of the editor's view are still rows to write.
        if (!drapix_host::visibleAsRow(row.label))
            continue;
        const QJsonObject described = describeRow(row, editor);
        Element e;
        e.role = "row";
        e.label = row.label->text().trimmed();
        e.section = row.section;
        e.value = described.value("value");
        e.extra["kind"] = described.value("kind");
        copyRange(described, e.extra);
        if (described.contains("choices"))
            e.extra["choices"] = described.value("choices");
        const QList<Field> fields = rowFields(row, editor);
        QWidget* field = fields.size() == 1 ? fields.first().widget : nullptr;
        if (!field && described.value("kind").toString() == QLatin1String("bool")) {
            for (QAbstractButton* b : row.container->findChildren<QAbstractButton*>()) {
                if (b->isCheckable() && b->isVisibleTo(editor))
                    field = b;
            }
        }
        e.object = field ? static_cast<QObject*>(field) : row.label;
        e.widget = field ? field : row.container;
        e.states = fieldStates(e.widget);
        if (fields.size() > 1) {
            QJsonArray list;
            const QJsonArray shown = described.value("fields").toArray();
            for (int i = 0; i < fields.size(); ++i) {
                Element f;
                f.object = f.widget = fields[i].widget;
                f.role = "spinbutton";
                f.label = e.label + " " + fields[i].name;
                f.section = row.section;
                const QJsonObject d = shown.at(i).toObject();
                QJsonObject item{{"ref", leaseRef(f, self, context.window)},
                                 {"name", fields[i].name},
                                 {"kind", d.value("kind")},
                                 {"value", d.value("value")}};
                copyRange(d, item);
                const QStringList states = fieldStates(f.widget);
                if (!states.isEmpty())
                    item["states"] = QJsonArray::fromStringList(states);
                list.append(item);
            }
            e.extra["fields"] = list;
        }
        context.add(e);
    }
    return true;
}

// --- The menu bar: one element per menu, which a press opens ---

bool takesMenuBar(const QWidget* w)
{
    return qobject_cast<const QMenuBar*>(w);
}

bool describeMenuBar(QWidget* w, SnapshotContext& context)
{
    auto* bar = static_cast<QMenuBar*>(w);
    for (QAction* a : bar->actions()) {
        if (!a->isVisible() || a->isSeparator() || bar->actionGeometry(a).isEmpty())
            continue;
        Element e;
        e.object = a;
        e.widget = bar;
        e.area = bar->actionGeometry(a);
        e.role = "menu";
        e.label = shownText(a->text());
        if (!a->isEnabled())
            e.states.append("disabled");
        if (a->menu() && a->menu()->isVisible())
            e.states.append("expanded");
        context.add(e);
    }
    return true;
}

QMenuBar* menuBarOf(const Lease& lease)
{
    auto* a = qobject_cast<QAction*>(lease.object);
    for (QMenuBar* b : lease.window->findChildren<QMenuBar*>()) {
        if (b->actions().contains(a))
            return b;
    }
    return nullptr;
}

QWidget* menuBarActionWhere(const Lease& lease, QRect* area)
{
    QMenuBar* bar = menuBarOf(lease);
    if (bar)
        *area = bar->actionGeometry(static_cast<QAction*>(lease.object.data()));
    return bar;
}

QString menuBarAbsent(const Lease& lease)
{
    QMenuBar* bar = menuBarOf(lease);
    if (!bar || !static_cast<QAction*>(lease.object.data())->isVisible() || !showing(bar, lease.window))
        return "the menu is no longer in the menu bar";
    return {};
}

// --- Tabs of a tab bar ---

bool takesTabBar(const QWidget* w)
{
    return qobject_cast<const QTabBar*>(w);
}

bool describeTabBar(QWidget* w, SnapshotContext& context)
{
    auto* bar = static_cast<QTabBar*>(w);
    const QString section = context.sectionOf(bar);
    for (int i = 0; i < bar->count(); ++i) {
        if (!bar->isTabVisible(i))
            continue;
        Element e;
        e.object = bar;
        e.part = i;
        e.widget = bar;
        e.area = bar->tabRect(i);
        e.role = "tab";
        e.label = plain(bar->tabText(i));
        e.section = section;
        if (!bar->isTabEnabled(i))
            e.states.append("disabled");
        if (i == bar->currentIndex())
            e.states.append("selected");
        context.add(e);
    }
    return true;
}

QString tabAbsent(const Lease& lease)
{
    auto* bar = qobject_cast<QTabBar*>(lease.object);
    const int i = lease.part.toInt();
    if (!showing(bar, lease.window) || bar->window() != lease.window)
        return "its tab bar is no longer shown";
    // The label is kept in the lease: an index alone may name another tab
    // once tabs move.
    if (i >= bar->count() || plain(bar->tabText(i)) != lease.label || !bar->isTabVisible(i))
        return "the tab was removed or moved";
    return {};
}

// A tab switch cannot block: at once.
void tabPress(const Lease& lease, QJsonObject&)
{
    static_cast<QTabBar*>(lease.object.data())->setCurrentIndex(lease.part.toInt());
}

QWidget* tabWhere(const Lease& lease, QRect* area)
{
    auto* bar = static_cast<QTabBar*>(lease.object.data());
    *area = bar->tabRect(lease.part.toInt());
    return bar;
}

// --- Canvases: where pointer input goes ---

bool takesCanvas(const QWidget* w)
{
    return qobject_cast<const QOpenGLWidget*>(w);
}

bool describeCanvas(QWidget* w, SnapshotContext& context)
{
    Element e;
    e.object = e.widget = w;
    e.role = "canvas";
    e.label = w->objectName();
    e.section = context.sectionOf(w);
    addCommonStates(w, e.states);
    context.add(e);
    return false;
}

// --- Fields ---

bool takesSpinBox(const QWidget* w)
{
    return qobject_cast<const QAbstractSpinBox*>(w);
}

bool takesComboBox(const QWidget* w)
{
    return qobject_cast<const QComboBox*>(w);
}

bool takesKeySequence(const QWidget* w)
{
    return qobject_cast<const QKeySequenceEdit*>(w);
}

// A shortcut field, set by its keys ("Ctrl+E"); its line edit is a part of it.
bool describeKeySequence(QWidget* w, SnapshotContext& context)
{
    Element e;
    e.object = e.widget = w;
    e.role = "keysequence";
    e.label = context.labels.of(w);
    e.section = context.sectionOf(w);
    e.states = fieldStates(w);
    e.value = static_cast<QKeySequenceEdit*>(w)->keySequence().toString(QKeySequence::PortableText);
    context.add(e);
    return true;
}

bool takesLineEdit(const QWidget* w)
{
    return qobject_cast<const QLineEdit*>(w);
}

bool describeField(QWidget* w, SnapshotContext& context)
{
    Element e;
    e.object = e.widget = w;
    e.label = context.labels.of(w);
    e.section = context.sectionOf(w);
    e.states = fieldStates(w);
    if (auto* combo = qobject_cast<QComboBox*>(w)) {
        e.role = "combobox";
        e.value = combo->currentText();
    } else if (auto* line = qobject_cast<QLineEdit*>(w)) {
        // The editor inside a spin box or combo box is part of that field.
        if (qobject_cast<QAbstractSpinBox*>(w->parentWidget()) || qobject_cast<QComboBox*>(w->parentWidget())
            || w->objectName() == QLatin1String(sarnet_spin_box::lineEditName))
            return false;
        e.role = "textbox";
        e.value = line->text();
    } else {
        e.role = "spinbutton";
        const QJsonValue value = fieldValue(w);
        e.value = value.isNull() ? QJsonValue(static_cast<QAbstractSpinBox*>(w)->text()) : value;
    }
    context.add(e);
    return true;
}

// --- Buttons ---

bool takesButton(const QWidget* w)
{
    return qobject_cast<const QAbstractButton*>(w);
}

bool describeButton(QWidget* w, SnapshotContext& context)
{
    auto* button = static_cast<QAbstractButton*>(w);
    Element e;
    e.object = e.widget = w;
    e.label = buttonTitle(button);
    if (qobject_cast<QCheckBox*>(w) || className(w).contains("CheckBox")) {
        e.role = "checkbox";
        const QString field = context.labels.of(w);
        if (e.label.isEmpty())
            e.label = field;
    } else if (qobject_cast<QRadioButton*>(w)) {
        e.role = "radio";
    } else {
        e.role = button->isCheckable() ? "togglebutton" : "button";
    }
    // A plain button with no title says nothing an agent could use.
    if (e.label.isEmpty() && !button->isCheckable())
        return false;
    e.section = context.sectionOf(w);
    addCommonStates(w, e.states);
    if (button->isCheckable() && button->isChecked())
        e.states.append("checked");
    context.add(e);
    return true;
}

// --- Static text: only when the snapshot asks for more than controls ---

bool takesLabel(const QWidget* w)
{
    return qobject_cast<const QLabel*>(w);
}

bool describeLabel(QWidget* w, SnapshotContext& context)
{
    const QString text = static_cast<QLabel*>(w)->text().trimmed();
    if (text.isEmpty())
        return false;
    Element e;
    e.object = e.widget = w;
    e.role = "text";
    e.label = text;
    e.section = context.sectionOf(w);
    e.interactive = false;
    context.add(e);
    return false;
}

// --- The items of an open menu (a window of its own) ---

QString menuItemAbsent(const Lease& lease)
{
    auto* menu = qobject_cast<QMenu*>(lease.window);
    auto* a = qobject_cast<QAction*>(lease.object);
    if (!menu || !menu->actions().contains(a) || !a->isVisible())
        return "the item was removed from the menu";
    return {};
}

QWidget* menuItemWhere(const Lease& lease, QRect* area)
{
    auto* menu = qobject_cast<QMenu*>(lease.window);
    *area = menu->actionGeometry(static_cast<QAction*>(lease.object.data()));
    return menu;
}

}  // namespace

const ElementKind& menuItemKind()
{
    static const ElementKind kind{"menu_item", nullptr, nullptr, menuItemAbsent, menuItemWhere};
    return kind;
}

void describeMenu(QMenu* menu, SnapshotContext& context)
{
    for (QAction* a : menu->actions()) {
        if (!a->isVisible() || a->isSeparator())
            continue;
        Element e;
        e.object = a;
        e.widget = menu;
        e.area = menu->actionGeometry(a);
        e.label = shownText(a->text());
        // The role says whether choosing it switches something on.
        e.role = a->menu() ? "menu" : !a->isCheckable()                                 ? "menuitem"
                                  : a->actionGroup() && a->actionGroup()->isExclusive() ? "menuitemradio"
                                                                                        : "menuitemcheckbox";
        if (!a->isEnabled())
            e.states.append("disabled");
        if (a->isChecked())
            e.states.append("checked");
        if (a->menu() && a->menu()->isVisible())
            e.states.append("expanded");
        context.add(e);
    }
}

QString SnapshotContext::sectionOf(const QWidget* widget) const
{
    for (const QWidget* w = widget->parentWidget(); w && w != window; w = w->parentWidget()) {
        if (auto* dock = qobject_cast<const QDockWidget*>(w))
            return dock->windowTitle();
        if (auto* group = qobject_cast<const QGroupBox*>(w); group && !group->title().isEmpty())
            return plain(group->title());
        // A window inside the window (a document of a workspace, as Qt
        // Designer's forms): its title, without the unsaved-changes mark.
        if (auto* sub = qobject_cast<const QMdiSubWindow*>(w))
            return QString(sub->windowTitle()).remove(QLatin1String("[*]")).trimmed();
    }
    // A dock's title bar buttons and tab bars lie beside its contents.
    if (auto* dock = qobject_cast<const QDockWidget*>(widget->parentWidget()))
        return dock->windowTitle();
    return {};
}

const QList<ElementKind>& elementKinds()
{
    // The Property Editor comes first: its rows are described whole, so no
    // row label is listed as a text of its own (rowOf relies on its place).
    // Item views, text areas, sliders, radio groups and menu buttons
    // (widget_kinds.h) come before the fields and buttons they hold.
    static const QList<ElementKind> kinds = QList<ElementKind>{
                                                {"property_editor", takesPropertyEditor, describePropertyEditor},
                                                {"menu_bar", takesMenuBar, describeMenuBar, menuBarAbsent, menuBarActionWhere},
                                                {"tab_bar", takesTabBar, describeTabBar, tabAbsent, tabWhere, tabPress},
                                                {"canvas", takesCanvas, describeCanvas},
                                            }
                                            + widgetKinds() + QList<ElementKind>{
                                                {"spin_box", takesSpinBox, describeField},
                                                {"combo_box", takesComboBox, describeField},
                                                {"key_sequence", takesKeySequence, describeKeySequence},
                                                {"line_edit", takesLineEdit, describeField},
                                                {"button", takesButton, describeButton},
                                                {"label", takesLabel, describeLabel, nullptr, nullptr, nullptr, nullptr, false},
                                            };
    return kinds;
}

}  // namespace ui_qt

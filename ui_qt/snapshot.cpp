// "snapshot": the elements of the current window (or of every shown host
// window, one window, or one element's subtree), each with a reference, its
// role, label, value, states and rectangle in fractions of its window.
#include "elements.h"
#include "widget_kinds.h"

#include "sarnet_window.h"

#include <QApplication>
#include <QMenu>
#include <cmath>
#include <functional>

namespace ui_qt {
namespace {

double fraction(double v)
{
    return std::round(v * 1000) / 1000;
}

// [x, y, width, height] as fractions of the window's frame, the unit of
// screenshots and of pointer input.
QJsonArray rectangle(const Element& e, const QWidget* window)
{
    const QRect area = e.area.isNull() ? e.widget->rect() : e.area;
    const QRect frame = window->frameGeometry();
    const QPoint at = e.widget->mapToGlobal(area.topLeft()) - frame.topLeft();
    const double w = qMax(1, frame.width()), h = qMax(1, frame.height());
    return {fraction(at.x() / w), fraction(at.y() / h), fraction(area.width() / w),
            fraction(area.height() / h)};
}

bool hostWindow(const QWidget* w)
{
    return w->isVisible() && w->windowType() != Qt::ToolTip && w->windowType() != Qt::Desktop
           && !className(w).contains(QLatin1String("ToolTip"))
           // A combo box's open list belongs to its combo box ("expanded").
           && !className(w).contains(QLatin1String("ComboBoxPrivateContainer")) && !inWebContent(w);
}

int readMax(const QJsonObject& request)
{
    const QJsonValue max = request.value("max");
    if (max.isUndefined() || max.isNull())
        return -1;
    const double v = max.toDouble(-1);
    if (!max.isDouble() || v < 1 || v != std::floor(v) || v > 1e6)
        refuse("Supply \"max\" as a whole number of elements, 1 or more.");
    return int(v);
}

}  // namespace

QWidget* hostWindowById(const QJsonValue& id)
{
    if (!id.isDouble())
        refuse("Supply \"window\" as the window_id of a shown Drapix window.");
    for (QWidget* w : hostWindows()) {
        if (sarnet_window::id(w) == id.toInteger())
            return w;
    }
    refuse("No shown Drapix window has window_id " + QString::number(id.toInteger())
           + "; take a new snapshot with \"windows\": \"all\".");
}

QList<QWidget*> hostWindows()
{
    QList<QWidget*> windows;
    try {
        windows.append(currentHostWindow());
    } catch (const Refusal&) {
        // A host that shows no window, or two Drapix main windows: the rest are listed.
    }
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (hostWindow(w) && !windows.contains(w))
            windows.append(w);
    }
    return windows;
}

namespace {

// Which kind describes the widget: the first in the table that takes it.
int firstKind(const QWidget* w)
{
    const QList<ElementKind>& kinds = elementKinds();
    for (int i = 0; i < kinds.size(); ++i) {
        if (kinds[i].takes(w))
            return i;
    }
    return -1;
}

// Every element of one window in walk order, each handed to `take` as soon
// as its kind has described it, while its widget is still at hand: in a
// window of many thousand widgets, a second pass over them all would find
// none of them in the processor's cache.
void walkElements(QWidget* window, const SnapshotOptions& options,
                  const std::function<void(Element&, const ElementKind*)>& take)
{
    auto* menu = qobject_cast<QMenu*>(window);
    FieldLabels labels;
    const QList<ShownWidget> shown = menu ? QList<ShownWidget>() : shownWidgets(window, &labels, firstKind);
    if (menu)
        labels = FieldLabels(window);
    SnapshotContext context(window, labels);
    const auto hand = [&context, &take](const ElementKind* kind) {
        for (Element& e : context.elements)
            take(e, kind);
        context.elements.clear();
    };
    if (menu) {
        describeMenu(menu, context);
        hand(&menuItemKind());
        return;
    }
    // Described whole by the kind that took it: skipped by the walk. A
    // widget no kind takes, or of a window of its own, is not looked at again.
    // The claimed widget's descendants are known by their place in the walk,
    // not by climbing from each widget to the window again.
    const QList<ElementKind>& kinds = elementKinds();
    int claimedEnd = -1;
    for (const ShownWidget& s : shown) {
        if (s.mark < 0 || !s.inWindow)
            continue;
        QWidget* w = s.widget;
        const ElementKind& kind = kinds[s.mark];
        if ((options.interactiveOnly && !kind.controls) || s.index < claimedEnd)
            continue;
        if (options.root && w != options.root && !options.root->isAncestorOf(w))
            continue;
        if (kind.describe(w, context))
            claimedEnd = s.end;
        hand(&kind);
    }
}

// Whether the options list the element, the `listed` before it counted; an
// element past "max" is counted in `omitted`.
bool lists(const SnapshotOptions& options, const Element& e, int listed, int& omitted)
{
    if (options.interactiveOnly && !e.interactive)
        return false;
    if (options.max >= 0 && listed >= options.max) {
        ++omitted;
        return false;
    }
    return true;
}

void appendRectangle(QByteArray& out, const QJsonArray& rect)
{
    out += '[';
    for (int i = 0; i < rect.size(); ++i) {
        if (i > 0)
            out += ',';
        appendJsonNumber(out, rect[i].toDouble());
    }
    out += ']';
}

}  // namespace

WindowSnapshot snapshotWindow(QWidget* window, const SnapshotOptions& options)
{
    WindowSnapshot snap;
    snap.window = window;
    walkElements(window, options, [&snap, &options](Element& e, const ElementKind* kind) {
        if (!lists(options, e, int(snap.elements.size()), snap.omitted))
            return;
        snap.elements.append(std::move(e));
        snap.kinds.append(kind);
    });
    return snap;
}

QJsonObject elementJson(const Element& e, const ElementKind* kind, QWidget* window)
{
    QJsonObject item{{"ref", leaseRef(e, kind, window)}, {"role", e.role}};
    if (!e.label.isEmpty())
        item["label"] = e.label;
    if (!e.value.isUndefined() && !e.value.isNull())
        item["value"] = e.value;
    if (!e.states.isEmpty())
        item["states"] = QJsonArray::fromStringList(e.states);
    if (!e.section.isEmpty())
        item["section"] = e.section;
    for (auto it = e.extra.begin(); it != e.extra.end(); ++it)
        item[it.key()] = it.value();
    item["rect"] = rectangle(e, window);
    return item;
}

// Keys in QJsonObject's order; a kind's extra key replaces an own key of
// the same name, and "rect" replaces an extra one, as in elementJson.
void appendElement(QByteArray& out, const Element& e, const ElementKind* kind, QWidget* window)
{
    const QString ref = leaseRef(e, kind, window);
    enum Own {
        Label,
        Rect,
        Ref,
        Role,
        Section,
        States,
        Value,
        Count
    };
    static constexpr QStringView keys[Count] = {u"label", u"rect", u"ref", u"role", u"section", u"states", u"value"};
    const bool present[Count] = {!e.label.isEmpty(), true, true, true, !e.section.isEmpty(),
                                 !e.states.isEmpty(), !e.value.isUndefined() && !e.value.isNull()};
    bool first = true;
    const auto key = [&out, &first](QStringView name) {
        out += first ? "{" : ",";
        first = false;
        appendJsonString(out, name);
        out += ':';
    };
    const auto own = [&](int k) {
        if (!present[k])
            return;
        key(keys[k]);
        switch (k) {
        case Label: appendJsonString(out, e.label); break;
        case Rect: appendRectangle(out, rectangle(e, window)); break;
        case Ref: appendJsonString(out, ref); break;
        case Role: appendJsonString(out, e.role); break;
        case Section: appendJsonString(out, e.section); break;
        case States:
            out += '[';
            for (int i = 0; i < e.states.size(); ++i) {
                if (i > 0)
                    out += ',';
                appendJsonString(out, e.states[i]);
            }
            out += ']';
            break;
        case Value: appendJson(out, e.value); break;
        }
    };
    int k = 0;
    for (auto it = e.extra.begin(); it != e.extra.end(); ++it) {
        const QString name = it.key();
        while (k < Count && keys[k].compare(name) < 0)
            own(k++);
        if (k < Count && keys[k] == name) {
            if (k == Rect) {
                own(k++);
                continue;
            }
            ++k;
        }
        key(name);
        appendJson(out, it.value());
    }
    while (k < Count)
        own(k++);
    out += '}';
}

QJsonObject windowJson(QWidget* window)
{
    const QRect frame = window->frameGeometry();
    QJsonObject json{{"window_id", sarnet_window::id(window)},
                     {"title", window->windowTitle()},
                     {"size", QJsonArray{frame.width(), frame.height()}},
                     {"modal", window == QApplication::activeModalWidget() || qobject_cast<QMenu*>(window)}};
    // A popup menu holds the input as a dialog does, but is named for what it is.
    if (qobject_cast<QMenu*>(window))
        json["menu"] = true;
    return json;
}

QJsonObject snapshot(const QJsonObject& request, QWidget* window)
{
    SnapshotOptions options;
    options.interactiveOnly = request.value("interactive").toBool(true);
    options.max = readMax(request);
    const QString which = request.value("windows").toString("current");
    if (which != QLatin1String("current") && which != QLatin1String("all"))
        refuse("Supply \"windows\" as \"current\" or \"all\".");

    QList<QWidget*> windows{window};
    if (request.contains("root")) {
        const Lease& lease = resolveRef(request.value("root").toString());
        QRect area;
        options.root = leaseWidget(lease, &area);
        windows = {lease.window.data()};
    } else if (request.contains("window")) {
        windows = {hostWindowById(request.value("window"))};
    } else if (which == QLatin1String("all")) {
        windows = hostWindows();
    }

    QJsonObject result;
    QJsonArray others;
    int omitted = 0;
    int listed = 0;
    bool rows = false;
    for (QWidget* w : windows) {
        // The cap counts the elements of all windows together.
        SnapshotOptions own = options;
        if (options.max >= 0)
            own.max = qMax(0, options.max - listed);
        QByteArray list = "[";
        int count = 0;
        walkElements(w, own, [&](Element& e, const ElementKind* kind) {
            if (!lists(own, e, count, omitted))
                return;
            if (count++ > 0)
                list += ',';
            appendElement(list, e, kind, w);
            rows = rows || e.role == QLatin1String("row");
        });
        list += ']';
        listed += count;
        QJsonObject entry = windowJson(w);
        entry["elements"] = rawJson(std::move(list));
        if (result.isEmpty())
            result = entry;
        else
            others.append(entry);
    }
    if (!others.isEmpty())
        result["windows"] = others;
    if (omitted > 0)
        result["omitted"] = omitted;
    // The guard of every write to the rows just listed.
    if (rows) {
        if (QWidget* editor = propertyEditor())
            result["selection_token"] = selectionToken(editor);
    }
    // A dialog Qt handed to the platform has nothing here to list.
    if (const QJsonObject native = nativeDialog(); !native.isEmpty())
        result["native_dialog"] = native;
    return result;
}

}  // namespace ui_qt

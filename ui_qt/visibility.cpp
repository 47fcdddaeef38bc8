// Which widgets of a window are on screen, for every widget at once.
//
// Asking Qt per widget (isVisibleTo, then visibleRegion) costs a walk over
// the siblings above the widget at every level up to the window, so a window
// of n widgets costs about n² once many siblings share a parent: 8,000 rows
// under one parent, or hundreds of panels side by side. Here one walk down
// the tree carries visibility and the clip rectangle from each parent to its
// children. Only a widget that an opaque widget painted after it could cover
// (one Qt may subtract from its visible region) is handed to visibleRegion,
// which then decides exactly as before.
#include "ui_qt_internal.h"

#include "chat_dock_name.h"

#include <QRect>
#include <QWidget>

#include <algorithm>
#include <cstring>
#include <vector>

namespace ui_qt {
namespace {

// Widgets Qt may count as opaque when it computes what covers a sibling or
// a parent: opaque painting, painting on screen, or a filled background
// (Qt also looks at the brush; counting every fill only sends more widgets
// to the exact test).
bool mayCover(const QWidget* w)
{
    return w->testAttribute(Qt::WA_OpaquePaintEvent) || w->testAttribute(Qt::WA_PaintOnScreen)
           || w->autoFillBackground();
}

struct Visit {
    QWidget* widget = nullptr;
    int scope = 0;  // the window whose coordinates `clip` is in
    QRect clip;     // the part inside every ancestor up to that window
    bool visibleTo = false;
    bool web = false;
    bool exact = false;  // left to Qt whatever covers it
    int mark = -1;
    int end = 0;  // past the last of its descendants
};

class Walk
{
public:
    Walk(QWidget* window, FieldLabels* labels, int (*mark)(const QWidget*))
        : window_(window), labels_(labels), mark_(mark)
    {
        covers_.emplace_back();
        const bool web = inWebContent(window);
        if (labels_)
            labels_->read(window, window);
        for (QObject* child : window->children()) {
            if (auto* w = qobject_cast<QWidget*>(child))
                visit(w, 0, QPoint(), window->rect(), true, web);
        }
    }

    template <typename Take>
    void shown(Take take) const
    {
        // Per window, the bounds of its covers from each one to the last, so
        // most widgets are cleared with one test.
        std::vector<std::vector<QRect>> after(covers_.size());
        for (size_t s = 0; s < covers_.size(); ++s) {
            after[s].resize(covers_[s].size());
            QRect bounds;
            for (size_t k = covers_[s].size(); k-- > 0;) {
                bounds |= visits_[covers_[s][k]].clip;
                after[s][k] = bounds;
            }
        }
        for (size_t i = 0; i < visits_.size(); ++i) {
            const Visit& v = visits_[i];
            if (!v.visibleTo || v.web || v.clip.isEmpty())
                continue;
            if ((v.exact || mayBeCovered(i, after[size_t(v.scope)])) && v.widget->visibleRegion().isEmpty())
                continue;
            take(v, int(i));
        }
    }

private:
    // `origin` is where the parent's (0, 0) lies in the scope's coordinates,
    // `parentClip` the parent's clip there.
    void visit(QWidget* w, int scope, QPoint origin, const QRect& parentClip, bool parentVisibleTo,
               bool parentWeb)
    {
        Visit v;
        v.widget = w;
        v.web = parentWeb || std::strstr(w->metaObject()->className(), "WebEngine")
                || w->objectName() == QLatin1String(sarnet_chat::dockObjectName);
        // As isVisibleTo: a widget that is a window of its own answers for itself.
        v.visibleTo = !w->isHidden() && (w->isWindow() || parentVisibleTo);
        if (w->isWindow()) {
            // Its own coordinates, covered only by its own widgets.
            covers_.emplace_back();
            v.scope = int(covers_.size()) - 1;
            origin = QPoint();
            v.clip = w->isVisible() ? w->rect() : QRect();
        } else {
            v.scope = scope;
            origin += w->pos();
            v.clip = w->isVisible() ? parentClip & QRect(origin, w->size()) : QRect();
        }
        // A graphics effect paints outside the widget's rectangle.
        v.exact = w->graphicsEffect() != nullptr;
        // While the widget is at hand (in a large window it is not, later).
        if (labels_)
            labels_->read(window_, w);
        if (mark_)
            v.mark = mark_(w);
        const size_t index = visits_.size();
        visits_.push_back(v);
        if (!w->isWindow() && !v.clip.isEmpty() && mayCover(w))
            covers_[size_t(v.scope)].push_back(index);
        for (QObject* child : w->children()) {
            if (auto* c = qobject_cast<QWidget*>(child))
                visit(c, v.scope, origin, v.clip, v.visibleTo, v.web);
        }
        visits_[index].end = int(visits_.size());
    }

    // A widget may be covered by an opaque widget of its own window that
    // comes after it in the walk (its descendants, and the later siblings of
    // it and of each ancestor with theirs) and overlaps it.
    bool mayBeCovered(size_t i, const std::vector<QRect>& after) const
    {
        const std::vector<size_t>& covers = covers_[size_t(visits_[i].scope)];
        const QRect& clip = visits_[i].clip;
        const auto first = std::upper_bound(covers.begin(), covers.end(), i);
        if (first == covers.end() || !after[size_t(first - covers.begin())].intersects(clip))
            return false;
        // Only a few are looked at one by one; past that Qt decides.
        int looked = 0;
        for (auto k = first; k != covers.end(); ++k) {
            if (++looked > 32 || visits_[*k].clip.intersects(clip))
                return true;
        }
        return false;
    }

    QWidget* const window_;
    FieldLabels* const labels_;
    int (*const mark_)(const QWidget*);
    std::vector<Visit> visits_;
    std::vector<std::vector<size_t>> covers_;  // per window, in walk order
};

}  // namespace

QList<QWidget*> shownWidgets(QWidget* window, FieldLabels* labels)
{
    if (labels)
        *labels = FieldLabels();
    QList<QWidget*> result;
    Walk(window, labels, nullptr).shown([&result](const Visit& v, int) { result.append(v.widget); });
    return result;
}

QList<ShownWidget> shownWidgets(QWidget* window, FieldLabels* labels, int (*mark)(const QWidget*))
{
    if (labels)
        *labels = FieldLabels();
    QList<ShownWidget> result;
    // Scope 0: the window's own coordinates, so the window's own widgets.
    Walk(window, labels, mark).shown([&result](const Visit& v, int i) { result.append({v.widget, v.mark, v.scope == 0, i, v.end}); });
    return result;
}

}  // namespace ui_qt

/*
 * Holds the garment in memory and changes it by object id. Commits and removals copy the whole
 * object list to the history before touching it, then signal what changed; undo puts the newest
 * copy back. Drags split this in two: the copy is the caller's step, and movePattern() only shifts
 * and signals. Rectangles are computed on demand from a pattern's place in the list, its offset
 * and the current view, so neither zooming nor panning alters the objects. The view and the
 * selection are not in the history.
 */
#include "scene.h"

#include <QtMath>
#include <algorithm>

namespace {

QVariantMap patternDefaults()
{
    // Weft and warp differ so the Shrinkage row never reads as one value.
    return {{"pressure", 0.0}, {"layer", 0}, {"symmetric", false}, {"fabric", QStringLiteral("Cotton")}, {"shrinkage_weft", 100.0}, {"shrinkage_warp", 98.0}, {"particle_distance", 20.0}, {"fold_direction", QStringLiteral("Flat")}, {"colour", QStringLiteral("#8fa8c8")}};
}

// Width and height in mm, as the Measurements table shows and edits them.
QVariantMap patternWith(double width, double height)
{
    QVariantMap props = patternDefaults();
    props.insert("width", width);
    props.insert("height", height);
    return props;
}

// Scales about the canvas centre, then pans. At zoom 2 with no pan, x = 0.75 becomes 0.25 * 2 +
// 0.5 = 1.0, the right edge.
QPointF toView(QPointF p, const SceneView& v)
{
    return (p - QPointF(0.5, 0.5)) * v.zoom2d + QPointF(0.5, 0.5) + v.pan2d;
}

}  // namespace

Scene::Scene(QObject* parent) : QObject(parent)
{
    reset();
}

int Scene::add(const QString& kind, const QString& name, int owner, QVariantMap props)
{
    SceneObject o;
    o.id = nextId_++;
    o.kind = kind;
    o.name = name;
    o.owner = owner;
    o.props = std::move(props);
    objects_.push_back(o);
    return o.id;
}

void Scene::reset()
{
    objects_.clear();
    history_.clear();
    // Ids start over with the scene: Front is 1 again and the button 5.
    nextId_ = 1;
    const int front = add("pattern", "Front", -1, patternWith(520, 640));
    const int back = add("pattern", "Back", -1, patternWith(520, 660));
    add("pattern", "Sleeve", -1, patternWith(300, 580));
    add("line", "Dart_1", front, {{"length_2d", QStringLiteral("100.05 mm")}, {"fold_angle", 180.0}});
    add("button", "Button_1", back, {{"thread_length", 5.0}});
    view_ = SceneView();
    selected_ = front;
    const bool wasModified = modified_;
    modified_ = false;
    // The signals come after the last field is set, so slots that read the scene back find it
    // complete.
    emit structureChanged();
    emit viewChanged();
    emit selectionChanged();
    if (wasModified)
        emit modifiedChanged();
}

// Returns a pointer into objects_, to be dropped once objects are added, removed or restored.
// Unknown ids, -1 among them, give null.
const SceneObject* Scene::object(int id) const
{
    for (const SceneObject& o : objects_)
        if (o.id == id)
            return &o;
    return nullptr;
}

std::vector<int> Scene::patterns() const
{
    std::vector<int> ids;
    for (const SceneObject& o : objects_)
        if (o.kind == "pattern")
            ids.push_back(o.id);
    return ids;
}

// Splits the canvas into n equal columns and fills the middle 80% of the pattern's own. With three
// patterns the second spans x from 1.1 / 3 to 1.9 / 3 at the default view. Removing a pattern
// changes n, so the others shift. An id that is not a pattern gives an empty rectangle.
QRectF Scene::patternRect(int id) const
{
    const std::vector<int> ids = patterns();
    const auto it = std::find(ids.begin(), ids.end(), id);
    const SceneObject* o = object(id);
    if (it == ids.end() || !o)
        return {};
    const double n = double(ids.size());
    const double i = double(it - ids.begin());
    const QPointF topLeft = QPointF((i + 0.1) / n, 0.2) + o->offset;
    const QPointF bottomRight = QPointF((i + 0.9) / n, 0.8) + o->offset;
    return QRectF(toView(topLeft, view_), toView(bottomRight, view_));
}

int Scene::patternAt(QPointF p) const
{
    // Last drawn wins, as the user sees it on top.
    const std::vector<int> ids = patterns();
    for (auto it = ids.rbegin(); it != ids.rend(); ++it)
        if (patternRect(*it).contains(p))
            return *it;
    return -1;
}

void Scene::select(int id)
{
    if (id != -1 && !object(id))
        id = -1;
    if (id == selected_)
        return;
    selected_ = id;
    emit selectionChanged();
}

void Scene::remember()
{
    history_.push_back(objects_);
    if (history_.size() > 100)
        history_.erase(history_.begin());
}

void Scene::commit(int id, const QString& key, const QVariant& value)
{
    const SceneObject* found = object(id);
    if (!found)
        return;
    const QVariant current = key == "name" ? QVariant(found->name) : found->props.value(key);
    // Leaving before remember() keeps an unchanged value from using up an undo step.
    if (current == value)
        return;
    remember();
    for (SceneObject& o : objects_) {
        if (o.id != id)
            continue;
        if (key == "name")
            o.name = value.toString();
        else
            o.props[key] = value;
    }
    emit contentChanged();
    setModified(true);
}

// The offset is added before the zoom, so delta is in canvas fractions at zoom 1: at zoom 2 a
// delta of 0.1 moves the pattern by 0.2 of the canvas.
void Scene::movePattern(int id, QPointF delta)
{
    for (SceneObject& o : objects_) {
        if (o.id == id && o.kind == "pattern") {
            o.offset += delta;
            emit contentChanged();
            setModified(true);
            return;
        }
    }
}

void Scene::remove(int id)
{
    if (!object(id))
        return;
    remember();
    // Lines and buttons go with the pattern that owns them, and one undo brings them back
    // together.
    objects_.erase(std::remove_if(objects_.begin(), objects_.end(),
                                  [id](const SceneObject& o) { return o.id == id || o.owner == id; }),
                   objects_.end());
    emit structureChanged();
    setModified(true);
    if (!object(selected_))
        select(-1);
}

bool Scene::undo()
{
    if (history_.empty())
        return false;
    // Restored objects keep their old ids; nextId_ is not wound back, so a later add() cannot
    // reuse one.
    objects_ = history_.back();
    history_.pop_back();
    emit structureChanged();
    setModified(true);
    if (!object(selected_))
        select(-1);
    else
        emit selectionChanged();  // the Property Editor shows the restored values
    return true;
}

void Scene::setModified(bool modified)
{
    if (modified == modified_)
        return;
    modified_ = modified;
    emit modifiedChanged();
}

void Scene::setView(const SceneView& view)
{
    view_ = view;
    view_.zoom2d = qBound(0.05, view_.zoom2d, 50.0);
    view_.zoom3d = qBound(0.1, view_.zoom3d, 10.0);
    emit viewChanged();
}

void Scene::zoomAbout(double factor, QPointF c)
{
    // Keeps the canvas point c where it is while the scale changes.
    SceneView v = view_;
    // Clamped here with the same limits as setView(), because the pan below must be worked out for
    // the zoom that is really kept.
    const double zoom = qBound(0.05, v.zoom2d * factor, 50.0);
    const QPointF scenePoint = (c - QPointF(0.5, 0.5) - v.pan2d) / v.zoom2d + QPointF(0.5, 0.5);
    // From zoom 1 without pan, doubling about x = 0.75 gives a pan of 0.25 - 0.25 * 2 = -0.25, and
    // 0.75 maps to itself again.
    v.pan2d = c - QPointF(0.5, 0.5) - (scenePoint - QPointF(0.5, 0.5)) * zoom;
    v.zoom2d = zoom;
    setView(v);
}

void Scene::fitAll()
{
    SceneView v = view_;
    v.zoom2d = 1.0;
    v.pan2d = QPointF();
    // patternRect() reads view_, so the plain view has to be in place before the bounds are
    // measured.
    setView(v);
    // Patterns dragged off their places are brought back into view.
    QRectF all;
    for (int id : patterns())
        all = all.united(patternRect(id));
    if (all.isValid() && (all.left() < 0 || all.top() < 0 || all.right() > 1 || all.bottom() > 1)) {
        // Bounds from 0 to 1.5 in x give zoom 0.6 and pan -0.15, which puts them at 0.05 to 0.95.
        const double zoom = 0.9 / std::max(all.width(), all.height());
        v.zoom2d = zoom;
        v.pan2d = -(all.center() - QPointF(0.5, 0.5)) * zoom;
        setView(v);
    }
}

void Scene::fitSelected()
{
    const SceneObject* o = object(selected_);
    // A line or button stands for the pattern it lies on; with nothing selected the climb ends at
    // null.
    while (o && o->kind != "pattern")
        o = object(o->owner);
    if (!o) {
        fitAll();
        return;
    }
    SceneView v = view_;
    v.zoom2d = 1.0;
    v.pan2d = QPointF();
    setView(v);
    const QRectF r = patternRect(o->id);
    v.zoom2d = 0.8 / std::max(r.width(), r.height());
    v.pan2d = -(r.center() - QPointF(0.5, 0.5)) * v.zoom2d;
    setView(v);
}

/*
 * Paints the scene's patterns flat in one canvas and around a cylinder in the other, and turns
 * mouse, wheel, key and drop input into calls on the Scene. Neither canvas keeps a copy of the
 * patterns: input changes the Scene, and the Scene's signals schedule a repaint that reads it
 * afresh. The 2D canvas hands positions to the Scene as fractions of its own size, so hit tests do
 * not depend on pixels. View changes are made on a copy of the SceneView and handed back through
 * setView.
 */
#include "canvas.h"

#include "fabric_library.h"
#include "scene.h"

#include <QAction>
#include <QMimeData>
#include <QContextMenuEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QtMath>
#include <algorithm>

namespace {

const QColor kBackground(0x2b, 0x2d, 0x31);
const QColor kPattern(0x8f, 0xa8, 0xc8);
const QColor kSelected(0xf0, 0xb4, 0x3c);
const QColor kHover(0xc8, 0xd8, 0xec);

}  // namespace

Canvas2D::Canvas2D(Scene* scene, QWidget* parent) : QOpenGLWidget(parent), scene_(scene)
{
    // drapix_host::isCanvasName compares with this exact name, so the canvas is no longer
    // recognised if it changes.
    setObjectName("widget2d");
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(false);  // on only while the Edit Pattern tool is active
    setAcceptDrops(true);
    // update() only schedules a paint, so several signals from one change end in a single repaint.
    for (auto signal : {&Scene::contentChanged, &Scene::structureChanged, &Scene::viewChanged,
                        &Scene::selectionChanged})
        connect(scene, signal, this, qOverload<>(&QWidget::update));
}

int Canvas2D::fabricTarget(const QDropEvent* event) const
{
    // The result -1 covers a scene that is gone, a drag without a fabric and a pointer over no
    // pattern; callers need not tell them apart.
    if (!scene_ || !event->mimeData()->hasFormat(fabrics::kMimeType))
        return -1;
    return scene_->patternAt(fraction(event->position()));
}

void Canvas2D::dragEnterEvent(QDragEnterEvent* event)
{
    // Entering anywhere is accepted, so the drag keeps moving over the canvas;
    // only a pattern under the pointer takes the drop.
    if (event->mimeData()->hasFormat(fabrics::kMimeType))
        event->acceptProposedAction();
}

void Canvas2D::dragMoveEvent(QDragMoveEvent* event)
{
    // Decided anew at each move, so the drop is offered over a pattern and withdrawn again beside
    // it.
    if (fabricTarget(event) != -1)
        event->acceptProposedAction();
    else
        event->ignore();
}

void Canvas2D::dropEvent(QDropEvent* event)
{
    // The target is looked up again at the drop position; nothing is kept from the last move.
    const int pattern = fabricTarget(event);
    if (pattern == -1) {
        event->ignore();
        return;
    }
    scene_->commit(pattern, "fabric", QString::fromUtf8(event->mimeData()->data(fabrics::kMimeType)));
    event->acceptProposedAction();
}

QPointF Canvas2D::fraction(QPointF local) const
{
    // The lower bound of 1 avoids dividing by zero while the widget has no size. At 800 pixels
    // wide, x = 200 gives 0.25; a drag that leaves the widget gives values below 0 or above 1.
    return QPointF(local.x() / std::max(1, width()), local.y() / std::max(1, height()));
}

void Canvas2D::paintGL()
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), kBackground);
    if (!scene_)
        return;
    const QSizeF size(width(), height());
    // The inverse of fraction(): a left edge of 0.25 lands at pixel 200 on a canvas 800 wide.
    auto toWidget = [&](const QRectF& r) {
        return QRectF(r.left() * size.width(), r.top() * size.height(), r.width() * size.width(),
                      r.height() * size.height());
    };
    for (int id : scene_->patterns()) {
        const SceneObject* o = scene_->object(id);
        const QRectF r = toWidget(scene_->patternRect(id));
        const bool selected = id == scene_->selected();
        p.setPen(QPen(selected ? kSelected : Qt::black, selected ? 3 : 1));
        // An absent or unreadable colour makes an invalid QColor, and the fill then falls back to
        // kPattern. Hover wins over both.
        const QColor fill(o->props.value("colour").toString());
        p.setBrush(id == scene_->view().hover ? kHover : fill.isValid() ? fill
                                                                        : kPattern);
        p.drawRect(r);
        p.setPen(Qt::black);
        p.drawText(r, Qt::AlignHCenter | Qt::AlignTop, o->name);
        // Internal lines and buttons of this pattern, drawn where they lie.
        for (const SceneObject& child : scene_->objects()) {
            if (child.owner != id)
                continue;
            const bool mine = child.id == scene_->selected();
            p.setPen(QPen(mine ? kSelected : Qt::darkRed, mine ? 3 : 2));
            // Places are fixed shares of the pattern's rectangle. In one 200 by 100 at the origin,
            // a line runs from (50, 30) to (50, 70), and any other kind is a circle around (160,
            // 20).
            if (child.kind == "line")
                p.drawLine(QPointF(r.left() + r.width() * 0.25, r.top() + r.height() * 0.3),
                           QPointF(r.left() + r.width() * 0.25, r.bottom() - r.height() * 0.3));
            else
                p.drawEllipse(QPointF(r.right() - r.width() * 0.2, r.top() + r.height() * 0.2), 6, 6);
        }
    }
    // Reached only when a scene was there to draw; a paint of the bare background leaves the flag
    // as it was.
    painted_ = true;
}

void Canvas2D::mousePressEvent(QMouseEvent* event)
{
    setFocus(Qt::MouseFocusReason);
    if (!scene_)
        return;
    const QPointF at = fraction(event->position());
    const int hit = scene_->patternAt(at);
    if (event->button() == Qt::RightButton) {
        // A right press on empty space keeps the selection, because the context menu falls back on
        // the selected pattern.
        if (hit != -1)
            scene_->select(hit);
        return;
    }
    if (event->button() != Qt::LeftButton)
        return;
    // A left press on empty space passes -1 and so clears the selection.
    scene_->select(hit);
    // The tool is checked at the press only, so a drag that has begun goes on even if the tool is
    // switched off meanwhile.
    dragged_ = (hit != -1 && transformTool_ && transformTool_->isChecked()) ? hit : -1;
    lastDrag_ = at;
    // The undo snapshot waits for the first move, so a plain click adds no undo step.
    snapshotTaken_ = false;
}

void Canvas2D::mouseDoubleClickEvent(QMouseEvent* event)
{
    // Qt delivers the second press of a double click here instead of as a press; passing it on
    // lets that press select and start a drag too.
    mousePressEvent(event);
}

void Canvas2D::mouseMoveEvent(QMouseEvent* event)
{
    if (!scene_)
        return;
    const QPointF at = fraction(event->position());
    if (dragged_ != -1 && (event->buttons() & Qt::LeftButton)) {
        if (!snapshotTaken_) {
            scene_->remember();  // one undo step per drag
            snapshotTaken_ = true;
        }
        // Only the distance since the last move is applied, divided by the zoom to get scene
        // units: a move of 0.1 of the canvas at zoom 2 shifts the pattern by 0.05.
        scene_->movePattern(dragged_, (at - lastDrag_) / scene_->view().zoom2d);
        lastDrag_ = at;
        return;
    }
    if (hasMouseTracking() && event->buttons() == Qt::NoButton) {
        SceneView view = scene_->view();
        const int hover = scene_->patternAt(at);
        // Setting the view only when the hovered pattern changes spares a view update for every
        // pointer move. Leaving a pattern gives -1, which clears the highlight.
        if (hover != view.hover) {
            view.hover = hover;
            scene_->setView(view);
        }
    }
}

void Canvas2D::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        dragged_ = -1;
}

void Canvas2D::wheelEvent(QWheelEvent* event)
{
    if (!scene_ || event->angleDelta().y() == 0)
        return;
    // One wheel notch is 120 units: 120 gives a factor of 1.15, 240 gives 1.3225, and -120 undoes
    // one notch. The pointer's position is the fixed point.
    scene_->zoomAbout(std::pow(1.15, event->angleDelta().y() / 120.0), fraction(event->position()));
    event->accept();
}

void Canvas2D::keyPressEvent(QKeyEvent* event)
{
    if (!scene_)
        return;
    // The step shrinks as the zoom grows, as in a drag: 0.02 at zoom 1, 0.01 at zoom 2.
    const double step = 0.02 / scene_->view().zoom2d;
    const QHash<int, QPointF> nudges = {{Qt::Key_Left, {-step, 0}}, {Qt::Key_Right, {step, 0}}, {Qt::Key_Up, {0, -step}}, {Qt::Key_Down, {0, step}}};
    const SceneObject* selected = scene_->object(scene_->selected());
    switch (event->key()) {
    case Qt::Key_Plus:
    case Qt::Key_Equal:
        // The factors 1.25 and 0.8 multiply to 1, so a plus and a minus cancel each other.
        scene_->zoomAbout(1.25, {0.5, 0.5});
        break;
    case Qt::Key_Minus:
        scene_->zoomAbout(0.8, {0.5, 0.5});
        break;
    case Qt::Key_F:
        scene_->fitAll();
        break;
    case Qt::Key_Escape:
        scene_->select(-1);
        break;
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down:
        // Each key press, auto-repeat included, takes its own undo step. Without the checked tool
        // or a selected pattern, the arrow key is still accepted but moves nothing.
        if (selected && selected->kind == "pattern" && transformTool_ && transformTool_->isChecked()) {
            scene_->remember();
            scene_->movePattern(selected->id, nudges.value(event->key()));
        }
        break;
    default:
        // Keys not handled here go to the base class, and the return skips the accept below so
        // that a parent may still use them.
        QOpenGLWidget::keyPressEvent(event);
        return;
    }
    event->accept();
}

void Canvas2D::contextMenuEvent(QContextMenuEvent* event)
{
    if (!scene_)
        return;
    int target = scene_->patternAt(fraction(event->pos()));
    const SceneObject* selected = scene_->object(scene_->selected());
    // On empty space the menu acts on the selected object, but only if that is a pattern; a
    // selected line or button is not offered for deletion.
    if (target == -1 && selected && selected->kind == "pattern")
        target = selected->id;
    QMenu menu(this);
    QAction* remove = menu.addAction("Delete Pattern");
    remove->setEnabled(target != -1);
    QAction* properties = menu.addAction("Properties");
    // The menu runs its own event loop, in which the scene may be destroyed, so the pointer is
    // checked again afterwards.
    QPointer<Scene> scene = scene_;
    QAction* chosen = menu.exec(event->globalPos());
    if (!scene)
        return;
    // A dismissed menu gives null, which matches neither action.
    if (chosen == remove)
        scene->remove(target);
    else if (chosen == properties && showProperties)
        showProperties();
}

Canvas3D::Canvas3D(Scene* scene, QWidget* parent) : QOpenGLWidget(parent), scene_(scene)
{
    setObjectName("widget3d");
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    for (auto signal : {&Scene::contentChanged, &Scene::structureChanged, &Scene::viewChanged,
                        &Scene::selectionChanged})
        connect(scene, signal, this, qOverload<>(&QWidget::update));
}

void Canvas3D::setDisplayToggles(QAction* seamLines, QAction* seamSprings)
{
    seamLines_ = seamLines;
    seamSprings_ = seamSprings;
    // The toggles are not part of the scene, so its signals do not cover them and each needs its
    // own repaint.
    for (QAction* a : {seamLines, seamSprings})
        connect(a, &QAction::toggled, this, qOverload<>(&QWidget::update));
}

void Canvas3D::paintGL()
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), kBackground.darker(120));
    if (!scene_)
        return;
    // Patterns stand on a cylinder around the body; the camera turns about it.
    const std::vector<int> ids = scene_->patterns();
    const SceneView& view = scene_->view();
    // At least 1, so the angles below stay finite when there are no patterns.
    const double n = std::max<double>(1, ids.size());
    const double scale = std::min(width(), height()) * 0.9 * view.zoom3d;
    const QPointF centre(width() / 2.0, height() / 2.0);
    struct Quad {
        double depth;
        QPolygonF shape;
        QColor colour;
        QPointF left, right;
    };
    std::vector<Quad> quads;
    for (size_t i = 0; i < ids.size(); ++i) {
        const SceneObject* o = scene_->object(ids[i]);
        // The patterns share half a turn, centred on the camera. With four of them the angles are
        // -3/8, -1/8, 1/8 and 3/8 of pi, before the yaw and the pattern's own offset are added.
        const double mid = (double(i) - (n - 1) / 2.0) * (M_PI / n) + view.yaw3d + o->offset.x() * 2;
        // Each panel fills 84 percent of its slot; the gap left is where the seams are drawn.
        const double half = M_PI / n * 0.42;
        auto project = [&](double angle, double y) {
            return centre + QPointF(std::sin(angle) * 0.35 * scale, (y + o->offset.y()) * scale);
        };
        Quad q;
        // 1 faces the camera, 0 is edge-on and negative values lie behind the body.
        q.depth = std::cos(mid);
        q.left = project(mid - half, 0);
        q.right = project(mid + half, 0);
        q.shape << project(mid - half, -0.3) << project(mid + half, -0.3) << project(mid + half, 0.3)
                << project(mid - half, 0.3);
        const QColor base = ids[i] == scene_->selected() ? kSelected : kPattern;
        // Panels darken as they turn away: depth 1 gives 100 (unchanged), 0.5 gives 160, and 0 or
        // less stays at 220.
        q.colour = base.darker(int(100 + 120 * (1 - std::max(0.0, q.depth))));
        quads.push_back(q);
    }
    // Painting goes from far to near so that nearer panels cover farther ones. The sort works on a
    // copy because the seams below need the patterns' own order.
    std::vector<Quad> sorted = quads;
    std::sort(sorted.begin(), sorted.end(), [](const Quad& a, const Quad& b) { return a.depth < b.depth; });
    for (const Quad& q : sorted) {
        p.setPen(Qt::black);
        p.setBrush(q.colour);
        p.drawPolygon(q.shape);
    }
    // Joins each pattern's right edge to the next one's left edge, and not the last to the first:
    // three patterns give two seams. Writing i + 1 on the left keeps an empty list from wrapping
    // around.
    for (size_t i = 0; i + 1 < quads.size(); ++i) {
        const QPointF a = quads[i].right, b = quads[i + 1].left;
        if (seamLines_ && seamLines_->isChecked()) {
            p.setPen(QPen(Qt::red, 2, Qt::DashLine));
            p.drawLine(a, b);
        }
        if (seamSprings_ && seamSprings_->isChecked()) {
            QPainterPath zigzag(a);
            // Eight steps across the gap, with points alternately 6 pixels below and above the
            // straight line.
            for (int k = 1; k <= 8; ++k)
                zigzag.lineTo(a + (b - a) * (k / 8.0) + QPointF(0, (k % 2 ? 6 : -6)));
            p.setPen(QPen(Qt::yellow, 1));
            // Without this the path would be filled with the brush of the last panel or seam.
            p.setBrush(Qt::NoBrush);
            p.drawPath(zigzag);
        }
    }
    painted_ = true;
}

void Canvas3D::mousePressEvent(QMouseEvent* event)
{
    setFocus(Qt::MouseFocusReason);
    // Pressing another button during a rotation ends it.
    rotating_ = event->button() == Qt::LeftButton;
    lastPos_ = event->position();
}

void Canvas3D::mouseMoveEvent(QMouseEvent* event)
{
    if (!scene_ || !rotating_ || !(event->buttons() & Qt::LeftButton))
        return;
    SceneView view = scene_->view();
    // A drag across the full width turns the view by pi, half a turn; the distance is taken from
    // the last move, not from the press.
    view.yaw3d += (event->position().x() - lastPos_.x()) / std::max(1, width()) * M_PI;
    lastPos_ = event->position();
    scene_->setView(view);
}

void Canvas3D::mouseReleaseEvent(QMouseEvent*)
{
    rotating_ = false;
}

void Canvas3D::wheelEvent(QWheelEvent* event)
{
    if (!scene_ || event->angleDelta().y() == 0)
        return;
    SceneView view = scene_->view();
    view.zoom3d *= std::pow(1.15, event->angleDelta().y() / 120.0);
    scene_->setView(view);
    event->accept();
}

void Canvas3D::keyPressEvent(QKeyEvent* event)
{
    if (!scene_)
        return;
    SceneView view = scene_->view();
    switch (event->key()) {
    case Qt::Key_Left: view.yaw3d -= 0.2; break;
    case Qt::Key_Right: view.yaw3d += 0.2; break;
    case Qt::Key_Plus:
    case Qt::Key_Equal: view.zoom3d *= 1.25; break;
    case Qt::Key_Minus: view.zoom3d *= 0.8; break;
    case Qt::Key_F:
        // Resets only the 3D camera; the 2D zoom and the hover stay as they are in the copied
        // view.
        view.yaw3d = SceneView().yaw3d;
        view.zoom3d = 1.0;
        break;
    default:
        QOpenGLWidget::keyPressEvent(event);
        return;
    }
    scene_->setView(view);
    event->accept();
}

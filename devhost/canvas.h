// The 2D pattern canvas and the 3D canvas. Neither declares Q_OBJECT: callers
// find them by the exact class name "QOpenGLWidget", so their meta-object
// must stay QOpenGLWidget's.
#pragma once

#include <QOpenGLWidget>
#include <QPointer>
#include <functional>

class QAction;
class Scene;

class Canvas2D : public QOpenGLWidget
{
public:
    explicit Canvas2D(Scene* scene, QWidget* parent = nullptr);

    // The checked "Transform Pattern" tool lets a drag move the pressed pattern.
    void setTransformTool(QAction* transform) { transformTool_ = transform; }
    // What the context menu's "Properties" does (show the Property Editor).
    std::function<void()> showProperties;
    bool painted() const { return painted_; }

protected:
    void paintGL() override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    // A fabric from the Fabric Library dropped onto a pattern is assigned to it.
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    int fabricTarget(const QDropEvent* event) const;
    QPointF fraction(QPointF local) const;

    QPointer<Scene> scene_;
    QPointer<QAction> transformTool_;
    int dragged_ = -1;
    QPointF lastDrag_;
    bool snapshotTaken_ = false;
    bool painted_ = false;
};

class Canvas3D : public QOpenGLWidget
{
public:
    explicit Canvas3D(Scene* scene, QWidget* parent = nullptr);

    void setDisplayToggles(QAction* seamLines, QAction* seamSprings);
    bool painted() const { return painted_; }

protected:
    void paintGL() override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QPointer<Scene> scene_;
    QPointer<QAction> seamLines_;
    QPointer<QAction> seamSprings_;
    bool rotating_ = false;
    QPointF lastPos_;
    bool painted_ = false;
};

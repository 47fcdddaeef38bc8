// The stand-in garment: a few flat pattern pieces, an internal line and a
// button, their properties, the selection and the two views' cameras.
#pragma once

#include <QObject>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QVariantMap>
#include <vector>

struct SceneObject {
    int id = -1;
    QString kind;  // "pattern", "line" or "button"
    QString name;
    int owner = -1;     // the pattern a line or button lies on
    QPointF offset;     // a pattern's displacement, in fractions of the 2D canvas at zoom 1
    QVariantMap props;  // property key -> committed value
};

// Camera state of the two canvases; kept here so zoom actions, canvases and
// the state file share one truth.
struct SceneView {
    double zoom2d = 1.0;
    QPointF pan2d;  // in fractions of the canvas
    double yaw3d = 0.2;
    double zoom3d = 1.0;
    int hover = -1;  // pattern under the pointer while the Edit Pattern tool tracks hover
};

class Scene : public QObject
{
    Q_OBJECT
public:
    explicit Scene(QObject* parent = nullptr);

    // The default garment, Front selected, nothing modified, no undo history.
    void reset();

    const std::vector<SceneObject>& objects() const { return objects_; }
    const SceneObject* object(int id) const;
    std::vector<int> patterns() const;
    int patternAt(QPointF canvasFraction) const;
    // A pattern's rectangle in fractions of the 2D canvas under the current view.
    QRectF patternRect(int id) const;

    int selected() const { return selected_; }
    void select(int id);

    // Commits one value; the key "name" renames. Marks the project modified
    // when the value differs from the stored one.
    void commit(int id, const QString& key, const QVariant& value);
    // Pattern drags: remember() once at the start, then move as often as needed.
    void remember();
    void movePattern(int id, QPointF delta);
    void remove(int id);
    bool undo();
    // Changes Undo can take back, one per committed value, drag or removal.
    int undoSteps() const { return int(history_.size()); }

    bool modified() const { return modified_; }
    void setModified(bool modified);

    const SceneView& view() const { return view_; }
    void setView(const SceneView& view);
    void zoomAbout(double factor, QPointF canvasFraction);
    void fitAll();
    void fitSelected();

signals:
    void selectionChanged();
    void contentChanged();    // names, values, positions
    void structureChanged();  // objects added or removed, or the whole scene replaced
    void viewChanged();
    void modifiedChanged();

private:
    int add(const QString& kind, const QString& name, int owner, QVariantMap props);

    std::vector<SceneObject> objects_;
    std::vector<std::vector<SceneObject>> history_;
    SceneView view_;
    int selected_ = -1;
    int nextId_ = 1;
    bool modified_ = false;
};

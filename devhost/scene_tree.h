// The "Scene" dock: the scene as a tree, patterns with their internal lines
// and buttons as children. Selecting an item selects the object (and the
// Object Browser and canvases follow); editing an item's name renames it.
#pragma once

#include <QPointer>
#include <QSet>
#include <QTreeWidget>

class Scene;

class SceneTree : public QTreeWidget
{
    Q_OBJECT
public:
    explicit SceneTree(Scene* scene, QWidget* parent = nullptr);

    // Names of the expanded patterns, in scene order.
    QStringList expandedNames() const;

signals:
    void changed();

private:
    void rebuild();
    void showNames();
    void showSelection();
    QTreeWidgetItem* itemFor(int id) const;

    QPointer<Scene> scene_;
    bool updating_ = false;  // our own changes to the items are not the user's
};

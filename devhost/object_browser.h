// The Object Browser: one checkable button per scene object; pressing one
// selects that object.
#pragma once

#include <QPointer>
#include <QStringList>
#include <QWidget>

class QButtonGroup;
class Scene;

class ObjectBrowser : public QWidget
{
    Q_OBJECT
public:
    explicit ObjectBrowser(Scene* scene, QWidget* parent = nullptr);

private:
    void rebuild();
    void showSelection();

    QPointer<Scene> scene_;
    QButtonGroup* group_;
    QStringList shown_;  // names on the buttons, to rebuild only when they change
};

// The Property Editor's contents: label/field rows for the selected object,
// built from a table and rebuilt (new widgets) whenever the selection changes.
#pragma once

#include <QPointer>
#include <QPushButton>
#include <QWidget>

class Scene;

class PropertyEditor : public QWidget
{
    Q_OBJECT
public:
    explicit PropertyEditor(Scene* scene, QWidget* parent = nullptr);

private:
    void rebuild();

    QPointer<Scene> scene_;
};

// Fold Direction choices; automation finds them by a class name containing "TextButton".
class TextButton : public QPushButton
{
    Q_OBJECT
public:
    using QPushButton::QPushButton;
};

/*
 * Mirrors the scene's objects as a column of buttons whose ids are the object ids. Scene signals
 * drive it: structure and content changes lead to rebuild, selection changes to showSelection. A
 * click goes the other way, into Scene::select, and the checked states are then read back from the
 * scene, which alone decides what is selected.
 */
#include "object_browser.h"

#include "scene.h"

#include <QButtonGroup>
#include <QPushButton>
#include <QVBoxLayout>

ObjectBrowser::ObjectBrowser(Scene* scene, QWidget* parent) : QWidget(parent), scene_(scene)
{
    setObjectName("ObjectBrowserContents");
    group_ = new QButtonGroup(this);
    group_->setExclusive(false);  // "nothing selected" is a state too
    auto* layout = new QVBoxLayout(this);
    layout->addStretch(1);
    connect(scene, &Scene::structureChanged, this, &ObjectBrowser::rebuild);
    connect(scene, &Scene::contentChanged, this, &ObjectBrowser::rebuild);
    connect(scene, &Scene::selectionChanged, this, &ObjectBrowser::showSelection);
    connect(group_, &QButtonGroup::idClicked, this, [this](int id) {
        if (scene_)
            scene_->select(id);
        showSelection();  // a second press keeps the object selected
    });
    rebuild();
}

void ObjectBrowser::rebuild()
{
    QStringList names;
    // The id is part of the entry, as in "3:Collar", so replacing an object by another of the same
    // name still causes a rebuild.
    for (const SceneObject& o : scene_->objects())
        names << QString::number(o.id) + ":" + o.name;
    if (names == shown_)
        return;
    shown_ = names;
    for (QAbstractButton* old : group_->buttons()) {
        group_->removeButton(old);
        old->hide();
        // Deferred, because a button may still be delivering the click that led here.
        old->deleteLater();
    }
    auto* layout = static_cast<QVBoxLayout*>(this->layout());
    int row = 0;
    for (const SceneObject& o : scene_->objects()) {
        auto* button = new QPushButton(o.name, this);
        button->setCheckable(true);
        group_->addButton(button, o.id);
        // Counting from 0 keeps the new buttons above the stretch that fills the bottom.
        layout->insertWidget(row++, button);
        button->show();  // now, not on the layout's next turn
    }
    showSelection();
}

void ObjectBrowser::showSelection()
{
    for (QAbstractButton* button : group_->buttons())
        button->setChecked(scene_ && group_->id(button) == scene_->selected());
}

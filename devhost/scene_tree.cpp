/*
 * Mirrors the scene as a two-column tree and sends the user's selections and renames back to it.
 * Items carry only an object id; names and kinds are looked up in the scene whenever it signals a
 * change. Edits travel from an item signal to Scene, whose own signal then refreshes the items.
 * The updating_ flag breaks that circle: while it is set, the item handlers ignore what the tree
 * does to itself.
 */
#include "scene_tree.h"

#include "scene.h"

#include <QHeaderView>
#include <QStyledItemDelegate>

namespace {

// An item's flags hold for all its columns: the kind is shown, never edited.
class ReadOnlyColumn : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // With no editor returned, a double click on this column opens nothing, although the item as a
    // whole is editable.
    QWidget* createEditor(QWidget*, const QStyleOptionViewItem&, const QModelIndex&) const override { return nullptr; }
};

int idOf(const QTreeWidgetItem* item)
{
    return item ? item->data(0, Qt::UserRole).toInt() : -1;
}

}  // namespace

SceneTree::SceneTree(Scene* scene, QWidget* parent) : QTreeWidget(parent), scene_(scene)
{
    setObjectName("SceneTree");
    setColumnCount(2);
    setHeaderLabels({"Name", "Kind"});
    // The view does not take ownership of a delegate, so the tree is given as its parent.
    setItemDelegateForColumn(1, new ReadOnlyColumn(this));
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
    header()->setStretchLastSection(false);
    header()->setSectionResizeMode(0, QHeaderView::Stretch);
    connect(scene, &Scene::structureChanged, this, &SceneTree::rebuild);
    connect(scene, &Scene::contentChanged, this, &SceneTree::showNames);
    connect(scene, &Scene::selectionChanged, this, &SceneTree::showSelection);
    connect(this, &QTreeWidget::itemSelectionChanged, this, [this] {
        if (updating_ || !scene_)
            return;
        const QList<QTreeWidgetItem*> items = selectedItems();
        scene_->select(items.isEmpty() ? -1 : idOf(items.first()));
        emit changed();
    });
    connect(this, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int column) {
        // itemChanged also fires for ids, flags and texts set by this class, hence the flag; only
        // column 0 holds a name to commit.
        if (updating_ || !scene_ || column != 0)
            return;
        const QString name = item->text(0).trimmed();
        const SceneObject* o = scene_->object(idOf(item));
        if (!o)
            return;
        if (name.isEmpty()) {
            showNames();  // an empty name is not taken: the old one comes back
            return;
        }
        scene_->commit(o->id, "name", name);
    });
    connect(this, &QTreeWidget::itemExpanded, this, &SceneTree::changed);
    connect(this, &QTreeWidget::itemCollapsed, this, &SceneTree::changed);
    rebuild();
}

void SceneTree::rebuild()
{
    // clear() destroys the items and their expanded state with them, so it is saved first, by id
    // because names can change or repeat.
    QSet<int> expanded;
    for (int i = 0; i < topLevelItemCount(); ++i)
        if (topLevelItem(i)->isExpanded())
            expanded.insert(idOf(topLevelItem(i)));
    updating_ = true;
    clear();
    for (int pattern : scene_->patterns()) {
        auto* item = new QTreeWidgetItem(this);
        item->setData(0, Qt::UserRole, pattern);
        item->setFlags(item->flags() | Qt::ItemIsEditable);
        for (const SceneObject& o : scene_->objects()) {
            if (o.owner != pattern)
                continue;
            auto* child = new QTreeWidgetItem(item);
            child->setData(0, Qt::UserRole, o.id);
            child->setFlags(child->flags() | Qt::ItemIsEditable);
        }
        item->setExpanded(expanded.contains(pattern));
    }
    // The flag is a plain bool that showNames() and showSelection() set and clear themselves, so
    // it cannot span nested calls. Code added after them runs unguarded.
    updating_ = false;
    showNames();
    showSelection();
    emit changed();
}

void SceneTree::showNames()
{
    updating_ = true;
    for (QTreeWidgetItemIterator it(this); *it; ++it) {
        if (const SceneObject* o = scene_->object(idOf(*it))) {
            (*it)->setText(0, o->name);
            (*it)->setText(1, o->kind);
        }
    }
    updating_ = false;
}

// During a removal the selected id may already be gone from the scene; itemFor() then finds
// nothing and the tree shows no selection.
void SceneTree::showSelection()
{
    updating_ = true;
    QTreeWidgetItem* item = scene_ ? itemFor(scene_->selected()) : nullptr;
    clearSelection();
    if (item) {
        item->setSelected(true);
        // NoUpdate moves the current item, where the keyboard continues, without changing the
        // selection just made.
        setCurrentItem(item, 0, QItemSelectionModel::NoUpdate);
    }
    updating_ = false;
    emit changed();
}

QTreeWidgetItem* SceneTree::itemFor(int id) const
{
    // The iterator takes a non-const tree, hence the cast; nothing is modified here.
    for (QTreeWidgetItemIterator it(const_cast<SceneTree*>(this)); *it; ++it)
        if (idOf(*it) == id)
            return *it;
    return nullptr;
}

QStringList SceneTree::expandedNames() const
{
    QStringList names;
    for (int i = 0; i < topLevelItemCount(); ++i)
        if (topLevelItem(i)->isExpanded())
            names << topLevelItem(i)->text(0);
    return names;
}

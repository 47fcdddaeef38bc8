/*
 * Shows the view names as a column of entries and edits them through a menu. The string list is
 * the master copy: adding, renaming and deleting change it first, then rebuild() recreates every
 * entry from it and emits changed(). An entry knows only its label and reports where the right
 * button was released; the list decides what the menu does.
 */
#include "custom_view_list.h"

#include <QContextMenuEvent>
#include <QInputDialog>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

CustomViewItem::CustomViewItem(const QString& name, QWidget* parent) : QFrame(parent)
{
    setObjectName("CustomViewItem");
    setFrameShape(QFrame::StyledPanel);
    auto* layout = new QHBoxLayout(this);
    auto* label = new QLabel(name, this);
    label->setObjectName("nameLabel");
    layout->addWidget(label);
}

void CustomViewItem::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::RightButton)
        emit menuRequested(event->globalPosition().toPoint());
}

void CustomViewItem::contextMenuEvent(QContextMenuEvent* event)
{
    event->accept();  // the release opens the menu
}

CustomViewList::CustomViewList(QWidget* parent) : QWidget(parent, Qt::Window)
{
    setObjectName("DialogCustomView");
    setWindowTitle("Custom View");
    resize(260, 300);
    auto* layout = new QVBoxLayout(this);
    items_ = new QVBoxLayout;
    layout->addLayout(items_);
    layout->addStretch(1);
    auto* add = new QPushButton("Add View", this);
    layout->addWidget(add);
    connect(add, &QPushButton::clicked, this, [this] {
        // With the three initial views, the first one added is "View 4".
        views_.append(QString("View %1").arg(views_.size() + 1));
        rebuild();
    });
    rebuild();
}

void CustomViewList::rebuild()
{
    // Old entries are hidden now and deleted later: one of them may be the
    // entry whose menu is still returning.
    while (QLayoutItem* item = items_->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    for (int i = 0; i < views_.size(); ++i) {
        auto* item = new CustomViewItem(views_[i], this);
        // The index is captured by value and matches the list because every change to it replaces
        // all entries.
        connect(item, &CustomViewItem::menuRequested, this, [this, i](QPoint at) { openMenu(i, at); });
        items_->addWidget(item);
        item->show();  // now, not on the layout's next turn
    }
    emit changed();
}

void CustomViewList::openMenu(int index, QPoint globalPos)
{
    QMenu menu(this);
    QAction* rename = menu.addAction("Rename");
    QAction* remove = menu.addAction("Delete");
    QPointer<CustomViewList> self(this);
    QAction* chosen = menu.exec(globalPos);
    // The menu ran a nested event loop, so the list may be gone or shorter by now.
    if (!self || index >= views_.size())
        return;
    if (chosen == remove) {
        views_.removeAt(index);
        rebuild();
    } else if (chosen == rename) {
        bool ok = false;
        const QString name = QInputDialog::getText(this, "Rename View", "Name:", QLineEdit::Normal,
                                                   views_[index], &ok);
        // The input dialog runs another event loop, so both checks are repeated. Cancelling or
        // entering only spaces keeps the old name.
        if (self && ok && !name.trimmed().isEmpty() && index < views_.size()) {
            views_[index] = name.trimmed();
            rebuild();
        }
    }
}

// The Custom View list: saved views stacked top to bottom, each with a
// right-click menu ("Rename", "Delete").
#pragma once

#include <QFrame>
#include <QStringList>
#include <QWidget>

class QVBoxLayout;

class CustomViewList : public QWidget
{
    Q_OBJECT
public:
    explicit CustomViewList(QWidget* parent = nullptr);
    const QStringList& views() const { return views_; }

signals:
    void changed();

private:
    void rebuild();
    void openMenu(int index, QPoint globalPos);

    QStringList views_{"Default", "Side", "Detail"};
    QVBoxLayout* items_;
};

// One entry. Its menu opens on the right button's release (also for posted
// events, which never produce a context-menu event).
class CustomViewItem : public QFrame
{
    Q_OBJECT
public:
    CustomViewItem(const QString& name, QWidget* parent);

signals:
    void menuRequested(QPoint globalPos);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
};

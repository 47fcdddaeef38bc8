#include "unique_action.h"

#include <QAction>
#include <QApplication>
#include <QSet>
#include <QWidget>

namespace sarnet_action {

QAction* unique(const QString& name, QWidget* within)
{
    // A null QString makes findChildren match every name, so an empty name
    // finds every action: unique only when the application has one in all.
    const QString match = name.isEmpty() ? QString() : name;
    const QList<QWidget*> roots = within ? QList<QWidget*>{within} : QApplication::topLevelWidgets();
    QSet<QAction*> found;
    for (QWidget* root : roots) {
        for (QAction* a : root->findChildren<QAction*>(match))
            found.insert(a);
    }
    return found.size() == 1 ? *found.begin() : nullptr;
}

}  // namespace sarnet_action

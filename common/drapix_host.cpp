/*
 * Recognises the host's canvases, property rows and Property Editor by exact object names, and the
 * canvases by class name too. The two editor functions also ask sarnet_visibility whether the
 * widget they found shows.
 */
#include "drapix_host.h"

#include "visibility.h"

#include <QApplication>
#include <QString>
#include <QWidget>

#include <cstring>

namespace drapix_host {

bool isCanvasName(const QString& name)
{
    return name == QLatin1String(canvas2d) || name == QLatin1String(canvas3d);
}

bool isCanvas(const QWidget* widget)
{
    return std::strcmp(widget->metaObject()->className(), canvasClass) == 0
           && isCanvasName(widget->objectName());
}

bool isRowLabelName(const QString& name)
{
    return name == QLatin1String(propertyLabel) || name == QLatin1String(propertyLabelAlternative);
}

QWidget* propertyEditor()
{
    QWidget* found = nullptr;
    for (QWidget* w : QApplication::allWidgets()) {
        if (w->objectName() == QLatin1String(propertyEditorContents) && sarnet_visibility::onScreen(w))
            found = w;
    }
    return found;
}

bool visibleAsRow(const QWidget* widget)
{
    // The climb starts at the parent, so the contents widget itself is not taken for a row inside
    // it.
    for (const QWidget* w = widget->parentWidget(); w; w = w->parentWidget()) {
        if (w->objectName() == QLatin1String(propertyEditorContents))
            return sarnet_visibility::onScreen(w) && widget->isVisibleTo(w);
    }
    return sarnet_visibility::onScreen(widget);
}

}  // namespace drapix_host

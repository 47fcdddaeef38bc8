/*
 * Both checks join Qt's visibility flag with a non-empty visible region, because the flag ignores
 * covering and clipping.
 */
#include "visibility.h"

#include <QRegion>
#include <QWidget>

namespace sarnet_visibility {

bool showing(const QWidget* widget, const QWidget* root)
{
    return widget->isVisibleTo(root) && !widget->visibleRegion().isEmpty();
}

bool onScreen(const QWidget* widget)
{
    return widget->isVisible() && !widget->visibleRegion().isEmpty();
}

}  // namespace sarnet_visibility

/*
 * Keeps a random token as a dynamic property on the widget; the first request also installs the
 * event filter that erases it on hide.
 */
#include "sarnet_window.h"

#include <QEvent>
#include <QRandomGenerator64>
#include <QVariant>
#include <QWidget>

namespace sarnet_window {

namespace {
const char* const tokenProperty = "_sarnet_window_token";
const char* const tracksProperty = "_sarnet_tracks_visibility";
}  // namespace

qint64 id(QWidget* widget)
{
    if (!widget)
        return 0;
    const qint64 existing = widget->property(tokenProperty).toLongLong();
    if (existing != 0)
        return existing;
    // This flag outlives the token, so a widget hidden and asked about again gets no second
    // filter.
    if (!widget->property(tracksProperty).toBool()) {
        auto* presentation = new Presentation(widget);
        widget->installEventFilter(presentation);
        widget->setProperty(tracksProperty, true);
    }
    // The remainder is at most 999,999,998; adding 1 avoids 0, which means no token.
    const qint64 token = qint64(QRandomGenerator64::global()->generate() % 999999999ULL) + 1;
    widget->setProperty(tokenProperty, QVariant::fromValue<qint64>(token));
    return token;
}

Presentation::~Presentation() = default;

bool Presentation::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Hide)
        watched->setProperty(tokenProperty, QVariant());
    return false;
}

}  // namespace sarnet_window

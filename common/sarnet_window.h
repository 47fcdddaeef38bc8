// Window identity: a token that lets a caller prove the window it inspected
// is still the one on screen. Hiding a window clears its token, so a dialog
// closed and shown again is a different window to callers. Main thread only.
#pragma once

#include <QObject>
#include <QtGlobal>

class QWidget;

namespace sarnet_window {

// The widget's token in 1..999,999,999, drawn on first use.
qint64 id(QWidget* widget);

// Clears the watched widget's token when it is hidden. Owned by the widget.
class Presentation : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~Presentation() override;
    bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace sarnet_window

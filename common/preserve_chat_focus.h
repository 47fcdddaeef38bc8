// Scope guard around a deferred action on the host's widgets: when keyboard
// focus was in the chat dock as the action began, it is given back when the
// action ends, unless the user did something of their own meanwhile or a
// dialog or popup now needs the focus. Stack object, main thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

class PreserveChatFocus : public QObject
{
    Q_OBJECT
public:
    PreserveChatFocus();
    ~PreserveChatFocus() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> remembered;
};

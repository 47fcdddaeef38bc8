// --state-file PATH: a read-only view of the host for tests outside the
// process. The file is rewritten (atomically, by rename) as one JSON object
// whenever something it reports changes, also when the window, a dock or a
// canvas is resized or moved, coalesced to one write per turn of the event
// loop.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>

class DrapixMainWindow;

QJsonObject hostState(DrapixMainWindow* window);

class StateFile : public QObject
{
    Q_OBJECT
public:
    StateFile(const QString& path, DrapixMainWindow* window);
    void writeNow();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void schedule();
    void watch(QObject* object);

    QString path_;
    DrapixMainWindow* window_;
    bool pending_ = false;
};

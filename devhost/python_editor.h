// The "Python Editor" window: a code editor and a run button, with the
// object names automation walks by.
#pragma once

#include <QPlainTextEdit>
#include <QWidget>

// The code editor's own class, as in the real host.
class QCodeEditor : public QPlainTextEdit
{
    Q_OBJECT
public:
    using QPlainTextEdit::QPlainTextEdit;
};

class PythonEditor : public QWidget
{
    Q_OBJECT
public:
    explicit PythonEditor(QWidget* parent = nullptr);

signals:
    void ran(bool ok);
    void shownChanged(bool shown);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QCodeEditor* editor_;
};

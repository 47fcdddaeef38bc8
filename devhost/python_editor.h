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
    QString text() const { return editor_->toPlainText(); }
    void setText(const QString& text) { editor_->setPlainText(text); }

signals:
    void ran(bool ok, const QString& text);
    void shownChanged(bool shown);
    void textChanged();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QCodeEditor* editor_;
};

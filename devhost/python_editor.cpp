/*
 * Puts together a separate editor window with a title bar, a Run button and a code field. Run
 * starts the interpreter if needed, executes the text and reports the outcome and that text
 * through ran. Showing and hiding are reported through shownChanged, so a listener need not know
 * what caused them.
 */
#include "python_editor.h"

#include "python.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// The frame takes ownership of the layout passed in, so each call needs a new one.
QFrame* frame(const char* name, QWidget* parent, QBoxLayout* layout)
{
    auto* f = new QFrame(parent);
    f->setObjectName(name);
    f->setLayout(layout);
    layout->setContentsMargins(2, 2, 2, 2);
    return f;
}

}  // namespace

// Qt::Window makes this a top-level window even when it has a parent, which still owns it.
PythonEditor::PythonEditor(QWidget* parent) : QWidget(parent, Qt::Window)
{
    setObjectName("PythonEditor");
    setWindowTitle("Python Editor");
    resize(640, 420);

    auto* titleBar = frame("TitleBar", this, new QHBoxLayout);
    auto* titleFrame = frame("m_pTitleFrame", titleBar, new QHBoxLayout);
    titleBar->layout()->addWidget(titleFrame);
    titleFrame->layout()->addWidget(new QLabel("Python Editor", titleFrame));
    // layout() returns a plain QLayout, which has no addStretch; the cast holds because frame()
    // was given a QHBoxLayout.
    static_cast<QHBoxLayout*>(titleFrame->layout())->addStretch(1);
    auto* close = new QPushButton("Close", titleFrame);
    close->setObjectName("closeButton");
    titleFrame->layout()->addWidget(close);

    auto* codeEditor = frame("CodeEditor", this, new QVBoxLayout);
    auto* menubar = frame("menubarFrame", codeEditor, new QHBoxLayout);
    auto* play = new QPushButton("Run", menubar);
    play->setObjectName("playButton");
    menubar->layout()->addWidget(play);
    static_cast<QHBoxLayout*>(menubar->layout())->addStretch(1);
    auto* textFrame = frame("textEditorFrame", codeEditor, new QVBoxLayout);
    editor_ = new QCodeEditor(textFrame);
    editor_->setObjectName("QCodeEditor");
    textFrame->layout()->addWidget(editor_);
    codeEditor->layout()->addWidget(menubar);
    codeEditor->layout()->addWidget(textFrame);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(titleBar);
    layout->addWidget(codeEditor, 1);

    connect(close, &QPushButton::clicked, this, &QWidget::close);
    connect(editor_, &QPlainTextEdit::textChanged, this, &PythonEditor::textChanged);
    connect(play, &QPushButton::clicked, this, [this] {
        // Must precede run(), which returns false without an interpreter; on later clicks it
        // returns at once.
        devhost_python::initialize();
        // Taken once before running, so ran carries the text that was executed even if the editor
        // changes meanwhile.
        const QString text = editor_->toPlainText();
        emit ran(devhost_python::run(text), text);
    });
}

void PythonEditor::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    emit shownChanged(true);
}

void PythonEditor::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // Closing a window hides it, so the Close button is reported here as well.
    emit shownChanged(false);
}

// devhost: the stand-in Drapix host. devhost/README.md holds its contract:
// the command line, the objects it offers and the state file tests read.
#include "main_window.h"
#include "python.h"
#include "scene.h"
#include "canvas.h"
#include "state_file.h"

#include <QAction>
#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>
#include <QWindow>
#include <csignal>
#include <cstdio>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

#ifndef DEVHOST_DEFAULT_PLUGINS
#define DEVHOST_DEFAULT_PLUGINS ""
#endif

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    // Only async-signal-safe work here; the event loop does the rest.
    [[maybe_unused]] ssize_t n = write(signalPipe[1], &byte, 1);
}

// SIGTERM and SIGINT end the event loop, so the application quits cleanly
// (aboutToQuit handlers run) and the process exits with status 0.
void quitOnSignals(QObject* context)
{
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [] {
        char byte;
        [[maybe_unused]] ssize_t n = read(signalPipe[0], &byte, 1);
        QCoreApplication::quit();
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

QAction* findAction(const QString& name)
{
    for (QWidget* top : QApplication::topLevelWidgets())
        if (QAction* a = top->findChild<QAction*>(name))
            return a;
    return nullptr;
}

// Each named action is triggered on its own turn of the event loop, the
// next one only once the previous has returned (a dialog it opened closed).
void triggerInTurn(QStringList names)
{
    if (names.isEmpty())
        return;
    QTimer::singleShot(0, qApp, [names]() mutable {
        const QString name = names.takeFirst();
        if (QAction* action = findAction(name))
            action->trigger();
        else
            fprintf(stderr, "devhost: --trigger: no action named \"%s\"\n", qPrintable(name));
        triggerInTurn(names);
    });
}

// Until the window is on screen and both visible canvases have drawn once,
// so the first request after "ready" finds a painted host.
void waitUntilShown(DrapixMainWindow& window)
{
    QElapsedTimer elapsed;
    elapsed.start();
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        const bool exposed = window.windowHandle() && window.windowHandle()->isExposed();
        const bool drawn2d = !window.canvas2d()->isVisible() || window.canvas2d()->painted();
        const bool drawn3d = !window.canvas3d()->isVisible() || window.canvas3d()->painted();
        if (exposed && drawn2d && drawn3d)
            loop.quit();
        else if (elapsed.elapsed() > 15000) {
            fprintf(stderr, "devhost: the main window was not drawn within 15 s; going on\n");
            loop.quit();
        }
    });
    poll.start(10);
    loop.exec();
}

// The command line's options beside the help.
struct Options {
    const QCommandLineOption plugins{"plugins", "Plug-in folder to load.", "DIR", DEVHOST_DEFAULT_PLUGINS};
    const QCommandLineOption version{"app-version", "Host version reported.", "A.B.C", "2025.1.0"};
    const QCommandLineOption pythonAtStart{"python-at-start", "Initialise Python at start-up."};
    const QCommandLineOption pythonEditorModal{
        "python-editor-modal", "\"Python Script\" opens its editor application-modal, returning once it closes."};
    const QCommandLineOption pythonDelay{
        "python-delay", "\"Python Script\" initialises Python only MS milliseconds later (editor shown at once).",
        "MS", "0"};
    const QCommandLineOption pythonEditorText{
        "python-editor-text", "The Python editor opens holding TEXT, as one the user typed into.", "TEXT"};
    const QCommandLineOption layout{"layout", "Initial view layout: split, 2d or 3d.", "LAYOUT", "split"};
    const QCommandLineOption modified{"modified", "Start with unsaved changes."};
    const QCommandLineOption trigger{"trigger", "Trigger this action once started (repeatable).", "ACTION"};
    const QCommandLineOption stateFile{"state-file", "Keep a JSON view of the host's state in this file.", "PATH"};
};

// The usage is printed before the application object exists: it needs a
// display, and asking for help must work without one.
bool printedUsage(QCommandLineParser& parser, const QCommandLineOption& help, int argc, char** argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    if (!parser.parse(arguments) || !parser.isSet(help))
        return false;
    const QString usage = parser.helpText().replace("<executable_name>", QFileInfo(arguments.value(0)).fileName());
    fputs(qPrintable(usage), stdout);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    // Plug-ins may create QtWebEngine views, which need shared contexts
    // set before the application object exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);

    QCommandLineParser parser;
    parser.setApplicationDescription("Stand-in Drapix host for Sarnet development and tests.");
    const QCommandLineOption help = parser.addHelpOption();
    const Options o;
    parser.addOptions({o.plugins, o.version, o.pythonAtStart, o.pythonEditorModal, o.pythonDelay, o.pythonEditorText,
                       o.layout, o.modified, o.trigger, o.stateFile});
    if (printedUsage(parser, help, argc, argv))
        return 0;

    QApplication app(argc, argv);
    QApplication::setApplicationName("Drapix");
    QApplication::setQuitOnLastWindowClosed(false);  // closing the main window quits
    parser.process(app);
    const QString layoutName = parser.value(o.layout);
    if (layoutName != "split" && layoutName != "2d" && layoutName != "3d") {
        fprintf(stderr, "devhost: --layout must be split, 2d or 3d\n");
        return 2;
    }
    QApplication::setApplicationVersion(parser.value(o.version));
    quitOnSignals(&app);

    if (parser.isSet(o.pythonAtStart))
        devhost_python::initialize();

    bool delayIsNumber = false;
    const int delayMs = parser.value(o.pythonDelay).toInt(&delayIsNumber);
    if (!delayIsNumber || delayMs < 0) {
        fprintf(stderr, "devhost: --python-delay must be a number of milliseconds\n");
        return 2;
    }

    DrapixMainWindow window;
    window.setPythonEditorModal(parser.isSet(o.pythonEditorModal));
    window.setPythonStartDelay(delayMs);
    window.setPythonEditorText(parser.value(o.pythonEditorText));
    if (parser.isSet(o.modified))
        window.scene()->setModified(true);
    std::unique_ptr<StateFile> state;
    if (parser.isSet(o.stateFile))
        state = std::make_unique<StateFile>(parser.value(o.stateFile), &window);
    window.show();
    if (layoutName != "split")
        window.setViewLayout(layoutName);
    waitUntilShown(window);
    window.loadPlugins(parser.value(o.plugins));
    if (state)
        state->writeNow();
    printf("devhost ready pid=%lld\n", static_cast<long long>(QCoreApplication::applicationPid()));
    fflush(stdout);
    triggerInTurn(parser.values(o.trigger));
    app.exec();
    return 0;
}

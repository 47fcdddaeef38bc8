// main() for the chat dock tests: a private home folder and communication
// directory (the plug-in writes its logs there), and what QtWebEngine needs.
#pragma once

#include <QApplication>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

#define SARNET_CHAT_TEST_MAIN(TestClass)                                                    \
    int main(int argc, char** argv)                                                         \
    {                                                                                       \
        if (geteuid() == 0)                                                                 \
            qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");                                    \
        QTemporaryDir home;                                                                 \
        qputenv("HOME", home.path().toUtf8());                                              \
        qputenv("DRAPIX_MCP_COMM_DIR", (home.path() + "/comm").toUtf8());                   \
        qunsetenv("SARNET_CHAT_URL");                                                       \
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);                         \
        QApplication app(argc, argv);                                                       \
        TestClass test;                                                                     \
        return QTest::qExec(&test, argc, argv);                                             \
    }

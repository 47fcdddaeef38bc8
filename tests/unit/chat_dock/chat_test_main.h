// main() for the chat dock tests: a private home folder and communication
// directory (the plug-in writes its logs there), and what QtWebEngine needs.
#pragma once

#include <QApplication>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

// QtWebEngine 6.4 itself frees an object with a mismatched sized delete when a
// page goes away; that is not ours to fix, and would abort every sanitizer run.
extern "C" __attribute__((visibility("default"), used)) inline const char* __asan_default_options()
{
    return "new_delete_type_mismatch=0";
}

#define SARNET_CHAT_TEST_MAIN(TestClass)                                  \
    int main(int argc, char** argv)                                       \
    {                                                                     \
        if (geteuid() == 0)                                               \
            qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");                  \
        QTemporaryDir home;                                               \
        qputenv("HOME", home.path().toUtf8());                            \
        qputenv("DRAPIX_MCP_COMM_DIR", (home.path() + "/comm").toUtf8()); \
        qunsetenv("SARNET_CHAT_URL");                                     \
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);       \
        QApplication app(argc, argv);                                     \
        TestClass test;                                                   \
        return QTest::qExec(&test, argc, argv);                           \
    }

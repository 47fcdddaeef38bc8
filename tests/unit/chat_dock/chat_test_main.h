// main() for the chat dock tests: a private home folder and communication
// directory (the plug-in writes its logs there), and what QtWebEngine needs.
#pragma once

#include <QApplication>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// A port of 127.0.0.1 this test process listens on (so it is the user's own)
// until stop() or the end of its scope; nothing ever accepts.
class OwnListener
{
public:
    OwnListener()
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 4) != 0
            || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            qFatal("cannot listen on 127.0.0.1");
        port = ntohs(address.sin_port);
    }
    ~OwnListener() { stop(); }
    void stop()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    QString url() const { return QString("http://127.0.0.1:%1/").arg(port); }

    int port = 0;

private:
    int fd = -1;
};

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

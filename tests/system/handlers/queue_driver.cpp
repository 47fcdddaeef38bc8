// Serves a communication directory's two queues with the bridge's own
// RequestQueue (bridge/request_queue.cpp, compiled in alone) and a scripted
// handler, for the exchange conformance table:
//
//   sarnet_queue_driver COMM SCRIPT
//
// SCRIPT is JSON: "take_after" (seconds a queued request waits before it is
// taken; null: never), "run_for" (seconds between take and reply), "reply"
// (ok, huge, unanswerable, foreign_id, no_id; vanish and other_user are
// faults from outside the queue), "modal" (none, dialog, busy,
// dialog_after_take, absent, silent: taken, never answered), "modal_delay" (seconds the dialog check takes).
// One JSON line per event on stdout: {"ready": true}, {"ran": ID},
// {"log": LINE}. It ends when its input closes.
#include "request_queue.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <sys/resource.h>

using sarnet_bridge::RequestQueue;

namespace {

std::mutex outLock;

void say(const QJsonObject& event)
{
    const QByteArray line = QJsonDocument(event).toJson(QJsonDocument::Compact);
    std::lock_guard<std::mutex> lock(outLock);
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void logLine(const std::string& line)
{
    say({{"log", QString::fromStdString(line)}});
}

void pause(double seconds)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

struct Script {
    bool takes = true;
    double takeAfter = 0;
    double runFor = 0;
    std::string reply = "ok";
    std::string modal = "none";
    double modalDelay = 0;
};

Script parseScript(const char* text)
{
    const QJsonObject o = QJsonDocument::fromJson(QByteArray(text)).object();
    Script s;
    s.takes = !o.contains("take_after") || !o.value("take_after").isNull();
    s.takeAfter = o.value("take_after").toDouble(0);
    s.runFor = o.value("run_for").toDouble(0);
    s.reply = o.value("reply").toString("ok").toStdString();
    s.modal = o.value("modal").toString("none").toStdString();
    s.modalDelay = o.value("modal_delay").toDouble(0);
    return s;
}

QJsonObject requestOf(const std::string& text)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

std::string json(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

// Files the bridge writes from now on may be at most `bytes` long (0: no limit).
void limitFileSize(rlim_t bytes)
{
    struct rlimit limit;
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = bytes ? bytes : limit.rlim_max;
    ::setrlimit(RLIMIT_FSIZE, &limit);
}

std::atomic<bool> tookOne{false};

class Driver
{
public:
    Driver(const std::string& comm, Script script)
        : script(std::move(script)), main(comm + "/queue", logLine), modal(comm + "/modal-v1/queue", logLine)
    {
    }

    void start()
    {
        main.adoptLeftovers();
        modal.adoptLeftovers();
        std::thread([this] { serveModal(); }).detach();
        std::thread([this] { serveMain(); }).detach();
        say({{"ready", true}});
    }

private:
    // The host's main thread: one request at a time, in the queue's order.
    [[noreturn]] void serveMain()
    {
        for (;;) {
            main.list();
            const std::string id = main.head();
            const auto now = std::chrono::steady_clock::now();
            if (!id.empty() && !firstSeen.count(id))
                firstSeen[id] = now;
            if (!id.empty() && script.takes
                && std::chrono::duration<double>(now - firstSeen[id]).count() >= script.takeAfter)
                run(id);
            main.sweep();
            main.retryAnswers();
            pause(0.005);
        }
    }

    void run(const std::string& id)
    {
        if (script.reply == "vanish" || script.reply == "other_user") {
            runOutside(id);
            return;
        }
        main.serve(id, [this](const std::string& ran, const std::string& text) {
            ranNow(ran);
            QJsonObject reply{{"id", QString::fromStdString(ran)}, {"status", "ok"}, {"result", QJsonObject{{"echo", requestOf(text).value("params")}}}};
            if (script.reply == "foreign_id")
                reply["id"] = "someone-else";
            if (script.reply == "no_id")
                reply.remove("id");
            if (script.reply == "huge") {
                reply["padding"] = QString(256 << 10, QLatin1Char('x'));
                limitFileSize(64 << 10);  // the small error reply still fits
            }
            if (script.reply == "unanswerable")
                limitFileSize(16);  // not even the small error reply fits
            return std::optional<std::string>(json(reply));
        });
        limitFileSize(0);
    }

    // What no bridge does, for the writers' side of the rules: the taken file
    // removed with no reply, or a reply another user owns.
    void runOutside(const std::string& id)
    {
        std::string text;
        if (main.take(id, text) != RequestQueue::Taken::Run)
            return;
        ranNow(id);
        const std::string taken = main.directory() + "/" + id + ".taken";
        if (script.reply == "other_user") {
            const std::string tmp = main.directory() + "/." + id + ".outside";
            std::FILE* f = std::fopen(tmp.c_str(), "we");
            if (f) {
                std::fputs(json({{"id", QString::fromStdString(id)}, {"status", "ok"}}).c_str(), f);
                std::fclose(f);
                if (::chown(tmp.c_str(), 65534, 65534) == 0)
                    std::rename(tmp.c_str(), (main.directory() + "/" + id + ".reply").c_str());
            }
        }
        ::unlink(taken.c_str());
    }

    void ranNow(const std::string& id)
    {
        say({{"ran", QString::fromStdString(id)}});
        tookOne = true;
        pause(script.runFor);
    }

    // The worker's side channel: dialog checks answered while the main thread runs.
    [[noreturn]] void serveModal()
    {
        for (;;) {
            modal.list();
            std::string text;
            if (modal.waiting() && script.modal == "silent")
                modal.take(modal.head(), text);  // as a bridge that ended inside the check
            else if (modal.waiting() && script.modal != "absent")
                modal.serve(modal.head(), [this](const std::string& id, const std::string& text) {
                    return std::optional<std::string>(modalReply(id, requestOf(text)));
                });
            modal.sweep();
            modal.retryAnswers();
            pause(0.005);
        }
    }

    std::string modalReply(const std::string& id, const QJsonObject& request)
    {
        pause(script.modalDelay);
        const QString qid = QString::fromStdString(id);
        const bool dialog = script.modal == "dialog" || (script.modal == "dialog_after_take" && tookOne);
        if (script.modal == "busy")
            return sarnet_bridge::errorReply(id, sarnet_bridge::exchangeWords("watch_timeout") + " (bridge not fully started?)");
        if (request.value("type").toString() == "modal_click")
            return json({{"id", qid}, {"status", "ok"}, {"result", QJsonObject{{"clicked", request.value("params").toObject().value("button")}}}});
        QJsonObject result{{"modal", false}};
        if (dialog)
            result = QJsonObject{{"modal", true},
                                 {"window_id", 42},
                                 {"class", "QMessageBox"},
                                 {"title", "Drapix"},
                                 {"text", "The current project is not saved."},
                                 {"buttons", QJsonArray{"Save As", "No", "Cancel"}}};
        return json({{"id", qid}, {"status", "ok"}, {"result", result}});
    }

    const Script script;
    RequestQueue main;
    RequestQueue modal;
    std::map<std::string, std::chrono::steady_clock::time_point> firstSeen;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s COMM SCRIPT\n", argv[0]);
        return 2;
    }
    std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
    Driver driver(argv[1], parseScript(argv[2]));
    driver.start();
    char buffer[256];
    while (::read(0, buffer, sizeof buffer) > 0) {
    }
    std::fflush(stdout);
    ::_exit(0);
}

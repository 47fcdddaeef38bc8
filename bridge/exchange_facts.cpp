// The exchange's numbers and words, read once from the embedded copy of
// common/exchange.json, which the clients read too.
#include "request_queue.h"
#include "exchange_facts_source.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace sarnet_bridge {

namespace {

// A missing or non-object section reads as an empty object, so its numbers come out as 0 and its
// words stay absent; nothing here reports an error.
ExchangeFacts parsed()
{
    const QJsonObject all = QJsonDocument::fromJson(QByteArray(kExchangeFacts)).object();
    const QJsonObject times = all.value("times").toObject();
    auto ms = [&times](const char* name) { return std::chrono::milliseconds(times.value(name).toInteger()); };
    ExchangeFacts facts;
    facts.modalWatchWait = ms("modal_watch_wait");
    facts.sweepEvery = ms("sweep_every");
    facts.leftoverAge = ms("leftover_age");
    facts.requestLimit = off_t(all.value("sizes").toObject().value("request_limit").toInteger());
    const QJsonObject words = all.value("words").toObject();
    for (auto it = words.begin(); it != words.end(); ++it)
        facts.words[it.key().toStdString()] = it.value().toString().toStdString();
    return facts;
}

}  // namespace

const ExchangeFacts& exchangeFacts()
{
    // Built on the first call, so a namespace-scope initialiser such as kTimeoutFragment's can
    // already use it; concurrent first callers wait until it is complete, and afterwards it is
    // only read.
    static const ExchangeFacts facts = parsed();
    return facts;
}

std::string exchangeWords(const std::string& name, std::initializer_list<std::pair<const char*, std::string>> fill)
{
    const auto found = exchangeFacts().words.find(name);
    // An unknown name becomes the text itself.
    std::string text = found == exchangeFacts().words.end() ? name : found->second;
    for (const auto& [key, value] : fill) {
        const std::string mark = std::string("{") + key + "}";
        // The search resumes behind the inserted value: with "{uid}" at 10 and value "501" it goes
        // on at 13. A value containing its own mark therefore cannot loop forever.
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
            text.replace(at, mark.size(), value);
    }
    return text;
}

}  // namespace sarnet_bridge

// Fuzzes sarnet_ui_qt with arbitrary request text against a small stand-in
// host window (fuzz_fixture::Host says when it is built afresh).
// Property: the answer is one compact JSON object, and a refusal is an
// object with "error" as its only key.
#include "qt_fixture.h"
#include "sarnet_ui_qt.h"

#include "fuzz_check.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cstdint>

namespace {

// A capture writes wherever the request says; keep it inside our folder.
QByteArray confined(const QByteArray& text)
{
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(text.constData()));
    if (!doc.isObject())
        return text;
    QJsonObject request = doc.object();
    bool changed = false;
    for (auto it = request.begin(); it != request.end(); ++it) {
        if (it.key().contains(QLatin1String("screenshot")) || it.key().contains(QLatin1String("path"))) {
            it.value() = QStringLiteral("capture.png");
            changed = true;
        }
    }
    return changed ? QJsonDocument(request).toJson(QJsonDocument::Compact) : text;
}

void run(const uint8_t* data, size_t size)
{
    const QByteArray request = confined(fuzz_fixture::requestText(data, size));

    const char* answer = sarnet_ui_qt(request.constData());
    FUZZ_CHECK(answer != nullptr, "null answer");
    if (fuzz_fixture::verbose())
        std::fprintf(stderr, "request %s\nanswer  %s\n", request.constData(), answer);
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(answer, &error);
    FUZZ_CHECK(error.error == QJsonParseError::NoError && doc.isObject(), "answer is not an object: %s",
               answer);
    FUZZ_CHECK(QByteArray(answer) == doc.toJson(QJsonDocument::Compact), "answer is not compact: %s",
               answer);
    const QJsonObject object = doc.object();
    if (object.contains("error"))
        FUZZ_CHECK(object.size() == 1 && object.value("error").isString(),
                   "a refusal carries other keys: %s", answer);

    fuzz_fixture::settle();
}

}  // namespace

const fuzz_fixture::Target fuzz_fixture::target = {run};

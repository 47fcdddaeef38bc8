// Fuzzes sarnet_focus_2d with arbitrary request text against a small stand-in
// host window (actions, tabs; no OpenGL canvas is shown). Each input is a
// sequence of requests separated by newlines, so state kept between calls
// (fit cache, capture receipts, recorded display) is exercised.
// Property: every answer is a JSON object with a text "status"; a blocked
// answer has a text "reason".
#include "focus_2d.h"
#include "qt_fixture.h"

#include "fuzz_check.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cstdint>

namespace {

void run(const uint8_t* data, size_t size)
{
    fuzz_fixture::eachRequest(data, size, sarnet_focus_2d, [](const QJsonDocument& doc, const char* answer) {
        FUZZ_CHECK(doc.isObject() && doc.object().value("status").isString(),
                   "answer without status: %s", answer);
        if (doc.object().value("status").toString() == QLatin1String("blocked"))
            FUZZ_CHECK(doc.object().value("reason").isString(), "blocked without reason: %s", answer);
    });
}

}  // namespace

const fuzz_fixture::Target fuzz_fixture::target = {run};

// Fuzzes sarnet_viewport_event with arbitrary request text against a small
// stand-in host window. Each input is a sequence of requests separated by
// newlines, so an "inspect" can be followed by the mutations it allows.
// Property: every answer is a JSON object with a boolean "ok"; a failure has
// a text "error" and a boolean "write_uncertain".
#include "qt_fixture.h"
#include "viewport_events.h"

#include "fuzz_check.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cstdint>

// The library recognises the host's viewports by this class name. A plain
// widget under that name lets events reach the mutation paths without an
// OpenGL context (this fuzzer links no Qt OpenGL code, so the names cannot clash).
class QOpenGLWidget : public QWidget
{
    Q_OBJECT
public:
    QOpenGLWidget() { setMouseTracking(true); }
};

namespace {

void run(const uint8_t* data, size_t size)
{
    fuzz_fixture::eachRequest(data, size, sarnet_viewport_event, [](const QJsonDocument& doc, const char* answer) {
        FUZZ_CHECK(doc.isObject() && doc.object().value("ok").isBool(), "answer without ok: %s", answer);
        const QJsonObject object = doc.object();
        if (!object.value("ok").toBool())
            FUZZ_CHECK(object.value("error").isString() && object.value("write_uncertain").isBool(),
                       "failure without error or write_uncertain: %s", answer);
    });
}

}  // namespace

// Its canvases are the QOpenGLWidget stand-ins above.
const fuzz_fixture::Target fuzz_fixture::target = {
    run, [](const char*) -> QWidget* { return new QOpenGLWidget; }};

#include "fuzz_viewport_event.moc"

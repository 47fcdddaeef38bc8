// Window capture: the widget snapshot composed with the read-back of every
// visible OpenGL canvas. On macOS, where the host runs, the widget snapshot
// leaves the canvases' GL content out; Qt 6.4 on X11 draws it in, which is
// why the tests check the read-back itself. Each read-back covers only what
// of its canvas is on screen, and the snapshot leaves that out, so no canvas
// is read back twice.
#include "ui_qt_internal.h"

#include <QCoreApplication>
#include <QImage>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QOpenGLFramebufferObject>
#include <QOpenGLFunctions>
#include <QOpenGLWidget>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QRegion>
#include <QTransform>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#ifndef GL_BGRA
#define GL_BGRA 0x80E1
#endif
#ifndef GL_PACK_ROW_LENGTH
#define GL_PACK_ROW_LENGTH 0x0D02
#endif

namespace ui_qt {
namespace {

const QColor frameColour(30, 30, 30);

// Renders the canvas's current scene into its framebuffer now.
void redraw(QOpenGLWidget* canvas)
{
    QPaintEvent event(canvas->rect());
    QCoreApplication::sendEvent(canvas, &event);
}

// OpenGL rows run bottom-up, and a canvas may leave any alpha in its
// framebuffer: one pass turns the rows of `area` over and makes every pixel
// opaque.
void flipOpaque(QImage& image, const QRect& area)
{
    const quint32 alpha = image.format() == QImage::Format_RGB32
                              ? 0xff000000u
                              : qFromLittleEndian<quint32>(0xff000000u);  // byte order R, G, B, X
    for (int top = area.top(), bottom = area.bottom(); top <= bottom; ++top, --bottom) {
        auto* a = reinterpret_cast<quint32*>(image.scanLine(top)) + area.left();
        auto* b = reinterpret_cast<quint32*>(image.scanLine(bottom)) + area.left();
        for (int x = 0; x < area.width(); ++x) {
            const quint32 upper = a[x] | alpha;
            a[x] = b[x] | alpha;
            b[x] = upper;
        }
    }
}

// The widgets drawn over a canvas, in the order they are painted: its
// children, then the siblings raised above it or above one of its
// ancestors. visibleRegion() leaves out only those that paint opaquely.
QList<QPointer<QWidget>> drawnOver(QOpenGLWidget* canvas, QWidget* window)
{
    QList<QPointer<QWidget>> over;
    auto add = [&over](QObject* object) {
        auto* above = qobject_cast<QWidget*>(object);
        if (above && !above->isWindow() && !above->isHidden())
            over.append(above);
    };
    for (QObject* child : canvas->children())
        add(child);
    for (QWidget* w = canvas; w != window && w->parentWidget(); w = w->parentWidget()) {
        const QObjectList& siblings = w->parentWidget()->children();
        for (qsizetype i = siblings.indexOf(w) + 1; i < siblings.size(); ++i)
            add(siblings.at(i));
    }
    return over;
}

struct ReadBack {
    QPointer<QOpenGLWidget> canvas;
    QImage image;    // null when read straight into the capture
    QPoint at;       // the canvas's top-left in the window
    QRegion region;  // what of it is on screen, in window coordinates
    QList<QPointer<QWidget>> over;
};

enum class Read {
    Failed,
    IntoTarget,
    Own
};

// Reads the framebuffer `source` (width x height) into `image` at `into`,
// rows as OpenGL gives them (bottom first).
void readPixels(QOpenGLContext* context, GLuint source, int width, int height, bool bgra, QImage* image,
                const QRect& into, bool direct)
{
    QOpenGLFunctions* gl = context->functions();
    QOpenGLExtraFunctions* extra = context->extraFunctions();
    // A multisampled framebuffer cannot be read: resolve it into a copy.
    // The widget's format() tells its context's samples, not its
    // framebuffer's, so OpenGL is asked.
    gl->glBindFramebuffer(GL_FRAMEBUFFER, source);
    GLint samples = 0;
    gl->glGetIntegerv(GL_SAMPLES, &samples);
    std::optional<QOpenGLFramebufferObject> resolved;
    if (samples > 0) {
        resolved.emplace(width, height, QOpenGLFramebufferObject::NoAttachment, GL_TEXTURE_2D);
        extra->glBindFramebuffer(GL_READ_FRAMEBUFFER, source);
        extra->glBindFramebuffer(GL_DRAW_FRAMEBUFFER, resolved->handle());
        extra->glBlitFramebuffer(0, 0, width, height, 0, 0, width, height, GL_COLOR_BUFFER_BIT,
                                 GL_NEAREST);
        source = resolved->handle();
    }
    extra->glBindFramebuffer(GL_READ_FRAMEBUFFER, source);
    // The host's own pack state is put back afterwards. Rows of 32-bit
    // pixels are always 4-byte aligned; only a read into the capture
    // needs a row length (desktop OpenGL has it, OpenGL ES 2 not).
    GLint alignment = 4, rowLength = 0;
    gl->glGetIntegerv(GL_PACK_ALIGNMENT, &alignment);
    gl->glPixelStorei(GL_PACK_ALIGNMENT, 4);
    if (direct) {
        gl->glGetIntegerv(GL_PACK_ROW_LENGTH, &rowLength);
        gl->glPixelStorei(GL_PACK_ROW_LENGTH, int(image->bytesPerLine() / 4));
    }
    gl->glReadPixels(0, 0, width, height, bgra ? GL_BGRA : GL_RGBA, GL_UNSIGNED_BYTE,
                     image->scanLine(into.top()) + into.left() * 4);
    if (direct)
        gl->glPixelStorei(GL_PACK_ROW_LENGTH, rowLength);
    gl->glPixelStorei(GL_PACK_ALIGNMENT, alignment);
    if (resolved)
        resolved->release();
}

// Reads the canvas's framebuffer, top row first and opaque: straight into
// `target` with its top-left at `at` (device pixels) when the target is in
// Qt's 32-bit layout, desktop OpenGL reads that layout (BGRA) and the
// canvas fits there; otherwise into `own`, an image of the canvas's size.
Read readFramebuffer(QOpenGLWidget* canvas, QImage* target, QPoint at, QImage& own)
{
    const qreal ratio = canvas->devicePixelRatioF();
    const int width = qRound(canvas->width() * ratio);
    const int height = qRound(canvas->height() * ratio);
    // makeCurrent on a canvas without a context would crash.
    if (!canvas->isValid())
        return Read::Failed;
    canvas->makeCurrent();
    QOpenGLContext* context = QOpenGLContext::currentContext();
    if (!context || width <= 0 || height <= 0) {
        canvas->doneCurrent();
        return Read::Failed;
    }
    GLuint source = canvas->defaultFramebufferObject();
    if (source == 0)
        source = context->defaultFramebufferObject();

    // OpenGL ES only promises RGBA, which needs a conversion when composed.
    const bool bgra = !context->isOpenGLES();
    const QRect area(at, QSize(width, height));
    const bool direct = target && bgra && target->format() == QImage::Format_RGB32
                        && target->rect().contains(area);
    QImage* image = direct ? target : &own;
    if (!direct)
        own = QImage(width, height, bgra ? QImage::Format_RGB32 : QImage::Format_RGBX8888);
    const QRect into = direct ? area : own.rect();
    readPixels(context, source, width, height, bgra, image, into, direct);
    context->functions()->glBindFramebuffer(GL_FRAMEBUFFER, canvas->defaultFramebufferObject());
    canvas->doneCurrent();
    flipOpaque(*image, into);
    return direct ? Read::IntoTarget : Read::Own;
}

}  // namespace

QImage readBack(QOpenGLWidget* canvas)
{
    QImage own;
    readFramebuffer(canvas, nullptr, {}, own);
    return own;
}

int screenshotLimit(const QJsonObject& request)
{
    const QJsonValue value = request.value("max_size");
    if (value.isUndefined() || value.isNull())
        return 0;
    const double size = value.toDouble(-1);
    if (!value.isDouble() || !(size >= 1) || size != std::floor(size))
        refuse("Supply max_size as a positive whole number of pixels.");
    return size >= double(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                           : int(size);
}

namespace {

// Every canvas of the window that is showing, rendered first (the GPU draws
// them while the widget tree is painted), with where it lies and what is
// drawn over it.
QList<ReadBack> renderedCanvases(QWidget* window)
{
    QList<ReadBack> canvases;
    // Guarded: a host's drawing code may delete a canvas it owns.
    const QList<QOpenGLWidget*> found = window->findChildren<QOpenGLWidget*>();
    for (const QPointer<QOpenGLWidget>& canvas : QList<QPointer<QOpenGLWidget>>(found.begin(), found.end())) {
        if (!canvas || !showing(canvas, window))
            continue;
        redraw(canvas);
        if (!canvas || !canvas->isValid() || canvas->width() <= 0 || canvas->height() <= 0)
            continue;
        const QPoint at = canvas->mapTo(window, QPoint(0, 0));
        const QRegion region = canvas->visibleRegion().translated(at);
        canvases.append({canvas, QImage(), at, region, drawnOver(canvas, window)});
    }
    return canvases;
}

// Reads each canvas back: one wholly on screen in place, one partly hidden
// into an image of its own. Those that cannot be read are dropped; what of
// the window they cover is returned.
QRegion readCanvases(QList<ReadBack>& canvases, QImage& output, QPoint clientOffset, qreal ratio)
{
    QRegion unread;
    for (auto it = canvases.begin(); it != canvases.end();) {
        const Read read = !it->canvas ? Read::Failed
                                      : readFramebuffer(it->canvas,
                                                        it->region == QRect(it->at, it->canvas->size()) ? &output
                                                                                                        : nullptr,
                                                        (QPointF(clientOffset + it->at) * ratio).toPoint(), it->image);
        if (read == Read::Failed) {
            unread += it->region;
            it = canvases.erase(it);
        } else {
            ++it;
        }
    }
    return unread;
}

// The read-backs in images of their own copied in, inside what is on screen;
// then what is drawn over a canvas (a label raised above it, a control inside
// it) painted onto it, as on screen: its background only where it fills one,
// so its transparent parts show the canvas.
void composeCanvases(QWidget* window, QImage& output, const QList<ReadBack>& canvases, QPoint clientOffset,
                     qreal ratio)
{
    {
        // In device pixels, so each read-back is copied as it is, unscaled.
        QPainter painter(&output);
        const QTransform toDevice = QTransform::fromScale(ratio, ratio);
        for (const ReadBack& drawn : canvases) {
            if (!drawn.image.isNull()) {
                painter.setClipRegion(toDevice.map(drawn.region.translated(clientOffset)));
                painter.drawImage(QPointF(clientOffset + drawn.at) * ratio, drawn.image);
            }
        }
    }
    output.setDevicePixelRatio(ratio);
    for (const ReadBack& drawn : canvases) {
        for (const QPointer<QWidget>& above : drawn.over) {
            if (!above)
                continue;
            const QPoint pos = above->mapTo(window, QPoint(0, 0));
            const QRegion part = (drawn.region & QRect(pos, above->size())).translated(-pos);
            if (!part.isEmpty())
                above->render(&output, clientOffset + pos, part, QWidget::DrawChildren);
        }
    }
    output.setDevicePixelRatio(1);
}

// Scaled down to `maxSize` on its longer side when that is given, then
// written; the result keys of a capture.
QJsonObject writeCapture(QImage output, const QString& path, int maxSize, int canvases)
{
    QJsonObject result{{"screenshot", path}, {"canvases", canvases}};
    if (maxSize > 0) {
        const int longer = std::max(output.width(), output.height());
        const double scale = longer > maxSize ? double(maxSize) / longer : 1.0;
        if (scale < 1.0)
            output = output.scaled(std::max(1, qRound(output.width() * scale)),
                                   std::max(1, qRound(output.height() * scale)),
                                   Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        result["screenshot_scale"] = scale;
    }
    if (!writePng(output, path))
        refuse("Could not write the window image.");
    return result;
}

}  // namespace

QJsonObject grab(QWidget* window, const QString& path, int maxSize)
{
    const QRect frame = window->frameGeometry();
    const QPoint clientOffset = window->geometry().topLeft() - frame.topLeft();
    const qreal ratio = window->devicePixelRatioF();

    QList<ReadBack> canvases = renderedCanvases(window);
    QRegion covered;
    for (const ReadBack& c : canvases)
        covered += c.region;

    QImage output(qRound(frame.width() * ratio), qRound(frame.height() * ratio),
                  QImage::Format_RGB32);
    if (output.isNull())
        refuse("Could not write the window image.");
    output.fill(frameColour);
    // The widget tree straight into the image, less what the read-backs
    // cover: drawing a canvas, the snapshot would read it back once more.
    auto paintWidgets = [&](const QRegion& region) {
        output.setDevicePixelRatio(ratio);
        window->render(&output, clientOffset, region,
                       QWidget::DrawWindowBackground | QWidget::DrawChildren);
        output.setDevicePixelRatio(1);
    };
    paintWidgets(QRegion(window->rect()) - covered);
    // Whatever Qt draws for a canvas that could not be read.
    const QRegion unread = readCanvases(canvases, output, clientOffset, ratio);
    if (!unread.isEmpty())
        paintWidgets(unread);
    composeCanvases(window, output, canvases, clientOffset, ratio);
    for (const ReadBack& drawn : canvases) {
        if (!drawn.canvas)
            continue;
        // The forced rendering bypassed the host's own update cycle.
        redraw(drawn.canvas);
        drawn.canvas->update();
    }
    return writeCapture(std::move(output), path, maxSize, int(canvases.size()));
}

}  // namespace ui_qt

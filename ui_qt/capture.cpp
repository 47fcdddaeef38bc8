// Window capture: the widget snapshot composed with the read-back of every
// visible OpenGL canvas, which a plain widget snapshot leaves out.
#include "ui_qt_internal.h"

#include <QImage>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QOpenGLExtraFunctions>
#include <QOpenGLFunctions>
#include <QOpenGLWidget>
#include <QPaintEvent>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QCoreApplication>

#include <algorithm>
#include <cmath>
#include <limits>

namespace ui_qt {
namespace {

const QColor frameColour(30, 30, 30);

// Renders the canvas's current scene into its framebuffer now.
void redraw(QOpenGLWidget* canvas)
{
    QPaintEvent event(canvas->rect());
    QCoreApplication::sendEvent(canvas, &event);
}

QImage readBack(QOpenGLWidget* canvas)
{
    const qreal ratio = canvas->devicePixelRatioF();
    const int width = qRound(canvas->width() * ratio);
    const int height = qRound(canvas->height() * ratio);
    // makeCurrent on a canvas without a context would crash.
    if (!canvas->isValid())
        return {};
    canvas->makeCurrent();
    QOpenGLContext* context = QOpenGLContext::currentContext();
    if (!context || width <= 0 || height <= 0) {
        canvas->doneCurrent();
        return {};
    }
    QOpenGLFunctions* gl = context->functions();
    QOpenGLExtraFunctions* extra = context->extraFunctions();
    GLuint source = canvas->defaultFramebufferObject();
    if (source == 0)
        source = context->defaultFramebufferObject();

    QImage image(width, height, QImage::Format_RGBX8888);
    QOpenGLFramebufferObject copy(width, height, QOpenGLFramebufferObject::NoAttachment,
                                  GL_TEXTURE_2D);
    extra->glBindFramebuffer(GL_READ_FRAMEBUFFER, source);
    extra->glBindFramebuffer(GL_DRAW_FRAMEBUFFER, copy.handle());
    extra->glBlitFramebuffer(0, 0, width, height, 0, 0, width, height, GL_COLOR_BUFFER_BIT,
                             GL_NEAREST);
    extra->glBindFramebuffer(GL_READ_FRAMEBUFFER, copy.handle());
    gl->glPixelStorei(GL_PACK_ALIGNMENT, 1);
    gl->glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, image.bits());
    copy.release();
    gl->glBindFramebuffer(GL_FRAMEBUFFER, canvas->defaultFramebufferObject());
    canvas->doneCurrent();
    // OpenGL rows run bottom-up.
    return image.mirrored(false, true);
}

}  // namespace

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

QJsonObject grab(QWidget* window, const QString& path, int maxSize)
{
    const QRect frame = window->frameGeometry();
    const QPoint clientOffset = window->geometry().topLeft() - frame.topLeft();
    const qreal ratio = window->devicePixelRatioF();

    QList<QPair<QPointer<QOpenGLWidget>, QImage>> canvases;
    for (QOpenGLWidget* canvas : window->findChildren<QOpenGLWidget*>()) {
        if (!showing(canvas, window))
            continue;
        redraw(canvas);
        QImage image = readBack(canvas);
        if (!image.isNull())
            canvases.append({canvas, image});
    }

    QImage output(qRound(frame.width() * ratio), qRound(frame.height() * ratio),
                  QImage::Format_RGB32);
    output.fill(frameColour);
    {
        QPainter painter(&output);
        painter.scale(ratio, ratio);
        painter.drawPixmap(clientOffset, window->grab(window->rect()));
        for (const auto& [canvas, image] : canvases) {
            if (!canvas)
                continue;
            const QPoint at = clientOffset + canvas->mapTo(window, QPoint(0, 0));
            painter.drawImage(QRect(at, canvas->size()), image);
            // The forced rendering bypassed the host's own update cycle.
            redraw(canvas);
            canvas->update();
        }
    }
    QJsonObject result{{"screenshot", path}, {"canvases", int(canvases.size())}};
    if (maxSize > 0) {
        const int longer = std::max(output.width(), output.height());
        const double scale = longer > maxSize ? double(maxSize) / longer : 1.0;
        if (scale < 1.0)
            output = output.scaled(std::max(1, qRound(output.width() * scale)),
                                   std::max(1, qRound(output.height() * scale)),
                                   Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        result["screenshot_scale"] = scale;
    }
    // Fast zlib level: the default level and filter search cost two thirds of
    // a capture for files only a quarter smaller.
    if (path.isEmpty() || !output.save(path, "PNG", 80))
        refuse("Could not write the window image.");
    return result;
}

}  // namespace ui_qt

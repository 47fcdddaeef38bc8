// Window capture: canvases read back from their framebuffers and composed
// into the widget snapshot, on the dark frame background.
#include "ui_qt_fixture.h"
#include "ui_qt_internal.h"

#include <QDockWidget>
#include <QFile>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QOpenGLFunctions>
#include <QOpenGLWidget>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>

#include <algorithm>
#include <sys/stat.h>
#include <utility>

// Clears its top half to one known colour and its bottom half to another,
// so a read-back that is upside down shows.
class SolidCanvas : public QOpenGLWidget
{
    Q_OBJECT
public:
    // The one-colour form relies on a default QColor being invalid: the single colour then fills
    // both halves. Inside the initialisers `bottom` is the parameter, not the member of the same
    // name.
    explicit SolidCanvas(QColor top, QColor bottom = QColor()) : top(top), bottom(bottom.isValid() ? bottom : top) {}

protected:
    // A scissored clear replaces any drawing: glClear obeys the scissor box, so each pass of the
    // loop fills just its own half, without shaders or geometry.
    void paintGL() override
    {
        auto* gl = context()->functions();
        // The framebuffer is measured in device pixels, the widget in logical ones. A height of
        // 201 at a ratio of 1.5 is 301.5, rounded to 302. With an odd h of 301 the lower half
        // takes 150 rows and the upper 151, so no row is left uncleared.
        const int w = qRound(width() * devicePixelRatioF()), h = qRound(height() * devicePixelRatioF());
        gl->glEnable(GL_SCISSOR_TEST);
        // OpenGL's origin is the bottom-left corner.
        const std::pair<QColor, QRect> halves[] = {{bottom, QRect(0, 0, w, h / 2)}, {top, QRect(0, h / 2, w, h - h / 2)}};
        for (const auto& [colour, area] : halves) {
            gl->glScissor(area.x(), area.y(), area.width(), area.height());
            // Alpha 0: the capture must come out opaque whatever the canvas leaves.
            gl->glClearColor(colour.redF(), colour.greenF(), colour.blueF(), 0.0f);
            gl->glClear(GL_COLOR_BUFFER_BIT);
        }
        // The scissor test is context state: left on, it would confine later clears in this
        // context to the top half.
        gl->glDisable(GL_SCISSOR_TEST);
    }

private:
    QColor top, bottom;
};

// Exact comparison works because a channel such as 200 becomes 200/255 in paintGL and returns as
// 200 from an 8-bit framebuffer. The three canvas colours differ strongly from one another and
// from the frame, so a swapped or missing canvas cannot pass as another.
const QColor red(200, 40, 40), green(40, 200, 40), blue(40, 40, 200), frameColour(30, 30, 30);

// The capture's pixel at a point of a widget.
QColor pixelAt(const QImage& image, const QWidget* window, const QWidget* w, QPoint local)
{
    // geometry() leaves out the decorations and frameGeometry() includes them, so the difference
    // is the width of the left border and the height of the title bar. The image starts at the
    // frame's corner, hence the shift.
    const QPoint client = window->geometry().topLeft() - window->frameGeometry().topLeft();
    // Offsets are added in logical pixels and scaled once at the end. With a client offset of (2,
    // 30), a point at (10, 20) of the window and a ratio of 2, the pixel read is (24, 100). This
    // holds for an image at full size; a capture limited by max_size needs its scale as a further
    // factor.
    const QPointF at = QPointF(client + w->mapTo(window, local)) * window->devicePixelRatioF();
    return image.pixelColor(at.toPoint());
}

// The pixels as another decoder (ImageMagick's) reads the file, as raw RGB.
QByteArray decodedElsewhere(const QString& path)
{
    QProcess convert;
    // The "png:" prefix selects the decoder by format, whatever the file's extension. With
    // -regard-warnings a mere warning about the file counts as a failure, and "-depth 8" with
    // "rgb:-" yields three bytes a pixel on standard output, the layout rgbBytes() builds.
    convert.start("convert", {"-regard-warnings", "png:" + path, "-depth", "8", "rgb:-"});
    // Covers a program that does not start or takes over a minute, one that crashes, and one that
    // reports an error through its exit code.
    if (!convert.waitForFinished(60000) || convert.exitStatus() != QProcess::NormalExit
        || convert.exitCode() != 0) {
        // The empty result makes the caller's comparison fail, since an image of even one pixel
        // gives three bytes; the warning tells why.
        qWarning() << "convert failed:" << convert.errorString() << convert.readAllStandardError();
        return {};
    }
    return convert.readAllStandardOutput();
}

// Gives the packed rows that decodedElsewhere() returns, so the two can be compared whole.
// Converting first makes the result independent of the format the image was stored in.
QByteArray rgbBytes(const QImage& image)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    QByteArray bytes;
    // QImage pads its rows to a multiple of four bytes, so the buffer cannot be copied in one
    // piece. A row 333 pixels wide has 999 bytes of colour in a line of 1000; the last byte must
    // stay out.
    for (int y = 0; y < rgb.height(); ++y)
        bytes.append(reinterpret_cast<const char*>(rgb.constScanLine(y)), rgb.width() * 3);
    return bytes;
}

// Some tests go through call(), as a request does, and check the whole answer; others use
// ui_qt::grab, readBack or writePng directly to pin down one stage. A slot ending in _data
// supplies the rows for the test of the same name, which runs once per row.
class TestCapture : public QObject
{
    Q_OBJECT

    struct Host {
        // The window is a member by value and, through its layout and dock area, becomes the owner
        // of the canvases and the dock created below. The raw pointers are therefore valid as long
        // as the Host is, and need no delete.
        DrapixMainWindow window;
        SolidCanvas* left = new SolidCanvas(red, green);
        SolidCanvas* right = new SolidCanvas(blue);
        QDockWidget* hiddenDock = new QDockWidget("Hidden");

        // The window is shown here but not waited for: a test must wait for exposure itself before
        // it captures, as the canvases have to be painted first.
        Host()
        {
            auto* central = new QWidget;
            auto* layout = new QHBoxLayout(central);
            layout->addWidget(left);
            layout->addWidget(new QLabel("between"));
            layout->addWidget(right);
            window.setCentralWidget(central);
            hiddenDock->setWidget(new SolidCanvas(Qt::green));
            window.addDockWidget(Qt::BottomDockWidgetArea, hiddenDock);
            // Hidden before the window is shown, so the third canvas exists in the widget tree
            // without being on screen. onlyVisibleCanvasesAreCounted() depends on it when it
            // expects two canvases, not three.
            hiddenDock->hide();
            window.resize(600, 300);
            window.show();
        }

        // Reads the centre, which suits a canvas of one colour; in the left canvas that point lies
        // on the border between the halves. The `::` is needed because this member hides the free
        // function.
        QColor pixelAt(const QImage& image, QWidget* w) const
        {
            return ::pixelAt(image, &window, w, w->rect().center());
        }
    };

    // Shared by the tests and removed with its contents when the test object goes. Tests that
    // check a file's absence or its mode need a name no other test writes.
    QTemporaryDir dir;

private slots:
    // Runs after each row, when the test's local windows have already been destroyed, so a window
    // still found here is one that outlived its test.
    void cleanup()
    {
        QVERIFY(noWindowsLeft());
        forgetCancellations();
    }

    void canvasesAreComposedIntoTheFramedImage()
    {
        Host host;
        QVERIFY(QTest::qWaitForWindowExposed(&host.window));
        // The window manager decorates the window a moment after it maps.
        QTRY_VERIFY(host.window.frameGeometry().height() > host.window.geometry().height());
        // Ties the run to the scale it was started with: with QT_SCALE_FACTOR at 1.5 the window
        // must report 1.5, otherwise the size checks below would quietly test a ratio of 1.
        const QString expectedRatio = qEnvironmentVariable("QT_SCALE_FACTOR", "1");
        QCOMPARE(host.window.devicePixelRatioF(), expectedRatio.toDouble());

        const QString path = dir.filePath("main.png");
        const QJsonObject result = call({{"op", "inspect"}, {"screenshot", path}});
        QCOMPARE(result.value("screenshot").toString(), path);
        QVERIFY(result.contains("controls"));

        QImage image(path);
        const qreal ratio = host.window.devicePixelRatioF();
        const QRect frame = host.window.frameGeometry();
        // The image covers the decorated frame, not just the client area: a frame of 600 by 330 at
        // a ratio of 1.5 gives 900 by 495.
        QCOMPARE(image.size(), QSize(qRound(frame.width() * ratio), qRound(frame.height() * ratio)));
        QVERIFY(!image.hasAlphaChannel());
        // Each half where it is on screen: the read-back is composed the right way up.
        QCOMPARE(pixelAt(image, &host.window, host.left, QPoint(host.left->width() / 2, 2)), red);
        // Probes near the outer edges, third row from the top and third from the bottom, catch a
        // flipped canvas and also one shifted by a few pixels.
        QCOMPARE(pixelAt(image, &host.window, host.left, QPoint(host.left->width() / 2, host.left->height() - 3)),
                 green);
        QCOMPARE(host.pixelAt(image, host.right), blue);
        // A standard file: another decoder reads the same pixels.
        QCOMPARE(decodedElsewhere(path), rgbBytes(image));
        // The title bar lies outside the widget snapshot.
        QCOMPARE(image.pixelColor(image.width() / 2, 1), QColor(30, 30, 30));
    }

    void maxSizeScalesTheLongerSideDown_data()
    {
        QTest::addColumn<int>("maxSize");
        QTest::addColumn<bool>("scaled");
        // The host is 600 wide and 300 high before decoration, so 300 lies below the longer side
        // at any ratio of 1 or more.
        QTest::newRow("a limit below the longer side") << 300 << true;
        QTest::newRow("a limit of one pixel") << 1 << true;
        QTest::newRow("a limit above the image leaves it whole") << 100000 << false;
    }

    void maxSizeScalesTheLongerSideDown()
    {
        QFETCH(int, maxSize);
        QFETCH(bool, scaled);
        Host host;
        QVERIFY(QTest::qWaitForWindowExposed(&host.window));
        const QString path = dir.filePath("limited.png");
        const QJsonObject result = call({{"op", "inspect"}, {"screenshot", path}, {"max_size", maxSize}});
        QCOMPARE(result.value("screenshot").toString(), path);

        const qreal ratio = host.window.devicePixelRatioF();
        const QSize full = host.window.frameGeometry().size() * ratio;
        const int longer = std::max(full.width(), full.height());
        const QImage image(path);
        // The answer reports the factor applied, which a caller needs to turn image points back
        // into window points. A limit that has no effect still reports 1.0, unlike a request
        // without max_size.
        const double scale = result.value("screenshot_scale").toDouble();
        if (!scaled) {
            QCOMPARE(scale, 1.0);
            QCOMPARE(image.size(), full);
            return;
        }
        QCOMPARE(std::max(image.width(), image.height()), maxSize);
        // For an image of 600 by 330 limited to 300 the scale is 0.5 and the result 300 by 165.
        // Limited to 1 the scale is 1/600; the shorter side becomes 0.55, which rounds to 1. A
        // side that would round to 0, such as 200/600, is kept at one pixel.
        QVERIFY(qFuzzyCompare(scale * longer, double(maxSize)));
        // The shorter side follows the same scale, to the nearest pixel.
        QCOMPARE(std::min(image.width(), image.height()),
                 std::max(1, qRound(std::min(full.width(), full.height()) * scale)));
        // With a limit of one pixel the whole window is blended into a single colour, so there is
        // no canvas area left to probe.
        if (maxSize >= 100) {
            // Smooth scaling keeps the left canvas's colour in its middle.
            const QPoint client = host.window.geometry().topLeft() - host.window.frameGeometry().topLeft();
            // A quarter of the way down is the middle of the red half, as far as possible from the
            // green half and the canvas's edge, where smoothing mixes colours.
            const QPoint upper(host.left->width() / 2, host.left->height() / 4);
            const QPointF at = QPointF(client + host.left->mapTo(&host.window, upper)) * ratio * scale;
            QCOMPARE(image.pixelColor(at.toPoint()), red);
        }
    }

    void aBadMaxSizeIsRefusedBeforeAnythingIsWritten_data()
    {
        // The column holds a QJsonValue, not an int, so that values of the wrong JSON type reach
        // the request unchanged: two whole numbers out of range, one number that is not whole, and
        // text, a boolean and an array.
        QTest::addColumn<QJsonValue>("maxSize");
        QTest::newRow("zero") << QJsonValue(0);
        QTest::newRow("a negative number") << QJsonValue(-640);
        QTest::newRow("a fraction") << QJsonValue(640.5);
        QTest::newRow("a number as text") << QJsonValue("640");
        QTest::newRow("a truth value") << QJsonValue(true);
        QTest::newRow("a list") << QJsonValue(QJsonArray{640});
    }

    void aBadMaxSizeIsRefusedBeforeAnythingIsWritten()
    {
        QFETCH(QJsonValue, maxSize);
        Host host;
        QVERIFY(QTest::qWaitForWindowExposed(&host.window));
        // No other test writes this name, so finding the file afterwards would mean that the
        // refused request wrote it.
        const QString path = dir.filePath("refused.png");
        QCOMPARE(call({{"op", "inspect"}, {"screenshot", path}, {"max_size", maxSize}}),
                 QJsonObject({{"error", "Supply max_size as a positive whole number of pixels."}}));
        QVERIFY(!QFile::exists(path));
    }

    void withoutMaxSizeNoScaleIsReported_data()
    {
        QTest::addColumn<QJsonValue>("maxSize");
        // Undefined is not a JSON value; it tells the test to leave the key out. Null is a real
        // value and is sent, and must be treated as if the key were absent rather than refused
        // like the bad values above.
        QTest::newRow("the key left out") << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("the key null") << QJsonValue(QJsonValue::Null);
    }

    void withoutMaxSizeNoScaleIsReported()
    {
        QFETCH(QJsonValue, maxSize);
        Host host;
        QVERIFY(QTest::qWaitForWindowExposed(&host.window));
        const QString path = dir.filePath("whole.png");
        QJsonObject request{{"op", "inspect"}, {"screenshot", path}};
        if (!maxSize.isUndefined())
            request["max_size"] = maxSize;
        const QJsonObject result = call(request);
        QCOMPARE(result.value("screenshot").toString(), path);
        QVERIFY(!result.contains("screenshot_scale"));
        const qreal ratio = host.window.devicePixelRatioF();
        const QRect frame = host.window.frameGeometry();
        QCOMPARE(QImage(path).size(), QSize(qRound(frame.width() * ratio), qRound(frame.height() * ratio)));
    }

    void theReadBackIsTopRowFirstAndOpaque_data()
    {
        QTest::addColumn<int>("samples");
        QTest::newRow("a plain canvas") << 0;
        QTest::newRow("a multisampled canvas, resolved first") << 4;
    }

    // Calls readBack() without a file in between, so a fault in row order or alpha cannot be
    // hidden or caused by composing and encoding.
    void theReadBackIsTopRowFirstAndOpaque()
    {
        QFETCH(int, samples);
        DrapixMainWindow window;
        auto* canvas = new SolidCanvas(red, green);
        // Starting from the canvas's own format changes the sample count alone. The format must be
        // set before the window is shown, because the widget creates its context and framebuffer
        // with the format it has then.
        QSurfaceFormat format = canvas->format();
        format.setSamples(samples);
        canvas->setFormat(format);
        window.setCentralWidget(canvas);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QImage image = ui_qt::readBack(canvas);
        QCOMPARE(image.size(), canvas->size() * canvas->devicePixelRatioF());
        // OpenGL hands out the bottom row first, which would put green in row 0; the image must
        // start with the top row, so the rows have to be reversed on the way.
        QCOMPARE(image.pixelColor(image.width() / 2, 0), red);
        QCOMPARE(image.pixelColor(image.width() / 2, image.height() - 1), green);
        // The stored alpha, which pixel() would report as opaque for RGB32 anyway.
        const quint32 first = *reinterpret_cast<const quint32*>(image.constScanLine(0));
        // RGB32 keeps its unused alpha in the top byte of each 32-bit pixel, so it is taken from
        // the whole value. For other formats the test reads the fourth byte of the first pixel,
        // where RGBA8888 keeps its alpha.
        QCOMPARE(image.format() == QImage::Format_RGB32 ? qAlpha(first) : int(image.constScanLine(0)[3]), 255);
    }

    // What covers or clips a canvas on screen covers or clips it in the
    // capture too; `probes` are points of the window that must not show the
    // canvas, `shown` one that must.
    void aCanvasShowsOnlyWhereItIsOnScreen_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::newRow("a large canvas in a small scroll area") << "scrolled";
        QTest::newRow("a label raised above the canvas") << "label";
        QTest::newRow("an opaque panel raised above the canvas") << "panel";
        QTest::newRow("a canvas running out of the window") << "outside";
        QTest::newRow("a transparent panel over the whole canvas holding a button") << "overlay";
    }

    void aCanvasShowsOnlyWhereItIsOnScreen()
    {
        QFETCH(QString, layout);
        DrapixMainWindow window;
        auto* central = new QWidget;
        window.setCentralWidget(central);
        window.resize(600, 400);
        // Created without a parent; each branch below puts it into the window before showing it,
        // and the window then owns it.
        auto* canvas = new SolidCanvas(red);
        // Stands to the right of the canvas's area, which ends near x = 310, so that a canvas
        // drawn without clipping would run across it.
        QWidget* neighbour = new QLabel("neighbour", central);
        neighbour->setGeometry(320, 10, 200, 300);
        QList<QPair<QWidget*, QPoint>> probes;  // points that must not show the canvas
        QPoint shown;                           // a point of the canvas that must
        if (layout == "scrolled") {
            auto* scroll = new QScrollArea(central);
            scroll->setGeometry(10, 10, 300, 300);
            canvas->setFixedSize(600, 600);
            scroll->setWidget(canvas);
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            // Set after the window is shown, when the scroll area has worked out its ranges; a
            // value outside the range at that moment would be cut to fit.
            scroll->verticalScrollBar()->setValue(150);
            scroll->horizontalScrollBar()->setValue(150);
            // Scrolled by 150, the 600-pixel canvas reaches from about -140 to 460 in both
            // directions of the central widget. The bars and the neighbour's probe at (340, 110)
            // lie within that span, so they would turn red if the canvas were pasted whole.
            probes = {{scroll->verticalScrollBar(), scroll->verticalScrollBar()->rect().center()},
                      {scroll->horizontalScrollBar(), scroll->horizontalScrollBar()->rect().center()},
                      {neighbour, QPoint(20, 100)}};
            // Translates the middle of the visible part into canvas coordinates, about (290, 290)
            // after scrolling, since pixelAt() takes points local to the widget.
            shown = canvas->mapFrom(scroll->viewport(), scroll->viewport()->rect().center());
        } else if (layout == "outside") {
            // Past the top of the client area, over where the title bar is.
            canvas->setParent(central);
            // The upper 100 rows lie above the client area. The shown point at 250 is row 150 of
            // the central widget, well inside it.
            canvas->setGeometry(10, -100, 300, 300);
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            shown = QPoint(150, 250);
        } else if (layout == "overlay") {
            // As a host puts controls over its view: the panel paints
            // nothing itself, so the canvas shows through it.
            canvas->setParent(central);
            canvas->setGeometry(10, 10, 300, 300);
            // The panel is a child of the canvas and covers it completely, so treating any widget
            // on top as an opaque cover would lose the canvas. The button is one level deeper and
            // must still be drawn over it.
            auto* panel = new QWidget(canvas);
            panel->setGeometry(canvas->rect());
            auto* button = new QPushButton("Reset", panel);
            button->setGeometry(20, 20, 120, 40);
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            shown = QPoint(150, 250);
            probes = {{button, button->rect().center()}};
        } else {
            canvas->setParent(central);
            canvas->setGeometry(10, 10, 300, 300);
            QLabel* above = new QLabel(layout == "label" ? "OVERLAY" : "", central);
            QFont font = above->font();
            font.setPixelSize(40);
            font.setBold(true);
            above->setFont(font);
            above->setGeometry(60, 60, 200, 80);
            if (layout == "panel") {
                // Without this a label leaves its background to what lies beneath, as in the
                // "label" layout; filling it is what makes the panel opaque.
                above->setAutoFillBackground(true);
                QPalette palette = above->palette();
                palette.setColor(QPalette::Window, green);
                above->setPalette(palette);
            }
            above->raise();
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            shown = QPoint(150, 250);
            // The label's text is counted below; the panel has no gaps.
            if (layout == "panel")
                probes = {{above, QPoint(100, 40)}};
        }
        // The probes below depend on the frame's offsets, so the decorations must be in place
        // before the capture is taken.
        QTRY_VERIFY(window.frameGeometry().height() > window.geometry().height());

        const QString path = dir.filePath("clipped.png");
        // A canvas that is partly covered, scrolled or cut off still counts as one.
        QCOMPARE(ui_qt::grab(&window, path).value("canvases").toInt(), 1);
        const QImage image(path);
        QCOMPARE(pixelAt(image, &window, canvas, shown), red);
        for (const auto& [widget, point] : probes)
            QVERIFY2(pixelAt(image, &window, widget, point) != red, qPrintable(widget->metaObject()->className()));
        if (layout == "label") {
            // The label's text is drawn over the canvas, not painted out by
            // it; between the letters the canvas shows.
            const QRect area(canvas->mapTo(&window, QPoint(0, 0)) + QPoint(50, 50), QSize(200, 80));
            // The area is the label's rectangle, 50 pixels into the canvas both ways. Every second
            // point of 200 by 80 gives 100 columns by 40 rows, so 4000 samples.
            int text = 0;
            for (int y = area.top(); y < area.bottom(); y += 2)
                for (int x = area.left(); x < area.right(); x += 2)
                    text += pixelAt(image, &window, &window, QPoint(x, y)) != red;
            // More than 50 samples differing from red prove that letters were drawn; fewer than
            // 3500 leave at least 501 red ones, so the label did not blot out the canvas with a
            // background.
            QVERIFY2(text > 50 && text < 3500, qPrintable(QString::number(text)));
        }
        if (layout == "panel")
            QCOMPARE(pixelAt(image, &window, probes.first().first, QPoint(5, 5)), green);
        if (layout == "outside") {
            // The title bar above the canvas keeps the frame colour.
            const qreal ratio = window.devicePixelRatioF();
            // 150 pixels into the client area is a column the canvas spans, from 10 to 310, so an
            // unclipped canvas would show in the title bar exactly here.
            const int x = qRound((window.geometry().x() - window.frameGeometry().x() + 150) * ratio);
            QCOMPARE(image.pixelColor(x, 1), frameColour);
            const int clientTop = qRound((window.geometry().y() - window.frameGeometry().y()) * ratio);
            // Makes sure there is a title bar to look at; the row read next, two above the client
            // area, would otherwise fall outside the image.
            QVERIFY(clientTop > 2);
            QCOMPARE(image.pixelColor(x, clientTop - 2), frameColour);
        }
    }

    // Shapes that put strip boundaries in odd places: fewer rows than a
    // strip, an odd width, many strips, one pixel.
    void theEncoderWritesStandardPng_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("one pixel") << QSize(1, 1);
        QTest::newRow("fewer rows than a strip, odd width") << QSize(333, 7);
        QTest::newRow("a tall narrow image") << QSize(3, 3001);
        QTest::newRow("a large image of noise and flat areas") << QSize(1021, 997);
    }

    // The file is read back by two decoders, Qt's and ImageMagick's, so a mistake that one of them
    // tolerates is still caught.
    void theEncoderWritesStandardPng()
    {
        QFETCH(QSize, size);
        QImage source(size, QImage::Format_RGB32);
        // A fixed seed gives the same noise on each run, so a failure can be repeated.
        quint32 seed = 12345;
        for (int y = 0; y < size.height(); ++y) {
            auto* row = reinterpret_cast<quint32*>(source.scanLine(y));
            for (int x = 0; x < size.width(); ++x) {
                // The unsigned product wraps modulo 2^32, as intended for such a generator; its
                // top 24 bits become the colour. On the right red steps by 10 every 50 rows and
                // qRgb keeps the low byte, so row 3000 gives 600, stored as 88. With a width of 1
                // the middle is 0 and the single pixel belongs to the right side.
                seed = seed * 1664525u + 1013904223u;
                // Left of the middle noise, right of it flat bands.
                row[x] = x < size.width() / 2 ? (0xff000000u | (seed >> 8)) : qRgb(10 * (y / 50), 128, 255 - x % 256);
            }
        }
        const QString path = dir.filePath("encoded.png");
        QVERIFY(ui_qt::writePng(source, path));
        const QImage decoded(path);
        QCOMPARE(decoded.size(), size);
        // Compared as packed RGB because the decoder may choose another pixel format than the
        // source's, which would say nothing about the colours.
        QCOMPARE(rgbBytes(decoded), rgbBytes(source));
        QCOMPARE(decodedElsewhere(path), rgbBytes(source));
    }

    void onlyVisibleCanvasesAreCounted()
    {
        Host host;
        QVERIFY(QTest::qWaitForWindowExposed(&host.window));
        const QString path = dir.filePath("count.png");
        QCOMPARE(ui_qt::grab(&host.window, path).value("canvases").toInt(), 2);
        // Hiding a canvas of a window already captured shows that the count is taken afresh at
        // each capture.
        host.right->hide();
        QCOMPARE(ui_qt::grab(&host.window, path).value("canvases").toInt(), 1);
    }

    void aWindowWithoutCanvasesIsStillCaptured()
    {
        DrapixMainWindow window;
        window.setCentralWidget(new QLabel("no canvas"));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QString path = dir.filePath("plain.png");
        // Comparing the whole object also proves that no error or other key comes along, and that
        // a count of zero is reported rather than left out.
        QCOMPARE(ui_qt::grab(&window, path),
                 QJsonObject({{"screenshot", path}, {"canvases", 0}}));
        QVERIFY(!QImage(path).isNull());
    }

    void anyExtensionReceivesPngData()
    {
        Host host;
        QVERIFY(QTest::qWaitForWindowExposed(&host.window));
        const QString path = dir.filePath("main.jpg");
        QCOMPARE(call({{"op", "inspect"}, {"screenshot", path}}).value("screenshot").toString(), path);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The eight bytes are the PNG signature. The length is given explicitly so that exactly
        // these bytes are compared.
        QCOMPARE(file.read(8), QByteArray("\x89PNG\r\n\x1a\n", 8));
    }

    void aCaptureIsReadableByItsOwnerOnly_data()
    {
        QTest::addColumn<QString>("before");
        QTest::newRow("a new file") << "";
        QTest::newRow("an existing file another capture left 0644") << "file";
        QTest::newRow("a link planted at the path to a file of the user's") << "link";
    }

    void aCaptureIsReadableByItsOwnerOnly()
    {
        QFETCH(QString, before);
        QWidget window;
        window.resize(120, 80);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // The mode a new file gets with the common umask, unless the writer asks for less.
        const mode_t mask = ::umask(022);
        // The row's word is part of both names, so a file left by one row cannot prepare the path
        // for the next.
        const QString path = dir.filePath("private-" + before + ".png");
        // A bystander file: the "link" row points the capture's path at it, and its content must
        // survive in each row.
        const QString target = dir.filePath("kept-" + before);
        QFile kept(target);
        QVERIFY(kept.open(QIODevice::WriteOnly) && kept.write("kept") == 4);
        kept.close();
        if (before == "file")
            QVERIFY(QFile::copy(target, path));
        else if (before == "link")
            QVERIFY(QFile::link(target, path));
        const QJsonObject result = ui_qt::grab(&window, path);
        ::umask(mask);
        QCOMPARE(result.value("screenshot").toString(), path);
        struct stat info {
        };
        // lstat describes the entry at the path itself. stat would follow a link and report the
        // regular file behind it, so the next check could not tell whether the link had been
        // replaced.
        QCOMPARE(::lstat(QFile::encodeName(path).constData(), &info), 0);
        QVERIFY(S_ISREG(info.st_mode));
        QCOMPARE(info.st_mode & 0777, mode_t(0600));
        // Had the capture been written through the link, this file would now hold PNG data.
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("kept"));
    }

    void anUnwritablePathAnswersOnlyTheError_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("a missing folder") << dir.filePath("missing/main.png");
        // An empty path is still a request for a screenshot: it must end in the write error, not
        // be taken as no screenshot wanted.
        QTest::newRow("an empty path") << QString();
    }

    void anUnwritablePathAnswersOnlyTheError()
    {
        QFETCH(QString, path);
        Host host;
        QVERIFY(QTest::qWaitForWindowExposed(&host.window));
        // The whole answer is compared: a successful inspect also returns "controls", and none of
        // that may accompany the error.
        QCOMPARE(call({{"op", "inspect"}, {"screenshot", path}}),
                 QJsonObject({{"error", "Could not write the window image."}}));
    }
};

// The moc output is included below because classes with Q_OBJECT are defined in this source file,
// not in a header.
QTEST_MAIN(TestCapture)
#include "tst_capture.moc"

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
#include <QTemporaryDir>

#include <algorithm>

// Clears to one known colour.
class SolidCanvas : public QOpenGLWidget
{
    Q_OBJECT
public:
    explicit SolidCanvas(QColor colour) : colour(colour) {}

protected:
    void paintGL() override
    {
        auto* gl = context()->functions();
        gl->glClearColor(colour.redF(), colour.greenF(), colour.blueF(), 1.0f);
        gl->glClear(GL_COLOR_BUFFER_BIT);
    }

private:
    QColor colour;
};

class TestCapture : public QObject
{
    Q_OBJECT

    struct Host
    {
        DrapixMainWindow window;
        SolidCanvas* left = new SolidCanvas(QColor(200, 40, 40));
        SolidCanvas* right = new SolidCanvas(QColor(40, 40, 200));
        QDockWidget* hiddenDock = new QDockWidget("Hidden");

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
            hiddenDock->hide();
            window.resize(600, 300);
            window.show();
        }

        QColor pixelAt(const QImage& image, QWidget* w) const
        {
            const QPoint client = window.geometry().topLeft() - window.frameGeometry().topLeft();
            const QPointF at = (client + w->mapTo(&window, w->rect().center())) * window.devicePixelRatioF();
            return image.pixelColor(at.toPoint());
        }
    };

    QTemporaryDir dir;

private slots:
    void cleanup() { QVERIFY(noWindowsLeft()); }

    void canvasesAreComposedIntoTheFramedImage()
    {
        Host host;
        QVERIFY(QTest::qWaitForWindowExposed(&host.window));
        // The window manager decorates the window a moment after it maps.
        QTRY_VERIFY(host.window.frameGeometry().height() > host.window.geometry().height());
        const QString expectedRatio = qEnvironmentVariable("QT_SCALE_FACTOR", "1");
        QCOMPARE(host.window.devicePixelRatioF(), expectedRatio.toDouble());

        const QString path = dir.filePath("main.png");
        const QJsonObject result = call({{"op", "inspect"}, {"screenshot", path}});
        QCOMPARE(result.value("screenshot").toString(), path);
        QVERIFY(result.contains("controls"));

        QImage image(path);
        const qreal ratio = host.window.devicePixelRatioF();
        const QRect frame = host.window.frameGeometry();
        QCOMPARE(image.size(), QSize(qRound(frame.width() * ratio), qRound(frame.height() * ratio)));
        QVERIFY(!image.hasAlphaChannel());
        QCOMPARE(host.pixelAt(image, host.left), QColor(200, 40, 40));
        QCOMPARE(host.pixelAt(image, host.right), QColor(40, 40, 200));
        // The title bar lies outside the widget snapshot.
        QCOMPARE(image.pixelColor(image.width() / 2, 1), QColor(30, 30, 30));
    }

    void maxSizeScalesTheLongerSideDown_data()
    {
        QTest::addColumn<int>("maxSize");
        QTest::addColumn<bool>("scaled");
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
        const double scale = result.value("screenshot_scale").toDouble();
        if (!scaled) {
            QCOMPARE(scale, 1.0);
            QCOMPARE(image.size(), full);
            return;
        }
        QCOMPARE(std::max(image.width(), image.height()), maxSize);
        QVERIFY(qFuzzyCompare(scale * longer, double(maxSize)));
        // The shorter side follows the same scale, to the nearest pixel.
        QCOMPARE(std::min(image.width(), image.height()),
                 std::max(1, qRound(std::min(full.width(), full.height()) * scale)));
        if (maxSize >= 100) {
            // Smooth scaling keeps the left canvas's colour in its middle.
            const QPoint client = host.window.geometry().topLeft() - host.window.frameGeometry().topLeft();
            const QPointF centre = (client + host.left->mapTo(&host.window, host.left->rect().center())) * ratio * scale;
            QCOMPARE(image.pixelColor(centre.toPoint()), QColor(200, 40, 40));
        }
    }

    void aBadMaxSizeIsRefusedBeforeAnythingIsWritten_data()
    {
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
        const QString path = dir.filePath("refused.png");
        QCOMPARE(call({{"op", "inspect"}, {"screenshot", path}, {"max_size", maxSize}}),
                 QJsonObject({{"error", "Supply max_size as a positive whole number of pixels."}}));
        QVERIFY(!QFile::exists(path));
    }

    void withoutMaxSizeNoScaleIsReported_data()
    {
        QTest::addColumn<QJsonValue>("maxSize");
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

    void onlyVisibleCanvasesAreCounted()
    {
        Host host;
        QVERIFY(QTest::qWaitForWindowExposed(&host.window));
        const QString path = dir.filePath("count.png");
        QCOMPARE(ui_qt::grab(&host.window, path).value("canvases").toInt(), 2);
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
        QCOMPARE(file.read(8), QByteArray("\x89PNG\r\n\x1a\n", 8));
    }

    void anUnwritablePathAnswersOnlyTheError_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("a missing folder") << dir.filePath("missing/main.png");
        QTest::newRow("an empty path") << QString();
    }

    void anUnwritablePathAnswersOnlyTheError()
    {
        QFETCH(QString, path);
        Host host;
        QVERIFY(QTest::qWaitForWindowExposed(&host.window));
        QCOMPARE(call({{"op", "inspect"}, {"screenshot", path}}),
                 QJsonObject({{"error", "Could not write the window image."}}));
    }
};

QTEST_MAIN(TestCapture)
#include "tst_capture.moc"

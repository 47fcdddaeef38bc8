// The snapshot of a table view over 5,000 rows, docked in a main window as
// a host shows one: its time and its size, and what finding a row far down
// by its text costs beside it.
#include "sarnet_ui_qt.h"

#include <QAbstractTableModel>
#include <QApplication>
#include <QDockWidget>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMainWindow>
#include <QTableView>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

class DrapixMainWindow : public QMainWindow
{
};

class Measurements : public QAbstractTableModel
{
public:
    int rowCount(const QModelIndex& p = {}) const override { return p.isValid() ? 0 : 5000; }
    int columnCount(const QModelIndex& p = {}) const override { return p.isValid() ? 0 : 4; }
    QVariant data(const QModelIndex& i, int role) const override
    {
        if (role != Qt::DisplayRole)
            return {};
        const int r = i.row() + 1;
        const double w = 100 + (37 * r) % 900, h = 100 + (53 * r) % 900;
        switch (i.column()) {
        case 0:
            return QString("Row %1").arg(r);
        case 1:
            return QString::number(w, 'f', 1);
        case 2:
            return QString::number(h, 'f', 1);
        default:
            return QString::number(w * h / 100, 'f', 1);
        }
    }
    QVariant headerData(int s, Qt::Orientation o, int role) const override
    {
        return o == Qt::Horizontal && role == Qt::DisplayRole ? QVariant(QStringList{"Pattern", "Width", "Height", "Area"}.value(s))
                                                              : QVariant();
    }
};

QByteArray call(const QJsonObject& request)
{
    return QByteArray(sarnet_ui_qt(QJsonDocument(request).toJson(QJsonDocument::Compact).constData()));
}

// Median milliseconds of `runs` calls; the last answer in `answer`.
double median(const QJsonObject& request, int runs, QByteArray* answer)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer clock;
        clock.start();
        *answer = call(request);
        times.push_back(clock.nsecsElapsed() / 1e6);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void figure(const char* name, double value, const char* unit, double target)
{
    std::printf("{\"bench\": \"%s\", \"value\": %.4g, \"unit\": \"%s\", \"target\": %g, \"better\": \"lower\"}\n", name,
                value, unit, target);
    std::fflush(stdout);
}

void reference(const char* name, double ratio)
{
    std::printf("{\"bench\": \"%s\", \"value\": %.4g, \"unit\": \"x\", \"better\": \"lower\"}\n", name, ratio);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    DrapixMainWindow main;
    main.resize(1200, 800);
    auto* dock = new QDockWidget("Measurements");
    dock->setObjectName("Measurements");
    auto* view = new QTableView;
    view->setObjectName("largeMeasurementsTable");
    view->setModel(new Measurements);
    dock->setWidget(view);
    main.addDockWidget(Qt::RightDockWidgetArea, dock);
    main.resizeDocks({dock}, {500}, Qt::Horizontal);
    main.show();
    if (!QTest::qWaitForWindowExposed(&main))
        return 1;

    QByteArray answer;
    const QJsonObject whole = QJsonDocument::fromJson(call({{"op", "snapshot"}})).object();
    QString viewRef;
    for (const QJsonValue& e : whole.value("elements").toArray())
        if (e["role"] == "table")
            viewRef = e["ref"].toString();
    if (viewRef.isEmpty()) {
        std::fprintf(stderr, "the snapshot lists no table\n");
        return 1;
    }
    const double windowMs = median({{"op", "snapshot"}}, 101, &answer);
    figure("ui_qt snapshot of a window holding a 5000-row table view: time", windowMs, "ms", 20);
    const double viewMs = median({{"op", "snapshot"}, {"root", viewRef}}, 101, &answer);
    const qsizetype viewBytes = answer.size();
    figure("ui_qt snapshot of a 5000-row table view (its shown rows): time", viewMs, "ms", 20);
    figure("ui_qt snapshot of a 5000-row table view (its shown rows): size", viewBytes, "bytes", 4096);
    // Finding a row is one call whose answer is one row, whatever the row:
    // less to read than the rows shown.
    const double findMs = median({{"op", "find_row"}, {"ref", viewRef}, {"text", "Row 4321"}}, 101, &answer);
    if (!answer.contains("Row 4321")) {
        std::fprintf(stderr, "find_row did not find the row: %s\n", answer.constData());
        return 1;
    }
    figure("ui_qt find_row by text, row 4321 of 5000: time", findMs, "ms", 20);
    figure("ui_qt find_row, row 4321 of 5000: its answer over the snapshot of the rows shown", double(answer.size()) / viewBytes,
           "x", 1);
    // The model's own search reads each row's text once (no element per
    // row): its time beside the snapshot's, for reference.
    reference("ui_qt find_row time over the snapshot time of the window holding the view", findMs / windowMs);
    return 0;
}

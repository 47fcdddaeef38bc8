// The "Measurements" dock: a tab "Patterns" with one row per pattern (width
// and height editable, area derived) and a tab "Large Table" with a model of
// 5,000 rows, for views at scale.
#pragma once

#include <QAbstractTableModel>
#include <QPointer>
#include <QTabWidget>

class QTableWidget;
class Scene;

// Row r (from 1): width 100 + 37r mod 900, height 100 + 53r mod 900 (mm).
class LargeMeasurementModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    static constexpr int kRows = 5000;
    using QAbstractTableModel::QAbstractTableModel;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
};

class Measurements : public QTabWidget
{
    Q_OBJECT
public:
    explicit Measurements(Scene* scene, QWidget* parent = nullptr);

private:
    void rebuild();

    QPointer<Scene> scene_;
    QTableWidget* table_;
    bool updating_ = false;
};

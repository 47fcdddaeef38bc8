/*
 * Fills one tab with an editable table of the scene's patterns and the other with a large table
 * computed from row numbers. Scene changes run rebuild(), which copies names and sizes into the
 * cells. An edit goes the other way: the delegate writes text into the cell, itemChanged parses it
 * and commits it to the scene, and rebuild() then shows what the scene holds. Since rebuild()
 * changes cells too, updating_ tells its own writes from the user's.
 */
#include "measurements.h"

#include "scene.h"

#include <QDoubleSpinBox>
#include <QHeaderView>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {

// Column order is shared by kColumns, kKeys, the texts array in rebuild() and the cases in
// LargeMeasurementModel::data(), so a new column must go into all four.
const QStringList kColumns = {"Pattern", "Width", "Height", "Area"};
// The property key committed for each column; null marks a column that cannot be edited.
const char* const kKeys[] = {nullptr, "width", "height", nullptr};

QString millimetres(double value)
{
    return QString::number(value, 'f', 1);
}

// Area in cm² of a width and height in mm.
QString area(double width, double height)
{
    // 100 mm² make 1 cm²: 137 by 153 mm is 20961 mm², shown as 209.6.
    return QString::number(width * height / 100.0, 'f', 1);
}

// Width and height are edited in a spin box of the garment's range, as the
// user would type them.
class MillimetreDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const override
    {
        auto* box = new QDoubleSpinBox(parent);
        box->setRange(10, 2000);
        box->setDecimals(1);
        box->setFrame(false);
        return box;
    }
    void setEditorData(QWidget* editor, const QModelIndex& index) const override
    {
        // The cell holds text, so it is parsed here; the box then clamps the number to its range,
        // and 5.0 would open as 10.0.
        static_cast<QDoubleSpinBox*>(editor)->setValue(index.data(Qt::EditRole).toString().toDouble());
    }
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override
    {
        auto* box = static_cast<QDoubleSpinBox*>(editor);
        // Takes in text still being typed, so that value() cannot lag behind what the box shows.
        box->interpretText();
        // Only the cell is written here; the commit to the scene follows from the itemChanged
        // signal this raises.
        model->setData(index, millimetres(box->value()), Qt::EditRole);
    }
};

}  // namespace

int LargeMeasurementModel::rowCount(const QModelIndex& parent) const
{
    // The model is a flat table, so a valid parent, which is a cell, has no children.
    return parent.isValid() ? 0 : kRows;
}

int LargeMeasurementModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : 4;
}

QVariant LargeMeasurementModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::EditRole))
        return {};
    // Nothing is stored; values follow from the row. Row 25 gives 37 * 25 = 925, mod 900 = 25, so
    // width 125.0, and 1325 mod 900 = 425, so height 525.0.
    const int r = index.row() + 1;
    const double width = 100 + (37 * r) % 900;
    const double height = 100 + (53 * r) % 900;
    switch (index.column()) {
    case 0:
        return QString("Row %1").arg(r);
    case 1:
        return millimetres(width);
    case 2:
        return millimetres(height);
    default:
        return area(width, height);
    }
}

QVariant LargeMeasurementModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole)
        return {};
    if (orientation == Qt::Horizontal)
        return kColumns.value(section);
    return section + 1;
}

Measurements::Measurements(Scene* scene, QWidget* parent) : QTabWidget(parent), scene_(scene)
{
    setObjectName("MeasurementsTabs");
    table_ = new QTableWidget(0, int(kColumns.size()), this);
    table_->setObjectName("measurementsTable");
    table_->setHorizontalHeaderLabels(kColumns);
    // A view does not own its delegates, so the table is made their parent.
    table_->setItemDelegateForColumn(1, new MillimetreDelegate(table_));
    table_->setItemDelegateForColumn(2, new MillimetreDelegate(table_));
    table_->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
    table_->horizontalHeader()->setStretchLastSection(true);
    addTab(table_, "Patterns");

    // The large table is made when its tab is first shown: 20,000 cells in
    // the accessibility tree of a window that never shows them would only
    // slow down whoever walks it.
    auto* page = new QWidget(this);
    auto* pageLayout = new QVBoxLayout(page);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    addTab(page, "Large Table");
    connect(this, &QTabWidget::currentChanged, page, [this, page, pageLayout] {
        // Finding a table already on the page is what keeps a second visit from building another.
        if (currentWidget() != page || page->findChild<QTableView*>())
            return;
        auto* large = new QTableView(page);
        large->setObjectName("largeMeasurementsTable");
        large->setModel(new LargeMeasurementModel(large));
        large->setEditTriggers(QAbstractItemView::NoEditTriggers);
        large->horizontalHeader()->setStretchLastSection(true);
        pageLayout->addWidget(large);
    });

    connect(scene, &Scene::structureChanged, this, &Measurements::rebuild);
    connect(scene, &Scene::contentChanged, this, &Measurements::rebuild);
    connect(table_, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
        const char* key = kKeys[item->column()];
        // Cells filled by rebuild() and columns without a key stop here; without the updating_
        // test, each refresh would be taken for edits and recurse.
        if (updating_ || !scene_ || !key)
            return;
        bool ok = false;
        const double value = item->text().toDouble(&ok);
        // The id stored in the cell names the pattern, so the row number need not be mapped back
        // to the scene.
        const int id = item->data(Qt::UserRole).toInt();
        if (ok && value > 0)
            scene_->commit(id, QString::fromLatin1(key), value);
        rebuild();  // a value not taken shows the stored one again
    });
    rebuild();
}

void Measurements::rebuild()
{
    // Must be set before the first cell changes and cleared after the last, since setText, setData
    // and setFlags can each emit itemChanged.
    updating_ = true;
    const std::vector<int> patterns = scene_->patterns();
    table_->setRowCount(int(patterns.size()));
    for (int row = 0; row < int(patterns.size()); ++row) {
        const SceneObject* o = scene_->object(patterns[size_t(row)]);
        const double width = o->props.value("width").toDouble();
        const double height = o->props.value("height").toDouble();
        const QString texts[] = {o->name, millimetres(width), millimetres(height), area(width, height)};
        for (int column = 0; column < int(kColumns.size()); ++column) {
            QTableWidgetItem* item = table_->item(row, column);
            // Only new rows lack items. Existing ones are reused because setItem deletes the item
            // it replaces, which could be the one whose itemChanged is still being handled.
            if (!item) {
                item = new QTableWidgetItem;
                table_->setItem(row, column, item);
            }
            item->setText(texts[column]);
            item->setData(Qt::UserRole, o->id);
            Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
            if (kKeys[column])
                flags |= Qt::ItemIsEditable;
            item->setFlags(flags);
        }
    }
    updating_ = false;
}

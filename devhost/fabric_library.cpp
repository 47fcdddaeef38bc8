/*
 * Fills an icon list from one fixed table of fabrics and turns a choice in it into an edit of the
 * scene. Activating an entry commits its name as the "fabric" property of the pattern behind the
 * current selection, while a drag only packs the name into mime data and leaves the assignment to
 * whatever accepts the drop. Filtering hides rows without removing them, so the list is filled
 * once, in the constructor.
 */
#include "fabric_library.h"

#include "scene.h"

#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QPixmap>
#include <QVBoxLayout>

namespace {

struct Fabric {
    const char* name;
    const char* colour;
};

// The first four are the ones the Property Editor's Fabric row offers.
const Fabric kFabrics[] = {
    {"Cotton", "#f2efe6"},
    {"Denim", "#3b5b8c"},
    {"Silk", "#f4e3c3"},
    {"Jersey", "#9aa7b5"},
    {"Raw Denim", "#23344f"},
    {"Stretch Denim", "#4a6a99"},
    {"Washed Denim", "#7d9cc4"},
    {"Black Denim", "#1d1f24"},
    {"Silk Charmeuse", "#e9d3b0"},
    {"Silk Chiffon", "#f7ecdf"},
    {"Silk Satin", "#e3c79d"},
    {"Cotton Poplin", "#fbfaf5"},
    {"Cotton Twill", "#d9cfb8"},
    {"Cotton Canvas", "#c2b38f"},
    {"Cotton Voile", "#fffdf7"},
    {"Linen", "#d8ccb0"},
    {"Washed Linen", "#c9bda2"},
    {"Wool Flannel", "#77706a"},
    {"Wool Gabardine", "#5c5750"},
    {"Wool Crepe", "#3f3d3a"},
    {"Merino Knit", "#8a7f73"},
    {"Cashmere", "#c7b9a5"},
    {"Tweed", "#6d5f4b"},
    {"Corduroy", "#8b5a2b"},
    {"Velvet", "#5a1f3a"},
    {"Velour", "#6b2d4b"},
    {"Fleece", "#b4b8bd"},
    {"Terry Cloth", "#e8e8e0"},
    {"Rib Knit", "#a3a9b0"},
    {"French Terry", "#c0c4c8"},
    {"Organza", "#f6f0f5"},
    {"Tulle", "#f9eef3"},
    {"Lace", "#f3ede4"},
    {"Chambray", "#9db5d3"},
    {"Oxford Cloth", "#cfdcec"},
    {"Seersucker", "#d6e4f0"},
    {"Nylon Ripstop", "#4c6b4f"},
    {"Polyester Taffeta", "#b03a48"},
    {"Neoprene", "#2a2a2a"},
    {"Faux Leather", "#4b3324"},
};

// The pen is one pixel wide, so a rectangle of 31 by 31 from the origin outlines pixels 0 to 31
// and stays inside the pixmap. The outline keeps pale fabrics distinct from a light background.
QIcon swatch(const QColor& colour)
{
    QPixmap pixmap(32, 32);
    pixmap.fill(colour);
    QPainter p(&pixmap);
    p.setPen(Qt::black);
    p.drawRect(0, 0, 31, 31);
    return QIcon(pixmap);
}

}  // namespace

namespace fabrics {

// External linkage comes from the extern declaration in the header; a namespace-scope const would
// otherwise be private to this source file.
const char* const kMimeType = "application/x-drapix-fabric";

QStringList names()
{
    QStringList out;
    for (const Fabric& f : kFabrics)
        out << QString::fromUtf8(f.name);
    return out;
}

}  // namespace fabrics

QStringList FabricList::mimeTypes() const
{
    return {QString::fromLatin1(fabrics::kMimeType), "text/plain"};
}

// The caller takes over the returned object; null means there is nothing to drag. Selection is
// single, so the first item is the whole choice. The formats set here must match mimeTypes().
QMimeData* FabricList::mimeData(const QList<QListWidgetItem*>& items) const
{
    if (items.isEmpty())
        return nullptr;
    auto* data = new QMimeData;
    data->setData(fabrics::kMimeType, items.first()->text().toUtf8());
    data->setText(items.first()->text());
    return data;
}

FabricLibrary::FabricLibrary(Scene* scene, QWidget* parent) : QWidget(parent), scene_(scene)
{
    setObjectName("FabricLibraryContents");
    filter_ = new QLineEdit(this);
    filter_->setObjectName("fabricFilter");
    filter_->setPlaceholderText("Filter fabrics");
    filter_->setClearButtonEnabled(true);
    list_ = new FabricList(this);
    list_->setObjectName("fabricList");
    list_->setViewMode(QListView::IconMode);
    list_->setIconSize(QSize(32, 32));
    list_->setGridSize(QSize(96, 64));
    list_->setResizeMode(QListView::Adjust);
    // In Qt, static movement also switches dragging off, so setDragEnabled(true) has to come after
    // this call.
    list_->setMovement(QListView::Static);
    list_->setWordWrap(true);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setDragEnabled(true);
    list_->setDragDropMode(QAbstractItemView::DragOnly);
    list_->setDefaultDropAction(Qt::CopyAction);
    for (const Fabric& f : kFabrics) {
        auto* item = new QListWidgetItem(swatch(QColor(f.colour)), QString::fromUtf8(f.name), list_);
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled);
    }
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(filter_);
    layout->addWidget(list_, 1);
    connect(filter_, &QLineEdit::textChanged, this, &FabricLibrary::filter);
    connect(list_, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) {
        if (!scene_)
            return;
        // A selected line or button stands for the pattern it lies on.
        const SceneObject* o = scene_->object(scene_->selected());
        // With no selection, or an owner chain that ends without a pattern, o becomes null and
        // nothing is committed.
        while (o && o->kind != "pattern")
            o = scene_->object(o->owner);
        if (o)
            scene_->commit(o->id, "fabric", item->text());
    });
}

void FabricLibrary::filter(const QString& text)
{
    // Trimmed, so "denim " still matches five rows, Denim to Black Denim. An empty text is
    // contained in each name and brings the whole list back.
    const QString wanted = text.trimmed();
    for (int row = 0; row < list_->count(); ++row)
        list_->setRowHidden(row, !list_->item(row)->text().contains(wanted, Qt::CaseInsensitive));
}

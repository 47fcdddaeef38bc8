// The "Fabric Library" dock: 40 fabrics with swatch icons under a filter
// field. Activating a fabric (double click, Enter) assigns it to the selected
// pattern; a fabric dragged onto a pattern in the 2D view is assigned there.
#pragma once

#include <QListWidget>
#include <QPointer>
#include <QWidget>

class QLineEdit;
class Scene;

namespace fabrics {

// The mime type a dragged fabric carries (its name, UTF-8).
extern const char* const kMimeType;
QStringList names();

}  // namespace fabrics

class FabricList : public QListWidget
{
    Q_OBJECT
public:
    using QListWidget::QListWidget;

protected:
    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QList<QListWidgetItem*>& items) const override;
};

class FabricLibrary : public QWidget
{
    Q_OBJECT
public:
    explicit FabricLibrary(Scene* scene, QWidget* parent = nullptr);

private:
    void filter(const QString& text);

    QPointer<Scene> scene_;
    QLineEdit* filter_;
    FabricList* list_;
};

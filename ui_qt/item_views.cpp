// Item views (lists, trees, tables over any model) as elements: the view
// itself with its row count, and the rows the user sees, each with a
// reference; rows found by text or path through the model, never by making
// an element of every row; and what a user does to a row (select, expand,
// scroll to, activate, check, edit a cell through the view's own editor).
#include "elements.h"
#include "effects.h"
#include "widget_kinds.h"

#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QMouseEvent>
#include <QPointer>
#include <QPointingDevice>
#include <QSpinBox>
#include <QTableView>
#include <QTreeView>

namespace ui_qt {
namespace {

// Turns any item view into elements: a snapshot asks itemRowKind's functions to describe the view,
// then the rows in its viewport, and later to say whether a leased row is still there and where it
// is drawn. A row is addressed by its view plus a path of row numbers, and that path is resolved
// through the model again on every use, because a QModelIndex does not outlive model changes.
// Requests come in through findRow, viewRows and actOnRow, where a refusal is thrown as a Refusal.
// actOnRow checks the row, performs the verb and reads the row back, marking the answer uncertain
// when the change did not take.
constexpr int maxShownRows = 60;
// A larger "count" is cut to this without a refusal. The refusal text in viewRows spells the limit
// out as 50, so the two have to change together.
constexpr int maxPage = 50;

// Any view that is neither a tree nor a table counts as a list. The word goes into the element's
// role and into the refusals, and rowRole makes the same choice for rows, so a new view class
// needs a branch in both.
const char* viewRole(const QAbstractItemView* view)
{
    if (qobject_cast<const QTreeView*>(view))
        return "tree";
    if (qobject_cast<const QTableView*>(view))
        return "table";
    return "list";
}

const char* rowRole(const QAbstractItemView* view)
{
    if (qobject_cast<const QTreeView*>(view))
        return "treeitem";
    if (qobject_cast<const QTableView*>(view))
        return "tablerow";
    return "listitem";
}

// Qt draws a row's check box only when the row has a check state: a
// QTreeWidgetItem or QListWidgetItem is user-checkable by default without one.
bool hasCheckBox(const QModelIndex& index)
{
    return (index.flags() & Qt::ItemIsUserCheckable) && index.data(Qt::CheckStateRole).isValid();
}

// Labels, the lease check in rowAbsent and the search in matching all go by the display role, so a
// text read from a row's element can be handed back to find that row.
QString text(const QModelIndex& index)
{
    return index.data(Qt::DisplayRole).toString();
}

// "3" for a flat model's row, "0/2" for the third child of the first row.
QString rowPath(QModelIndex index, const QModelIndex& root)
{
    // Children hang under column 0 in Qt's usual models, so the walk starts from the row's first
    // cell. Each step puts its number in front: the third child of the first row gives "2", then
    // "0/2". The root index itself yields an empty path.
    QStringList rows;
    for (index = index.siblingAtColumn(0); index.isValid() && index != root; index = index.parent())
        rows.prepend(QString::number(index.row()));
    return rows.join('/');
}

// The inverse of rowPath, always landing on column 0. Each part is checked against the row count
// at its own level before index() is called: "0/2" needs at least one top row and three children
// under it. An empty path, a part that is no number, a row out of range or a view without a model
// gives an invalid index, which callers must test for.
QModelIndex fromRowPath(const QAbstractItemView* view, const QString& path)
{
    QModelIndex index = view->rootIndex();
    for (const QString& part : path.split('/')) {
        bool ok = false;
        const int row = part.toInt(&ok);
        if (!ok || !view->model() || row < 0 || row >= view->model()->rowCount(index))
            return {};
        index = view->model()->index(row, 0, index);
    }
    return index;
}

// "Front/Dart_1": the texts of a tree row and its ancestors.
QString namePath(QModelIndex index, const QModelIndex& root)
{
    QStringList names;
    for (index = index.siblingAtColumn(0); index.isValid() && index != root; index = index.parent())
        names.prepend(text(index));
    return names.join('/');
}

// The three view classes share no common call for this. Only the tree needs the parent, since its
// row numbers repeat under each parent; a list or table shows the children of one root.
bool rowHidden(const QAbstractItemView* view, const QModelIndex& index)
{
    if (auto* list = qobject_cast<const QListView*>(view))
        return list->isRowHidden(index.row());
    if (auto* table = qobject_cast<const QTableView*>(view))
        return table->isRowHidden(index.row());
    if (auto* tree = qobject_cast<const QTreeView*>(view))
        return tree->isRowHidden(index.row(), index.parent());
    return false;
}

// One title per model column, hidden ones included, so a title's position is its column number.
// columnNamed and editCell depend on that; leaving hidden columns out here would shift every
// number after them.
QStringList columnTitles(const QAbstractItemView* view)
{
    const QAbstractItemModel* model = view->model();
    QStringList titles;
    for (int c = 0; model && c < model->columnCount(view->rootIndex()); ++c)
        titles << model->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
    return titles;
}

// The columns a user sees, in order.
QList<int> shownColumns(const QAbstractItemView* view)
{
    // These are the model's column numbers, not positions on screen: with column 1 of three hidden
    // the result is 0 and 2. A list view draws a single column of its model, so only its
    // modelColumn is kept.
    QList<int> columns;
    const int count = view->model() ? view->model()->columnCount(view->rootIndex()) : 0;
    const QHeaderView* header = nullptr;
    if (auto* table = qobject_cast<const QTableView*>(view))
        header = table->horizontalHeader();
    else if (auto* tree = qobject_cast<const QTreeView*>(view))
        header = tree->header();
    for (int c = 0; c < count; ++c) {
        if (qobject_cast<const QListView*>(view) && c != static_cast<const QListView*>(view)->modelColumn())
            continue;
        if (header && header->isSectionHidden(c))
            continue;
        columns << c;
    }
    return columns;
}

QRect rowRect(const QAbstractItemView* view, const QModelIndex& index)
{
    // The union over the shown columns covers the row from its first cell to its last. A cell that
    // is not laid out, such as one under a collapsed parent, has an empty rectangle and adds
    // nothing; when all are empty the result intersects no viewport.
    QRect rect;
    for (int c : shownColumns(view))
        rect |= view->visualRect(index.siblingAtColumn(c));
    return rect;
}

// The rows whose rectangles lie in the viewport, top to bottom, at most
// `limit`: found from the top row down, so a long model costs what is shown.
QList<QModelIndex> shownRows(const QAbstractItemView* view, int limit)
{
    QList<QModelIndex> rows;
    const QAbstractItemModel* model = view->model();
    if (!model)
        return rows;
    const QRect port = view->viewport()->rect();
    auto inPort = [&](const QModelIndex& i) { return rowRect(view, i).intersects(port); };
    if (auto* tree = qobject_cast<const QTreeView*>(view)) {
        // indexBelow follows the tree as drawn, going into expanded children and past collapsed
        // ones, so nested rows come out in screen order. The first row outside the viewport ends
        // the walk, as those after it lie lower still.
        for (QModelIndex i = tree->indexAt(QPoint(1, 1)).siblingAtColumn(0); i.isValid() && rows.size() < limit;
             i = tree->indexBelow(i)) {
            if (!inPort(i))
                break;
            rows << i;
        }
        return rows;
    }
    if (auto* table = qobject_cast<const QTableView*>(view)) {
        // rowAt gives -1 when no row lies at the top edge, as in an empty table, and the loop's r
        // >= 0 then ends it at once. Hidden rows are passed over before the viewport test, because
        // their empty rectangle would otherwise stop the walk early.
        const int first = table->rowAt(0);
        for (int r = first; r >= 0 && r < model->rowCount(view->rootIndex()) && rows.size() < limit; ++r) {
            const QModelIndex i = model->index(r, 0, view->rootIndex());
            if (table->isRowHidden(r))
                continue;
            if (!inPort(i))
                break;
            rows << i;
        }
        return rows;
    }
    auto* list = qobject_cast<const QListView*>(view);
    const int column = list ? list->modelColumn() : 0;
    const int count = model->rowCount(view->rootIndex());
    // A plain top-to-bottom list starts at its top row; other layouts (icon
    // grids) are read row by row, which their size keeps short.
    int first = 0;
    if (list && list->viewMode() == QListView::ListMode && list->flow() == QListView::TopToBottom
        && !list->isWrapping()) {
        const QModelIndex top = list->indexAt(QPoint(1, 1));
        first = top.isValid() ? top.row() : 0;
    } else if (count > 2000) {
        // Without a known top row each row would have to be measured, so a grid or wrapped list of
        // more than 2000 rows reports no shown rows; its row count is still given by
        // describeItemView.
        return rows;
    }
    for (int r = first; r < count && rows.size() < limit; ++r) {
        const QModelIndex i = model->index(r, column, view->rootIndex());
        // In a grid `first` stays 0, so a row outside the viewport is merely skipped and later
        // ones are still looked at. The early stop applies only once the walk began further down
        // and has already found rows, where the rest must lie below.
        if (rowHidden(view, i))
            continue;
        if (inPort(i))
            rows << i;
        else if (first > 0 && !rows.isEmpty())
            break;
    }
    return rows;
}

// Builds one row's element from the view as object and the row path as part, which is all
// leasedRow needs to find the row again. The label is kept beside them so that rowAbsent can
// notice another row standing at the same path. The area is in viewport coordinates, hence the
// viewport as widget.
Element rowElement(QAbstractItemView* view, const QModelIndex& index)
{
    Element e;
    e.object = view;
    e.part = rowPath(index, view->rootIndex());
    e.widget = view->viewport();
    e.area = rowRect(view, index);
    e.role = rowRole(view);
    e.label = text(index);
    const QList<int> columns = shownColumns(view);
    if (columns.size() > 1) {
        QJsonArray cells;
        // The first shown column is left out because the label stands for it: a table showing
        // three columns gives two cells.
        for (int c : columns.mid(1))
            cells << text(index.siblingAtColumn(c));
        e.extra["cells"] = cells;
    }
    // Holds model column numbers, which an edit request accepts as its "column". It is reported
    // only when the view has an edit trigger, matching the test in editCell, so no cell is offered
    // that an edit would refuse.
    QJsonArray editable;
    for (int c : columns)
        if (index.siblingAtColumn(c).flags() & Qt::ItemIsEditable)
            editable << c;
    if (!editable.isEmpty() && view->editTriggers() != QAbstractItemView::NoEditTriggers)
        e.extra["editable"] = editable;
    // A top-level row's name path would be just its label, so only nested tree rows carry one.
    // findRow takes the same form as its "path".
    if (qobject_cast<QTreeView*>(view) && index.parent() != view->rootIndex())
        e.extra["path"] = namePath(index, view->rootIndex());
    const Qt::ItemFlags flags = index.flags();
    if (!(flags & Qt::ItemIsEnabled) || !view->isEnabled())
        e.states << "disabled";
    if (view->selectionModel() && view->selectionModel()->isSelected(index))
        e.states << "selected";
    // Two states only: a partially checked box is reported as unchecked, since anything but
    // Qt::Checked falls to that side.
    if (hasCheckBox(index))
        e.states << (index.data(Qt::CheckStateRole).toInt() == Qt::Checked ? "checked" : "unchecked");
    if (auto* tree = qobject_cast<QTreeView*>(view); tree && view->model()->hasChildren(index))
        e.states << (tree->isExpanded(index) ? "expanded" : "collapsed");
    return e;
}

// A QHeaderView is itself a QAbstractItemView in Qt, so without the second test the headers of
// every table and tree would be described as lists of their own.
bool takesItemView(const QWidget* w)
{
    return qobject_cast<const QAbstractItemView*>(w) && !qobject_cast<const QHeaderView*>(w);
}

// Tries what the user can read beside the view first, then the accessible name, and falls back to
// the object name, which may itself be empty.
QString viewLabel(const QAbstractItemView* view, const FieldLabels& labels)
{
    QString label = labels.near(view);
    if (label.isEmpty())
        label = plain(view->accessibleName());
    return label.isEmpty() ? view->objectName() : label;
}

// Declared ahead because itemRowKind takes their addresses, while their bodies need leasedRow,
// which is defined after it. Both declarations and definitions sit in the same unnamed namespace.
QString rowAbsent(const Lease& lease);
QWidget* rowWhere(const Lease& lease, QRect* area);

bool describeItemView(QWidget* w, SnapshotContext& context)
{
    auto* view = static_cast<QAbstractItemView*>(w);
    Element e;
    e.object = e.widget = view;
    e.role = viewRole(view);
    e.label = viewLabel(view, context.labels);
    e.section = context.sectionOf(view);
    if (!view->isEnabled())
        e.states << "disabled";
    if (view->hasFocus())
        e.states << "focused";
    const QList<QModelIndex> rows = shownRows(view, maxShownRows + 1);
    e.extra["rows"] = view->model() ? view->model()->rowCount(view->rootIndex()) : 0;
    // Paths of the first and last row described below, not of all that fit: when 61 rows come
    // back, min(61, 60) - 1 picks the row at 59, the last one the loop adds.
    if (!rows.isEmpty())
        e.extra["shown"] = QJsonArray{rowPath(rows.first(), view->rootIndex()),
                                      rowPath(rows.at(std::min<int>(rows.size(), maxShownRows) - 1), view->rootIndex())};
    const QStringList titles = columnTitles(view);
    if (titles.size() > 1) {
        QJsonArray shown;
        for (int c : shownColumns(view))
            shown << titles.value(c);
        e.extra["columns"] = shown;
    }
    if (view->selectionMode() == QAbstractItemView::MultiSelection
        || view->selectionMode() == QAbstractItemView::ExtendedSelection)
        e.extra["multiple"] = true;
    // The view is added before its rows, so it comes ahead of them in the snapshot.
    context.add(e);
    for (int i = 0; i < rows.size() && i < maxShownRows; ++i)
        context.add(rowElement(view, rows[i]));
    // Not claimed: an open cell editor, or a widget set on an index, is
    // described by its own kind (a scroll bar or a header by none).
    return false;
}

}  // namespace

const ElementKind& itemRowKind()
{
    // Built once and kept for the life of the process, so the pointer rowJson passes on stays
    // valid.
    static const ElementKind kind{"item_view", takesItemView, describeItemView, rowAbsent, rowWhere};
    return kind;
}

// An invalid index means the view is gone, the object is no item view, the lease is for the view
// itself (a null part), or the path no longer fits the model. The lookup goes by row numbers
// alone; comparing the label is left to rowAbsent.
QModelIndex leasedRow(const Lease& lease)
{
    auto* view = qobject_cast<QAbstractItemView*>(lease.object);
    if (!view || lease.part.isNull())
        return {};
    return fromRowPath(view, lease.part.toString());
}

namespace {

// Answers with the reason the leased thing cannot be used, or with a null string when it is still
// there. The view is checked first, as a row lookup means nothing without it, and a lease on the
// view itself stops after that check.
QString rowAbsent(const Lease& lease)
{
    auto* view = qobject_cast<QAbstractItemView*>(lease.object);
    if (!view || view->window() != lease.window || !showing(view, lease.window))
        return "its view is no longer shown";
    if (lease.part.isNull())
        return {};
    const QModelIndex index = leasedRow(lease);
    // The text is kept in the lease: a row number alone may name another
    // row once rows are added, removed or sorted.
    if (!index.isValid() || text(index) != lease.label)
        return "the row was removed or moved";
    if (rowHidden(view, index))
        return "the row is filtered out";
    return {};
}

// The leased object must be a live item view here, for the cast is unchecked. For the view itself
// `area` is left untouched; for a row it is set in the coordinates of the returned viewport.
QWidget* rowWhere(const Lease& lease, QRect* area)
{
    auto* view = static_cast<QAbstractItemView*>(lease.object.data());
    if (lease.part.isNull())
        return view;
    *area = rowRect(view, leasedRow(lease));
    return view->viewport();
}

}  // namespace

// --- Reading rows beyond those shown, and finding one ---------------------

QAbstractItemView* leasedView(const QJsonObject& request, QWidget* window)
{
    // A row's lease has its view as object, so the ref of any row serves as well as the view's own
    // to say which view is meant. Without a ref the view is looked up by takesItemView, which is
    // what makes the cast at the end valid.
    if (request.contains("ref")) {
        const Lease& lease = resolveRef(request.value("ref").toString());
        if (auto* view = qobject_cast<QAbstractItemView*>(lease.object))
            return view;
        refuse(lease.ref + " is the " + lease.what + ", not a list, tree or table.");
    }
    return static_cast<QAbstractItemView*>(targetWidget(request, window, "list, tree or table", takesItemView));
}

namespace {

QJsonObject rowJson(QAbstractItemView* view, const QModelIndex& index)
{
    return elementJson(rowElement(view, index), &itemRowKind(), view->window());
}

// Returns -1 when no column was asked for, leaving the default to the caller: findRow takes column
// 0, editColumn looks for the one editable cell. A number must be whole and in range, since
// toInt(-1) turns 1.5 into -1, which is refused. A title must match exactly, and the first of
// equal titles wins.
int columnNamed(QAbstractItemView* view, const QJsonValue& column)
{
    if (column.isUndefined() || column.isNull())
        return -1;
    const QStringList titles = columnTitles(view);
    if (column.isDouble()) {
        const int c = column.toInt(-1);
        if (c < 0 || c >= titles.size())
            refuse("The " + QString(viewRole(view)) + " has columns 0 to " + QString::number(titles.size() - 1) + ".");
        return c;
    }
    const int c = int(titles.indexOf(column.toString()));
    if (c < 0)
        refuse("The " + QString(viewRole(view)) + " has no column '" + column.toString() + "'; its columns are "
               + titles.join(", ") + ".");
    return c;
}

// Rows of `parent` whose text in `column` is `wanted`, through the model's
// own search: no element is made for the rows passed over.
QModelIndexList matching(QAbstractItemView* view, const QModelIndex& parent, int column, const QString& wanted)
{
    // match() starts from an existing cell, so a parent without rows has to be answered before
    // index(0, ...) is asked for. Two hits are requested because that is enough to tell a unique
    // row from a repeated one. Without the recursive flag the search stays among the direct
    // children of `parent`.
    QAbstractItemModel* model = view->model();
    if (!model || model->rowCount(parent) == 0)
        return {};
    QModelIndexList found = model->match(model->index(0, column, parent), Qt::DisplayRole, wanted, 2,
                                         Qt::MatchFixedString | Qt::MatchCaseSensitive);
    found.erase(std::remove_if(found.begin(), found.end(), [view](const QModelIndex& i) { return rowHidden(view, i); }),
                found.end());
    return found;
}

}  // namespace

QJsonObject findRow(const QJsonObject& request, QWidget* window)
{
    QAbstractItemView* view = leasedView(request, window);
    const QModelIndex root = view->rootIndex();
    QModelIndexList found;
    if (request.contains("path")) {
        const QStringList names = request.value("path").toString().split('/');
        QModelIndex parent = root;
        // Each name is looked for only among the children of the row found before it. Breaking off
        // leaves `found` with no match or several, and the refusals below tell the two apart;
        // after the last name it holds exactly the row asked for.
        for (const QString& name : names) {
            found = matching(view, parent, 0, name);
            if (found.size() != 1)
                break;
            parent = found.first().siblingAtColumn(0);
        }
    } else if (request.value("text").isString()) {
        const int column = std::max(0, columnNamed(view, request.value("column")));
        found = matching(view, root, column, request.value("text").toString());
    } else {
        refuse("Supply the row's \"text\" (with its \"column\" when not the first) or, in a tree, its \"path\" "
               "(\"Front/Dart_1\").");
    }
    const QString asked = request.contains("path") ? request.value("path").toString() : request.value("text").toString();
    if (found.isEmpty())
        refuse("The " + QString(viewRole(view)) + " " + widgetName(view) + " has no row '" + asked + "'.");
    if (found.size() > 1)
        refuse("The " + QString(viewRole(view)) + " " + widgetName(view) + " has several rows '" + asked
               + "'; name one by a column whose text is unique.");
    // The match may lie in another column, while a row's element and path are made from column 0.
    // "rows" counts the siblings of the found row, so for a nested tree row it is not the view's
    // top-level count.
    return {{"row", rowJson(view, found.first().siblingAtColumn(0))},
            {"rows", view->model()->rowCount(found.first().parent())}};
}

QJsonObject viewRows(const QJsonObject& request, QWidget* window)
{
    QAbstractItemView* view = leasedView(request, window);
    const QModelIndex root = view->rootIndex();
    const int total = view->model() ? view->model()->rowCount(root) : 0;
    const int first = request.value("first").toInt(0);
    const int count = std::min(request.value("count").toInt(20), maxPage);
    if (first < 0 || count < 1)
        refuse("Supply \"first\" as a row number from 0 and \"count\" from 1 to 50.");
    QJsonArray rows;
    // Hidden rows are passed over without using up `count`: from row 10 with a count of 20 and
    // rows 12 and 13 hidden, the walk runs on to row 31. The next page therefore starts after the
    // last listed row, not at first + count. A `first` beyond the end lists nothing, and "rows"
    // counts hidden rows too.
    for (int r = first; r < total && rows.size() < count; ++r) {
        const QModelIndex i = view->model()->index(r, 0, root);
        if (!rowHidden(view, i))
            rows << rowJson(view, i);
    }
    return {{"rows", total}, {"first", first}, {"listed", rows}};
}

// --- What a user does to a row ---------------------------------------------

namespace {

void checkRowUsable(const Lease& lease, QAbstractItemView* view, const QModelIndex& index)
{
    // Tested before the flags, because an invalid index has no flags at all and a ref to the view
    // itself would be called disabled.
    if (!index.isValid())
        refuse(lease.ref + " is the " + lease.what + ", not one of its rows: act on a row's ref.");
    if (!view->isEnabled() || !(index.flags() & Qt::ItemIsEnabled))
        refuse(lease.ref + " (the " + lease.what + ") is disabled; nothing was done.");
}

QJsonArray statesOf(QAbstractItemView* view, const QModelIndex& index)
{
    return QJsonArray::fromStringList(rowElement(view, index).states);
}

void selectRow(QAbstractItemView* view, const QModelIndex& index, bool add, const Lease& lease)
{
    const auto mode = view->selectionMode();
    if (mode == QAbstractItemView::NoSelection || !(index.flags() & Qt::ItemIsSelectable))
        refuse("The rows of " + widgetName(view) + " cannot be selected.");
    // The selection model does not know the view's selection mode: a plain Select would add a
    // second row even in a view meant for one, so the mode has to be enforced here.
    if (add && mode == QAbstractItemView::SingleSelection)
        refuse(widgetName(view) + " takes one selection at a time; select " + lease.ref + " alone.");
    view->scrollTo(index);
    QItemSelectionModel::SelectionFlags how = add ? QItemSelectionModel::Select : QItemSelectionModel::ClearAndSelect;
    // The index is a single cell in column 0; with the Rows flag the selection spreads over the
    // whole row, as the view's own row selection does.
    if (view->selectionBehavior() == QAbstractItemView::SelectRows || qobject_cast<QTreeView*>(view))
        how |= QItemSelectionModel::Rows;
    // As a click does: the current row moves and the selection follows it.
    view->selectionModel()->setCurrentIndex(index, how);
}

// Which column a cell edit names: "column" by title or number, else the one
// editable column.
int editColumn(QAbstractItemView* view, const QModelIndex& index, const QJsonValue& column)
{
    // A column named by the caller is returned without asking whether it is editable, which
    // editCell tests itself. With none named, exactly one editable shown column settles it; none
    // or several are refused with the titles to choose from.
    const int named = columnNamed(view, column);
    if (named >= 0)
        return named;
    QList<int> editable;
    for (int c : shownColumns(view))
        if (index.siblingAtColumn(c).flags() & Qt::ItemIsEditable)
            editable << c;
    if (editable.size() == 1)
        return editable.first();
    refuse("Name the cell's \"column\" (" + columnTitles(view).join(", ") + ").");
}

QWidget* openEditor(QAbstractItemView* view, const QModelIndex& cell)
{
    // edit() does not hand back the editor, so it is recognised as the visible child of the
    // viewport that was not there before. The list is taken ahead of setCurrentIndex because a
    // view that edits on a change of current cell opens the editor right there. Null means that no
    // new one appeared.
    const QList<QWidget*> before = view->viewport()->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    view->scrollTo(cell);
    view->setCurrentIndex(cell);
    // Qt's own edit path: the delegate makes the editor and fills it.
    view->edit(cell);
    QWidget* editor = nullptr;
    for (QWidget* w : view->viewport()->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        if (!before.contains(w) && w->isVisible())
            editor = w;
    return editor;
}

// The one field inside an editor of several parts (a property grid's value
// beside its reset button, as Qt Designer's), or null.
QWidget* onlyFieldOf(QWidget* editor)
{
    QWidget* found = nullptr;
    for (QWidget* w : editor->findChildren<QWidget*>()) {
        if (fieldKind(w) == FieldKind::None)
            continue;
        // Two fields leave it open which one holds the value, so the answer is the same null as
        // for none, and typeIntoEditor goes on to its next way.
        if (found)
            return nullptr;
        found = w;
    }
    return found;
}

// Puts the value into the editor as typed, then commits with Return, which
// the delegate takes as the user's Enter.
void typeIntoEditor(QWidget* editor, const QJsonValue& value)
{
    const QString typed = value.isBool()     ? QString(value.toBool() ? "true" : "false")
                          : value.isDouble() ? QString::number(value.toDouble())
                                             : value.toString();
    // Spin boxes and combo boxes are tried before the search for inner parts, since they can
    // contain a line edit themselves and typing into that alone would skip interpretText or the
    // choice of an item. Selecting all first makes the insertion replace the old text instead of
    // adding to it.
    if (auto* spin = qobject_cast<QAbstractSpinBox*>(editor)) {
        auto* line = spin->findChild<QLineEdit*>();
        line->selectAll();
        line->insert(typed);
        spin->interpretText();
    } else if (auto* combo = qobject_cast<QComboBox*>(editor)) {
        const int i = combo->findText(typed);
        // A fixed list takes only its own items, compared exactly, and the refusal comes before
        // the combo is touched. An editable one accepts other text as typed.
        if (i < 0 && !combo->isEditable())
            refuse("The cell offers " + [combo] {
                QStringList items;
                for (int k = 0; k < combo->count(); ++k)
                    items << combo->itemText(k);
                return items.join(", ");
            }() + ": supply one of them.");
        if (i >= 0)
            combo->setCurrentIndex(i);
        else
            combo->setCurrentText(typed);
    } else if (auto* line = qobject_cast<QLineEdit*>(editor)) {
        line->selectAll();
        line->insert(typed);
    } else if (auto* box = qobject_cast<QCheckBox*>(editor)) {
        if (typed != QLatin1String("true") && typed != QLatin1String("false"))
            refuse("The cell is a check box: supply true or false.");
        // Clicked as a user clicks it: the editor's own signal carries the change.
        if (box->isChecked() != (typed == QLatin1String("true")))
            box->click();
    } else if (QWidget* part = onlyFieldOf(editor)) {
        // The part lies strictly inside the editor, so the recursion works on a smaller widget
        // each time and comes to an end.
        typeIntoEditor(part, value);
    } else if (auto* inner = editor->findChild<QLineEdit*>()) {
        inner->selectAll();
        inner->insert(typed);
    } else {
        refuse("The cell's editor is a " + className(editor) + ", which Drapix cannot type into.");
    }
}

// What the user's Enter makes the delegate do (Qt queues it from the key):
// the editor's data committed to the model, then the editor closed.
void commitLikeEnter(QAbstractItemView* view, const QModelIndex& cell, QWidget* editor)
{
    QAbstractItemDelegate* delegate = view->itemDelegateForIndex(cell);
    // The data goes first, while the editor still exists to be read; closing it disposes of it.
    // Emitting the signals directly, not sending a key, has the commit done on return, so editCell
    // can read the cell at once.
    emit delegate->commitData(editor);
    emit delegate->closeEditor(editor, QAbstractItemDelegate::SubmitModelCache);
}

// Numbers are compared by value, so "2.50" matches 2.5 and the text "007" matches "7". The
// tolerance grows with the number: near 1 it is about 0.000001, at 1000000 about 0.001. When the
// two sides are not both numbers, the texts must be equal.
bool sameShown(const QString& shown, const QJsonValue& value)
{
    bool a = false, b = false;
    const double n = shown.toDouble(&a);
    const double wanted = value.isDouble() ? value.toDouble() : value.toString().toDouble(&b);
    if (a && (value.isDouble() || b))
        return qAbs(n - wanted) < 1e-9 * std::max(1.0, qAbs(wanted)) + 1e-6;
    return shown == value.toString();
}

// The click is deferred, so the row is kept as a ref and the view as a QPointer, and both are
// looked up again when the turn comes. By then there is no request left to answer: a refusal is
// caught and recorded through cancelDeferred, not thrown on.
void activateLater(QAbstractItemView* view, const QModelIndex& index, const QString& ref)
{
    view->scrollTo(index);
    const QString what = "act activate " + ref;
    QPointer<QAbstractItemView> guard(view);
    deferGuarded(view->viewport(), what, [guard, ref, what] {
        QModelIndex row;
        try {
            const Lease& lease = resolveRef(ref);
            row = leasedRow(lease);
        } catch (const Refusal& r) {
            cancelDeferred(what + ": " + QString::fromUtf8(r.what()));
            return;
        }
        if (!guard || !row.isValid()) {
            cancelDeferred(what + ": the row is gone");
            return;
        }
        // A double click where the row is drawn, as the user's: the view
        // selects it, then emits doubleClicked and activated.
        QWidget* port = guard->viewport();
        // Taken when the click is sent, not when it is queued, as the view may have scrolled or
        // changed its layout in between.
        const QPointF local = guard->visualRect(row).center();
        const QPointF global = port->mapToGlobal(local);
        const QPointingDevice* device = QPointingDevice::primaryPointingDevice();
        const QEvent::Type steps[] = {QEvent::MouseButtonPress, QEvent::MouseButtonRelease,
                                      QEvent::MouseButtonDblClick, QEvent::MouseButtonRelease};
        for (QEvent::Type type : steps) {
            if (!port)
                return;
            // buttons() tells what is held after the event, so a release carries none while still
            // naming the left button as its cause.
            const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
            QMouseEvent event(type, local, global, Qt::LeftButton, held, Qt::NoModifier, device);
            QCoreApplication::sendEvent(port, &event);
        }
    });
}

// "edit": types `value` into the cell's own editor, as the user would, and
// commits it as Enter does; the answer says what the cell shows then.
void editCell(QAbstractItemView* view, const QModelIndex& index, const Lease& lease, const QJsonValue& value,
              const QJsonValue& columnAsked, QJsonObject& answer)
{
    if (!value.isString() && !value.isDouble() && !value.isBool())
        refuse("Supply the cell's new \"value\" as text, a number, or true or false.");
    const int column = editColumn(view, index, columnAsked);
    const QModelIndex cell = index.siblingAtColumn(column);
    const QString title = columnTitles(view).value(column);
    // Qt's edit(index) opens an editor whatever the view's triggers are, so a view that lets its
    // user start no edit has to be turned away here.
    if (!(cell.flags() & Qt::ItemIsEditable) || view->editTriggers() == QAbstractItemView::NoEditTriggers)
        refuse("The cell " + title + " of row '" + lease.label + "' is read-only; nothing was changed.");
    QWidget* editor = openEditor(view, cell);
    if (!editor)
        refuse("The " + QString(viewRole(view)) + " opened no editor for the cell " + title + " of row '"
               + lease.label + "'; nothing was changed.");
    try {
        // A refusal from the typing would leave the editor open on the user's screen; it is closed
        // with the model untouched, then the same refusal is passed on.
        typeIntoEditor(editor, value);
    } catch (const Refusal&) {
        // Nothing typed: the editor goes as the user's Escape sends it.
        emit view->itemDelegateForIndex(cell)->closeEditor(editor, QAbstractItemDelegate::RevertModelCache);
        throw;
    }
    // A check box's cell shows no text (the grid draws the box): its state is what it shows.
    auto* box = qobject_cast<QCheckBox*>(editor);
    if (!box)
        box = qobject_cast<QCheckBox*>(onlyFieldOf(editor));
    // Read before the commit, because closing the editor disposes of the box. After that `box`
    // serves only as a yes or no and is not looked into again.
    const bool checked = box && box->isChecked();
    commitLikeEnter(view, cell, editor);
    const QString shown = text(cell);
    answer["column"] = title;
    answer["value"] = box ? QJsonValue(checked) : QJsonValue(shown);
    // A value that did not arrive makes the answer uncertain and not a refusal, since the commit
    // has already happened and the model may have adjusted it. For a box both true and the text
    // "true" count as checked.
    if (box ? checked != (value.isBool() ? value.toBool() : value.toString() == QLatin1String("true"))
            : !sameShown(shown, value))
        answer["uncertain"] = box ? QString("The check box shows %1 afterwards; the host did not take the value.")
                                        .arg(checked ? "true" : "false")
                                  : "The cell shows " + shown + " afterwards; the host did not take the value.";
}

}  // namespace

// Returns false for a verb it does not know, with `answer` left alone. The row is checked before
// the verb is looked at, so a ref that is no usable row is refused whatever was asked.
bool actOnRow(const QString& verb, const Lease& lease, const QJsonObject& request, QJsonObject& answer)
{
    auto* view = qobject_cast<QAbstractItemView*>(lease.object);
    if (!view)
        refuse(lease.ref + " is the " + lease.what + ", not a row of a list, tree or table.");
    const QModelIndex index = leasedRow(lease);
    checkRowUsable(lease, view, index);
    if (verb == QLatin1String("select") || verb == QLatin1String("add_to_selection")) {
        selectRow(view, index, verb == QLatin1String("add_to_selection"), lease);
        // Looked up again because the host may have rebuilt or sorted its model in answer to the
        // selection, which would leave the earlier index stale.
        const QModelIndex now = leasedRow(lease);
        if (!now.isValid() || !view->selectionModel()->isSelected(now))
            answer["uncertain"] = "The row is not selected afterwards; the host may have refused it.";
    } else if (verb == QLatin1String("expand") || verb == QLatin1String("collapse")) {
        auto* tree = qobject_cast<QTreeView*>(view);
        if (!tree || !view->model()->hasChildren(index))
            refuse(lease.ref + " (the " + lease.what + ") has no rows under it to " + verb + ".");
        tree->setExpanded(index, verb == QLatin1String("expand"));
        if (tree->isExpanded(index) != (verb == QLatin1String("expand")))
            answer["uncertain"] = "The row did not " + verb + "; the host may have refused it.";
    } else if (verb == QLatin1String("scroll_to")) {
        view->scrollTo(index);
    } else if (verb == QLatin1String("check") || verb == QLatin1String("uncheck")) {
        if (!hasCheckBox(index))
            refuse(lease.ref + " (the " + lease.what + ") has no check box.");
        const Qt::CheckState wanted = verb == QLatin1String("check") ? Qt::Checked : Qt::Unchecked;
        // The state is set through the model, without a click. What setData returns is not used;
        // the state read back afterwards decides whether the change took.
        view->model()->setData(index, wanted, Qt::CheckStateRole);
        if (leasedRow(lease).data(Qt::CheckStateRole).toInt() != wanted)
            answer["uncertain"] = "The check box did not change; the host may have refused it.";
    } else if (verb == QLatin1String("activate")) {
        activateLater(view, index, lease.ref);
        // The double click has not happened yet, so the "states" added below are those from before
        // the activation.
        answer["queued"] = true;
    } else if (verb == QLatin1String("edit")) {
        editCell(view, index, lease, request.value("value"), request.value("column"), answer);
    } else {
        return false;
    }
    const QModelIndex now = leasedRow(lease);
    // The verb may have removed the row, and then the answer carries no "states" at all.
    if (now.isValid())
        answer["states"] = statesOf(view, now);
    return true;
}

}  // namespace ui_qt

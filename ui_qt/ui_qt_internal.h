// Shared between the files of libdrapix_ui_qt; nothing here is exported.
// Everything runs on the host's main thread (the request frame refuses any
// other caller), so nothing here locks.
#pragma once

#include "drapix_host.h"
#include "visibility.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringView>
#include <functional>
#include <stdexcept>

class QAbstractButton;
class QAction;
class QEvent;
class QJsonArray;
class QJsonValue;
class QImage;
class QLabel;
class QLayout;
class QMenu;
class QOpenGLWidget;
class QPoint;
class QWidget;

namespace ui_qt {

// Every refusal of an operation; caught by the frame and answered as
// {"error": what()}. The message is UTF-8.
class Refusal : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void refuse(const QString& message);

// --- Frame (frame.cpp) ---------------------------------------------------

// One row of the dispatch table: `window` is currentWindow() (for the element
// model's operations currentHostWindow()), already checked against the
// request's "window_id" and "modal_only".
using Operation = QJsonObject (*)(const QJsonObject& request, QWidget* window);

// The active modal dialog, else a popup that is not a tool tip, else the main
// window; the chat panel is never chosen. Refuses when none is open.
QWidget* currentWindow();
// The one visible DrapixMainWindow, or a refusal.
QWidget* mainWindow();
// currentWindow(), or in a host that has no Drapix main window (another Qt
// application used as a test host) its active window, else its one shown
// main window, else its first shown window; refuses when it shows none.
QWidget* currentHostWindow();
// True for the chat dock, any web view, and everything inside them.
bool inWebContent(const QWidget* widget);
QString className(const QObject* object);
// Text without mnemonic ampersands, trimmed.
QString plain(QString text);
// Visible relative to `root` and not fully covered or clipped (common/).
using sarnet_visibility::showing;
class FieldLabels;
// The descendants of `window` that are showing, outside the chat panel and
// web views, in findChildren order; one walk for all of them
// (visibility.cpp). Given `labels`, the same walk fills them for `window`:
// a large window is then read once, not once for each.
QList<QWidget*> shownWidgets(QWidget* window, FieldLabels* labels = nullptr);
// A widget of that walk, with what `mark` said of it, asked while the walk
// had it at hand, and whether it lies in the window itself (not in a window
// of its own inside it). Its descendants are the widgets of the walk from
// `index` + 1 to before `end`.
struct ShownWidget {
    QWidget* widget;
    int mark;
    bool inWindow;
    int index;
    int end;
};
QList<ShownWidget> shownWidgets(QWidget* window, FieldLabels* labels, int (*mark)(const QWidget*));

// --- JSON text (json_text.cpp) --------------------------------------------

// JSON appended as text, in the bytes QJsonDocument's compact form writes.
void appendJsonString(QByteArray& out, QStringView text);
void appendJsonNumber(QByteArray& out, double value);
void appendJson(QByteArray& out, const QJsonValue& value);
// A part of an answer that its operation wrote as JSON text (a large
// window's elements): the value to put in its place; the frame writes the
// text there when it writes the answer (spliceRawJson). Texts of an answer
// that was never written are dropped when the next one begins.
QJsonValue rawJson(QByteArray text);
QByteArray spliceRawJson(QByteArray answer);
void dropRawJson();

// --- Deferred work (deferred.cpp) ------------------------------------------

// Runs `work` on a later turn of the main event loop, inside a
// PreserveChatFocus scope; dropped when `context` dies first, which is then
// recorded as a cancellation of `what` (unless `what` is empty: the caller
// reports drops itself).
void deferGuarded(QObject* context, const QString& what, std::function<void()> work);
// Records that deferred work found the host changed and did nothing: in the
// host's log (category "sarnet.ui_qt") and for the agent, who gets it with
// the next result. `what` begins with the operation's name.
void cancelDeferred(const QString& what);
// The cancellations no result has carried yet, marked as carried now.
QJsonArray takeCancellations();
// "deferred_status": how much deferred work waits, and the last cancellations.
QJsonObject deferredStatus(const QJsonObject& request, QWidget* window);

// --- Labelled fields (fields.cpp) -----------------------------------------

enum class FieldKind {
    None,
    CheckBox,
    SpinBox,
    DoubleSpinBox,
    LineEdit,
    ComboBox,
    KeySequence
};
FieldKind fieldKind(const QWidget* widget);

// The label a user reads for each field of one window: a check box's own
// text, a QLabel whose buddy it is, its QFormLayout label, or the QLabel to
// its left in a QGridLayout (or, for the one field of a small editor of
// several parts, the editor's; for a view's open cell editor, its row's;
// else a line edit's placeholder text); without mnemonic or trailing colon.
// Built in one pass over the window.
class FieldLabels
{
public:
    explicit FieldLabels(const QWidget* window);
    // Empty until a walk of a window reads each of its widgets into it: the
    // window first, then its descendants in findChildren order.
    FieldLabels() = default;
    void read(const QWidget* window, const QWidget* widget);
    // Empty when the widget is not a field or has no label.
    QString of(const QWidget* field) const;
    // The label beside or above any widget (a slider, a view), or empty.
    QString near(const QWidget* widget) const;

private:
    void visit(const QLayout* layout);
    QHash<const QWidget*, QString> buddies;
    QHash<const QWidget*, QString> beside;
};

// For messages: "'Preferences'", or the class name of an untitled window.
QString windowName(const QWidget* window);
// For messages: "QCheckBox 'Auto Save' in 'Preferences'".
QString widgetName(const QWidget* widget);
QJsonObject setField(const QJsonObject& request, QWidget* window);

// One field set as a user sets it (see "set_field"), after the checks that
// refuse before anything changes: the field must be enabled and writable,
// the value one it takes. Never refuses once the field was written.
struct FieldWrite {
    FieldKind kind = FieldKind::None;
    QJsonValue value;      // read back
    bool same = false;     // the value read back is the one written
    bool removed = false;  // the host destroyed the field while it was set
};
FieldWrite writeFieldAsUser(QWidget* field, const QString& label, const QJsonValue& value);

// --- Inspection (inspect.cpp) --------------------------------------------

QJsonObject describe(QWidget* window);
// The first non-empty of text, default action's text, tool tip, accessible name.
QString buttonTitle(const QAbstractButton* button);
QJsonObject inspect(const QJsonObject& request, QWidget* window);

// --- Capture (capture.cpp) -----------------------------------------------

// Writes a PNG of the window, canvases included; {"screenshot", "canvases"}.
// A positive `maxSize` scales the image down so that its longer side is at
// most that many pixels, and adds the scale applied as "screenshot_scale".
QJsonObject grab(QWidget* window, const QString& path, int maxSize = 0);
// The request's "max_size": 0 when absent or null, else a positive whole
// number, or a refusal.
int screenshotLimit(const QJsonObject& request);
// The canvas's framebuffer at its device-pixel size, top row first and
// opaque; a null image when it has no context.
QImage readBack(QOpenGLWidget* canvas);

// --- PNG encoding (png_writer.cpp) ------------------------------------------

// An opaque 8-bit RGB PNG of the image (any alpha dropped); empty on failure.
QByteArray encodePng(const QImage& image);
// encodePng into the file at `path`; false when it cannot be written.
bool writePng(const QImage& image, const QString& path);

// --- Property Editor (property_editor.cpp) -------------------------------

struct Row {
    QLabel* label = nullptr;
    QWidget* container = nullptr;
    QString section;
};

// One value field of a row (a spin box, slider, line edit or combo box) and
// the name a caller picks it by: its tool tip, accessible name or unit,
// lower-cased, else (when those are missing or shared) its place in the row,
// "1", "2", ...
struct Field {
    QWidget* widget = nullptr;
    QString name;
};

// The Property Editor's contents on screen, or null (common/).
using drapix_host::propertyEditor;
QList<Row> propertyRows(QWidget* editor);
QJsonValue rowValue(const Row& row, QWidget* editor);
QList<Field> rowFields(const Row& row, QWidget* editor);
QJsonValue fieldValue(const QWidget* field);
// A QSpinBox or QDoubleSpinBox that is enabled and not read-only: what
// "set_property" can write.
bool writableNumber(const QWidget* field);
// The row as "property_editor" lists it: label, value, section, and its
// kind, range and fields.
QJsonObject describeRow(const Row& row, QWidget* editor);
QString selectionToken(QWidget* editor);
QJsonObject readPropertyEditor(const QJsonObject& request);

// How a write's refusals read: Exact gives the fixed sentences callers of
// "set_property" and "set_inspected_number" match; Explained ("set_number")
// says what the editor shows instead (the rows there are, the row meant, the
// fields of a row, whole numbers). The checks and their order are the same.
enum class Wording {
    Exact,
    Explained
};
// Once the value is committed the answer is a success, its "value" read
// back; what could not be confirmed is said under "unconfirmed".
QJsonObject setProperty(const QJsonObject& request, Wording wording = Wording::Exact);
QJsonObject setInspectedNumber(const QJsonObject& request, Wording wording = Wording::Exact);

// --- Actions (actions.cpp) -----------------------------------------------

// The one QAction with this object name in the whole application, or a refusal.
QAction* action(const QString& name);
QJsonObject actionState(QAction* action);
// Makes `item` the open menu's active action and sends the menu Return, so
// the menu chooses it itself; true when the item's action ran.
bool chooseMenuItem(QMenu* menu, QAction* item);
QList<QAction*> namedActions(QWidget* window);
bool selectedCutLine(const QString& lineName, double lengthMm);
QJsonObject trigger(const QJsonObject& request, QWidget* window);
QJsonObject catalog(const QJsonObject& request, QWidget* window);
QJsonObject triggerNamed(const QJsonObject& request, QWidget* window);

// --- Pointer and key input (input.cpp) ------------------------------------

// The screen point of [fx, fy], fractions of the window's frame, or a refusal.
QPoint globalPoint(QWidget* window, const QJsonValue& point);
// The garment canvas under the point of the main window, described; stored
// in `out` when given.
QJsonObject canvasAt(QWidget* window, const QJsonValue& point, QWidget** out);
QJsonObject canvasAtOperation(const QJsonObject& request, QWidget* window);
QJsonObject mouse(const QJsonObject& request, QWidget* window);
QJsonObject key(const QJsonObject& request, QWidget* window);
// A key of "key"'s table by its name: its code and text; false when unknown.
bool namedKey(const QString& name, int* key, QString* text);

// --- Press and custom views (press.cpp) -----------------------------------

QJsonObject press(const QJsonObject& request, QWidget* window);
QJsonObject removeCustomView(const QJsonObject& request, QWidget* window);

// --- Recording layout (recording.cpp) -------------------------------------

QJsonObject recordingLayout(const QJsonObject& request, QWidget* window);
QJsonObject recordingWindow(const QJsonObject& request, QWidget* window);

}  // namespace ui_qt

namespace recording {
// Switches the recording layout of the main window on or off for an owner;
// failures are std::runtime_error.
QJsonObject change(QWidget* mainWindow, const QJsonObject& request);
}  // namespace recording

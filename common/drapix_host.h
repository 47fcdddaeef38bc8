// The names Drapix gives its objects, and the rules about them that more than
// one library relies on: written once here, for ui_qt and the probes.
#pragma once

class QString;
class QWidget;

namespace drapix_host {

// The main window's class.
inline constexpr const char* mainWindowClass = "DrapixMainWindow";

// The garment canvases: OpenGL widgets named for their view.
inline constexpr const char* canvasClass = "QOpenGLWidget";
inline constexpr const char* canvas2d = "widget2d";
inline constexpr const char* canvas3d = "widget3d";

// Docks, by object name; the 2D one is also the text of its tab.
inline constexpr const char* patternWindow = "2D Pattern Window";
inline constexpr const char* window3d = "3D Window";
inline constexpr const char* statusBarDock = "MVStatusBar";
inline constexpr const char* propertyEditorDock = "Property Editor";

// The Property Editor: its contents widget, its row labels' two names, and
// the checkable action that shows it.
inline constexpr const char* propertyEditorContents = "PropertyEditorContents";
inline constexpr const char* propertyLabel = "PropertyLabel";
inline constexpr const char* propertyLabelAlternative = "label";
inline constexpr const char* showPropertyEditor = "Action Show Property Editor";

// True for "widget2d" and "widget3d".
bool isCanvasName(const QString& name);
// One of the two garment canvases: a QOpenGLWidget (exactly that class)
// with one of their names.
bool isCanvas(const QWidget* widget);

// True for a label name that makes a Property Editor row.
bool isRowLabelName(const QString& name);
// The Property Editor's contents on screen (the last in the application's
// list when several are), or null.
QWidget* propertyEditor();
// Visible the way the Property Editor's rows are read: a widget inside the
// contents of a shown editor counts when it is visible within them, even
// scrolled out of the editor's view (the agent still reads and writes that
// row); any other widget counts when it is on screen.
bool visibleAsRow(const QWidget* widget);

}  // namespace drapix_host

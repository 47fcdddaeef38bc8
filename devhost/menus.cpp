/*
 * Turns two constant tables into the window's menus and actions. The menus are made first and kept
 * by name, because submenus and then actions look up their menu that way. Command rows call a
 * member function of the window, while toggle rows just hold a checked state, some of them
 * exclusively within a named group. Changes to an action are passed on as the window's
 * stateChanged.
 */
#include "menus.h"

#include "main_window.h"

#include <QAction>
#include <QActionGroup>
#include <QMenu>
#include <QMenuBar>
#include <vector>

namespace {

// The name serves both as object name and as the key that parent and ActionRow::menu refer to.
struct MenuRow {
    const char* name;
    const char* title;
    const char* parent;  // a submenu's menu, or nullptr for the menu bar
};

// Decides where the action comes from: Command and Toggle rows create one, the latter checkable,
// while PropertyEditorToggle takes the one passed to buildMenus().
enum class Kind {
    Command,
    Toggle,
    PropertyEditorToggle
};

// The defaults let a plain command row end after its function, and a row without one end after its
// text; such an action does nothing when triggered.
struct ActionRow {
    const char* menu;
    const char* name;
    const char* text;
    void (DrapixMainWindow::*run)() = nullptr;
    Kind kind = Kind::Command;
    // Rows with the same group name share one QActionGroup, so checking one unchecks the others.
    const char* group = nullptr;  // exclusive tool group
    bool checked = false;
    const char* shortcut = nullptr;
};

// Row order is the order on the menu bar, and a parent must stand before its submenu.
const std::vector<MenuRow> kMenus = {
    {"menuFile", "File", nullptr},
    {"menuEdit", "Edit", nullptr},
    {"menu2D", "2D", nullptr},
    {"menu3D", "3D", nullptr},
    {"menuSimulation", "Simulation", nullptr},
    {"menuView", "View", nullptr},
    {"menuScript", "Script", nullptr},
    {"menuHelp", "Help", nullptr},
    {"menuPlugins", "Plugins", nullptr},
    {"menuPlug_In", "Plug-In", "menuPlugins"},
};

using W = DrapixMainWindow;
// Row order is the order within each menu. In the texts, a single & marks the mnemonic and &&
// shows one ampersand, so "Save && Close" reads "Save & Close".
const std::vector<ActionRow> kActions = {
    {"menuFile", "actionNew", "New", &W::newProject, Kind::Command, nullptr, false, "Ctrl+N"},
    {"menuFile", "actionAdd_File", "Add File…", &W::addFile},
    {"menuFile", "actionSave_As", "Save As…", &W::saveAs},
    {"menuFile", "actionExport", "Export…", &W::exportFile},
    {"menuFile", "actionRecent_1", "/home/designer/projects/jacket.proj"},
    {"menuFile", "actionRecent_2", "~/projects/skirt.proj"},
    {"menuEdit", "actionUndo", "&Undo", &W::undo, Kind::Command, nullptr, false, "Ctrl+Z"},
    {"menuEdit", "actionSave_And_Close", "Save && Close", &W::saveAndClose},
    {"menuEdit", "actionPreferences", "Preferences…", &W::preferences},
    {"menuEdit", "actionFabric_Colour", "Fabric Colour…", &W::fabricColour},
    {"menu2D", "action_TransformShape", "Transform Pattern", nullptr, Kind::Toggle, "tools2d", true},
    {"menu2D", "actionEdit_Pattern", "Edit Pattern", nullptr, Kind::Toggle, "tools2d"},
    {"menu2D", "actionShow_All_Patterns_in_Window", "Zoom to Fit All", &W::zoomFitAll},
    {"menu2D", "actionShow_Selected_Patterns_in_Window", "Zoom to Selected", &W::zoomSelected},
    {"menu2D", "actionZoom_In_2D", "Zoom In", &W::zoomIn2d},
    {"menu3D", "actionMove_Pattern", "Move Pattern", nullptr, Kind::Toggle, "tools3d", true},
    {"menu3D", "actionEdit_Sewing_3D", "Edit Sewing", nullptr, Kind::Toggle, "tools3d"},
    {"menu3D", "action_ShowClothSeamLine", "Show Seam Lines", nullptr, Kind::Toggle},
    {"menu3D", "actionShow_Seam_Spring", "Show Seam Springs", nullptr, Kind::Toggle},
    {"menuSimulation", "actionSimulate", "Simulate", &W::simulate},
    {"menuSimulation", "actionCheck_Memory", "Check Memory", &W::checkMemory},
    {"menuView", "Action Show Property Editor", "Property Editor", nullptr, Kind::PropertyEditorToggle},
    {"menuView", "action_Custom_View", "Custom View", &W::customView},
    {"menuView", "actionShow_Scene", "Scene", &W::showSceneDock},
    {"menuView", "actionShow_Fabric_Library", "Fabric Library", &W::showFabricLibraryDock},
    {"menuView", "actionShow_Measurements", "Measurements", &W::showMeasurementsDock},
    {"menuScript", "action_Python_Script_Drapix", "Python Script", &W::pythonScript},
    {"menuHelp", "actionAbout", "About Drapix", &W::about},
    {"menuPlug_In", "actionPlugInManager", "Plug-In Manager", &W::plugInManager},
};

}  // namespace

// Expects a valid propertyEditorToggle. Each menu named in kActions must also be in kMenus, as the
// lookup result is used without a test.
void buildMenus(DrapixMainWindow* window, QAction* propertyEditorToggle)
{
    QMap<QString, QMenu*> menus;
    for (const MenuRow& row : kMenus) {
        // A parent not yet inserted gives null here, which would put the submenu on the menu bar.
        QMenu* parent = row.parent ? menus.value(row.parent) : nullptr;
        // Adding a menu to a menu or menu bar does not transfer ownership, so the parent is given
        // at construction.
        auto* menu = parent ? new QMenu(row.title, parent) : new QMenu(row.title, window->menuBar());
        menu->setObjectName(row.name);
        if (parent)
            parent->addMenu(menu);
        else
            window->menuBar()->addMenu(menu);
        menus.insert(row.name, menu);
    }
    QMap<QString, QActionGroup*> groups;
    for (const ActionRow& row : kActions) {
        QAction* action = row.kind == Kind::PropertyEditorToggle ? propertyEditorToggle
                                                                 : new QAction(window);
        // Name and text are also set on the action passed in, replacing what it had.
        action->setObjectName(row.name);
        action->setText(QString::fromUtf8(row.text));
        if (row.shortcut)
            action->setShortcut(QKeySequence(QString::fromLatin1(row.shortcut)));
        if (row.kind == Kind::Toggle) {
            // Comes before setChecked, as a checked state means something only on a checkable
            // action.
            action->setCheckable(true);
            if (row.group) {
                // A reference into the map: a new name starts as null, and the assignment below
                // stores the group for later rows.
                QActionGroup*& group = groups[row.group];
                if (!group)
                    group = new QActionGroup(window);
                group->addAction(action);
            }
            action->setChecked(row.checked);
        }
        if (row.run)
            QObject::connect(action, &QAction::triggered, window, row.run);
        // Connected after the set-up above, so the initial text and checked state raise no
        // stateChanged through these links. Later, one toggle can raise it twice, since Qt emits
        // both changed and toggled for it.
        QObject::connect(action, &QAction::changed, window, &DrapixMainWindow::stateChanged);
        QObject::connect(action, &QAction::toggled, window, &DrapixMainWindow::stateChanged);
        menus.value(row.menu)->addAction(action);
    }
}

// The menu bar of the stand-in host, built from one table.
#pragma once

class DrapixMainWindow;
class QAction;

// Builds every menu and action; actions are children of the window.
void buildMenus(DrapixMainWindow* window, QAction* propertyEditorToggle);

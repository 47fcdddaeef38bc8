// "The one action named X": how every library finds a host action by name.
#pragma once

class QAction;
class QString;
class QWidget;

namespace sarnet_action {

// The one QAction with exactly this object name among the descendants of
// `within`, or of every top-level widget when `within` is null; null when
// there is none or more than one. An action reached twice (a menu is a
// top-level widget and also a descendant of its main window) counts once.
QAction* unique(const QString& name, QWidget* within = nullptr);

}  // namespace sarnet_action

// Whether the user can see a widget: the one rule ui_qt and the probes judge
// "visible" by.
#pragma once

class QWidget;

namespace sarnet_visibility {

// Visible relative to `root` and not fully covered or clipped: Qt's visible
// region, which leaves out what a parent clips (a dock behind another tab, a
// scrolled-away part) and what an opaque sibling covers.
bool showing(const QWidget* widget, const QWidget* root);

// On screen: visible (its window shown too) and not fully covered or clipped.
bool onScreen(const QWidget* widget);

}  // namespace sarnet_visibility

// Spin boxes of the host's Property Editor, as ui_qt and the pressure probe
// both handle them.
#pragma once

class QAbstractSpinBox;

namespace sarnet_spin_box {

// The line edit Qt puts inside every spin box; it is part of the box, not a
// field of its own.
inline constexpr const char* lineEditName = "qt_spinbox_lineedit";

// Writes `value` as a user would: sets it (as a whole number for a QSpinBox),
// then finishes editing at once, a direct emission of editingFinished, so
// the host has applied it on return. A field the host deletes on the change
// is never committed; the caller guards the field to see what is left.
void commit(QAbstractSpinBox* field, double value);

}  // namespace sarnet_spin_box

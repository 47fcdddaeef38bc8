/*
 * Sets a spin box's value and then signals the end of editing; other kinds of field are left
 * untouched.
 */
#include "spin_box.h"

#include <QDoubleSpinBox>
#include <QPointer>
#include <QSpinBox>

namespace sarnet_spin_box {

void commit(QAbstractSpinBox* field, double value)
{
    QPointer<QAbstractSpinBox> alive(field);
    // The cast drops fractions: 2.9 becomes 2.
    if (auto* whole = qobject_cast<QSpinBox*>(field))
        whole->setValue(int(value));
    else if (auto* fractional = qobject_cast<QDoubleSpinBox*>(field))
        fractional->setValue(value);
    else
        return;
    if (alive)
        emit alive->editingFinished();
}

}  // namespace sarnet_spin_box

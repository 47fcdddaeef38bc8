// What an action changed (effects.cpp), and the actions on elements that
// answer with it (act.cpp).
#pragma once

#include "elements.h"

#include <memory>

namespace ui_qt {

// Describes every host window now, before an action changes anything; the
// effect's id, for "effect".
qint64 beginEffect();

// One deferred step of an action: the effect waits until every step made
// for it has begun (or was dropped unrun). Held by the step's work.
class EffectStep
{
public:
    // A step of the action being run now (inside an `ActiveEffect`), else null.
    static std::shared_ptr<EffectStep> forActiveAction();
    // Called as the step starts: a step that opens a dialog with exec()
    // returns only once it closes, and the effect is asked meanwhile.
    void begin();
    ~EffectStep();
    EffectStep(const EffectStep&) = delete;
    EffectStep& operator=(const EffectStep&) = delete;

private:
    explicit EffectStep(qint64 effect) : effect(effect) {}
    qint64 effect;
    bool begun = false;
};

// While it lives, every deferred step queued (deferGuarded) belongs to that
// effect, which then waits for it.
class ActiveEffect
{
public:
    explicit ActiveEffect(qint64 effect);
    ~ActiveEffect();
    ActiveEffect(const ActiveEffect&) = delete;
    ActiveEffect& operator=(const ActiveEffect&) = delete;

private:
    qint64 outer;
};

// "effect": {"effect_id", "settled": false} while steps wait; then what
// changed since the action began.
QJsonObject effect(const QJsonObject& request, QWidget* window);
// "act": press, context_menu, set or type on an element by reference or label.
QJsonObject act(const QJsonObject& request, QWidget* window);

}  // namespace ui_qt

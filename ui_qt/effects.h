// What an action changed (effects.cpp), and the actions on elements that
// answer with it (act.cpp).
#pragma once

#include "elements.h"

#include <memory>

namespace ui_qt {

// Describes every host window now, before an action changes anything; the
// effect's id, for "effect".
qint64 beginEffect();

// One deferred step of an action: the effect waits until what every step
// made for it set off has happened, or a nested loop one started (exec())
// is running. Held by the step's work.
class EffectStep : public std::enable_shared_from_this<EffectStep>
{
public:
    // A step of the action being run now (inside an `ActiveEffect`), else null.
    static std::shared_ptr<EffectStep> forActiveAction();
    // Called as the step starts: while its work runs, the effect is asked
    // only from a loop the work opened (a dialog or menu with exec()).
    void begin();
    // Called as the work returns: what it set off may still be queued (a
    // key to a menu whose exec() returns, a host that reacts a turn
    // later), so the step ends once the queued work ahead of it ran.
    void finish();
    ~EffectStep();
    EffectStep(const EffectStep&) = delete;
    EffectStep& operator=(const EffectStep&) = delete;

    // Moves only forward; a step that ended stays ended.
    enum class State {
        Queued,
        Running,
        Finishing,
        Done
    };
    void enter(State next);

private:
    explicit EffectStep(qint64 effect) : effect(effect) {}
    qint64 effect;
    State state = State::Queued;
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

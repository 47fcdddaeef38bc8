// What an action changed: the host's windows are described before it, and
// once its deferred steps have had their turn "effect" compares them with
// what the windows show then: elements whose value, label or state changed,
// elements that appeared or went, windows that opened (with their elements)
// or closed, and the Property Editor's selection token when it changed.
#include "effects.h"

#include "sarnet_window.h"

#include <QCoreApplication>
#include <QEvent>
#include <QJsonDocument>
#include <deque>
#include <memory>

namespace ui_qt {
namespace {

constexpr int keptEffects = 16;
constexpr int maxChanged = 30;
constexpr int maxListed = 40;  // appeared, gone, and the elements of an opened window
constexpr int perWindow = 3000;

struct Seen {
    QString fingerprint;
    QJsonObject element;
};

struct WindowSeen {
    QPointer<QWidget> window;
    qint64 token = 0;
    QJsonObject summary;  // windowJson
    QList<QString> order;
    QHash<QString, Seen> elements;
};

struct Effect {
    qint64 id = 0;
    QList<WindowSeen> before;
    QString selectionToken;
    int waiting = 0;  // steps queued, or finishing behind what they set off
};

struct Effects {
    std::deque<std::shared_ptr<Effect>> kept;
    qint64 issued = 0;
    qint64 active = 0;  // the action running now, whose steps are counted
};

Effects& effects()
{
    static Effects e;
    return e;
}

// What is compared: everything of an element but where it is drawn.
QString fingerprint(QJsonObject element)
{
    element.remove("rect");
    return QString::fromUtf8(QJsonDocument(element).toJson(QJsonDocument::Compact));
}

QList<WindowSeen> describeWindows()
{
    QList<WindowSeen> seen;
    SnapshotOptions options;
    options.interactiveOnly = false;
    options.max = perWindow;
    for (QWidget* w : hostWindows()) {
        WindowSeen ws;
        ws.window = w;
        ws.token = sarnet_window::id(w);
        ws.summary = windowJson(w);
        const WindowSnapshot snap = snapshotWindow(w, options);
        for (int i = 0; i < snap.elements.size(); ++i) {
            const QJsonObject json = elementJson(snap.elements[i], snap.kinds[i], w);
            const QString ref = json.value("ref").toString();
            ws.order.append(ref);
            ws.elements.insert(ref, {fingerprint(json), json});
        }
        seen.append(ws);
    }
    return seen;
}

QString currentSelectionToken()
{
    QWidget* editor = propertyEditor();
    return editor && !propertyRows(editor).isEmpty() ? selectionToken(editor) : QString();
}

const WindowSeen* find(const QList<WindowSeen>& windows, const WindowSeen& one)
{
    for (const WindowSeen& w : windows) {
        if (w.window == one.window && w.token == one.token)
            return &w;
    }
    return nullptr;
}

// The keys that differ, as they were.
QJsonObject was(const QJsonObject& before, const QJsonObject& after)
{
    QJsonObject old;
    for (const char* key : {"label", "value", "states", "fields"}) {
        if (before.value(key) == after.value(key))
            continue;
        // A key an element leaves out is its plain case: no states, no value.
        if (before.contains(key))
            old[key] = before.value(key);
        else
            old[key] = QLatin1String(key) == QLatin1String("states") ? QJsonValue(QJsonArray()) : QJsonValue();
    }
    return old;
}

QJsonObject summary(const WindowSeen& w)
{
    QJsonObject closed{{"window_id", w.summary.value("window_id")}, {"title", w.summary.value("title")}};
    if (w.summary.value("menu").toBool())
        closed["menu"] = true;
    return closed;
}

std::shared_ptr<Effect> keptOrNull(qint64 id)
{
    for (const auto& e : effects().kept) {
        if (e->id == id)
            return e;
    }
    return nullptr;
}

// Posted behind everything queued now, at low priority, so every event the
// step or the host posts meanwhile (a queued call, a zero-delay single shot,
// each further turn such a reaction takes) comes before it; a loop the host
// opens with exec() delivers it too. Delivered or dropped, it ends the step.
class StepEnd : public QEvent
{
public:
    explicit StepEnd(std::shared_ptr<EffectStep> step) : QEvent(type()), step(std::move(step)) {}
    ~StepEnd() override { step->enter(EffectStep::State::Done); }

    static QEvent::Type type()
    {
        static const auto registered = static_cast<QEvent::Type>(QEvent::registerEventType());
        return registered;
    }

private:
    std::shared_ptr<EffectStep> step;
};

bool waits(EffectStep::State s)
{
    return s == EffectStep::State::Queued || s == EffectStep::State::Finishing;
}

}  // namespace

std::shared_ptr<EffectStep> EffectStep::forActiveAction()
{
    const qint64 effect = effects().active;
    if (effect == 0)
        return nullptr;
    if (const auto e = keptOrNull(effect))
        ++e->waiting;
    return std::shared_ptr<EffectStep>(new EffectStep(effect));
}

ActiveEffect::ActiveEffect(qint64 effect) : outer(effects().active)
{
    effects().active = effect;
}

ActiveEffect::~ActiveEffect()
{
    effects().active = outer;
}

void EffectStep::enter(State next)
{
    if (next <= state)
        return;
    if (const auto e = keptOrNull(effect))
        e->waiting += int(waits(next)) - int(waits(state));
    state = next;
}

void EffectStep::begin()
{
    enter(State::Running);
}

void EffectStep::finish()
{
    if (state >= State::Finishing)
        return;
    enter(State::Finishing);
    QCoreApplication::postEvent(QCoreApplication::instance(), new StepEnd(shared_from_this()), Qt::LowEventPriority);
}

EffectStep::~EffectStep()
{
    // Dropped unrun (its target died), or its end was: nothing is left to wait for.
    enter(State::Done);
}

qint64 beginEffect()
{
    Effects& all = effects();
    auto effect = std::make_shared<Effect>();
    effect->id = ++all.issued;
    effect->before = describeWindows();
    effect->selectionToken = currentSelectionToken();
    all.kept.push_back(effect);
    while (all.kept.size() > keptEffects)
        all.kept.pop_front();
    return effect->id;
}

namespace {

// The differences between the windows before an action and after it, each
// list capped (what is left out is counted).
struct Difference {
    QJsonArray changed, appeared, gone, opened, closed;
    int omitted = 0;

    void add(QJsonArray& list, int max, const QJsonValue& v)
    {
        if (list.size() < max)
            list.append(v);
        else
            ++omitted;
    }
};

std::shared_ptr<Effect> keptEffect(qint64 id)
{
    std::shared_ptr<Effect> found = keptOrNull(id);
    if (!found)
        refuse("No action with effect_id " + QString::number(id) + " is kept (only the last "
               + QString::number(keptEffects) + " are).");
    return found;
}

// A window that opened: summarised with its controls, once.
QJsonObject openedWindow(const WindowSeen& now)
{
    QJsonObject entry = now.summary;
    QJsonArray list;
    int left = 0;
    for (const QString& ref : now.order) {
        const QJsonObject& e = now.elements.value(ref).element;
        if (e.value("role").toString() == QLatin1String("text"))
            continue;
        if (list.size() < maxListed)
            list.append(e);
        else
            ++left;
    }
    entry["elements"] = list;
    if (left > 0)
        entry["omitted"] = left;
    return entry;
}

// The elements of a window seen both times; `whose`, when not null, names
// the window in each element (one other than the current one).
void compareWindow(const WindowSeen& then, const WindowSeen& now, const QJsonValue& whose, Difference& d)
{
    const auto owned = [&whose](QJsonObject e) {
        if (!whose.isNull())
            e["window"] = whose;
        return e;
    };
    for (const QString& ref : now.order) {
        const Seen& seen = now.elements.value(ref);
        const auto old = then.elements.constFind(ref);
        if (old == then.elements.constEnd()) {
            d.add(d.appeared, maxListed, owned(seen.element));
        } else if (old->fingerprint != seen.fingerprint) {
            QJsonObject entry = owned(seen.element);
            entry.remove("rect");
            entry["was"] = was(old->element, seen.element);
            d.add(d.changed, maxChanged, entry);
        }
    }
    for (const QString& ref : then.order) {
        if (!now.elements.contains(ref))
            d.add(d.gone, maxListed, ref);
    }
}

Difference compare(const QList<WindowSeen>& before, const QList<WindowSeen>& after)
{
    Difference d;
    for (const WindowSeen& now : after) {
        const WindowSeen* then = find(before, now);
        if (!then) {
            d.opened.append(openedWindow(now));
            continue;
        }
        // An element of another window than the current one says whose it is.
        const QJsonValue whose = &now == &after.first() ? QJsonValue() : now.summary.value("window_id");
        compareWindow(*then, now, whose, d);
    }
    for (const WindowSeen& then : before) {
        if (!find(after, then))
            d.closed.append(summary(then));
    }
    return d;
}

}  // namespace

QJsonObject effect(const QJsonObject& request, QWidget*)
{
    const qint64 id = request.value("effect_id").toInteger(0);
    const std::shared_ptr<Effect> found = keptEffect(id);
    // Its deferred steps, or what they set off, have not run yet: ask again.
    if (found->waiting > 0)
        return {{"effect_id", id}, {"settled", false}};

    const Difference d = compare(found->before, describeWindows());
    QJsonObject result{{"effect_id", id}, {"settled", true}};
    const auto put = [&result](const char* key, const QJsonArray& list) {
        if (!list.isEmpty())
            result[key] = list;
    };
    put("changed", d.changed);
    put("appeared", d.appeared);
    put("gone", d.gone);
    put("opened", d.opened);
    put("closed", d.closed);
    if (d.omitted > 0)
        result["omitted"] = d.omitted;
    const QString token = currentSelectionToken();
    if (!token.isEmpty() && token != found->selectionToken)
        result["selection_token"] = token;
    return result;
}

}  // namespace ui_qt

/*
 * Gathers property changes into one bitset and delivers it to every registered observer in a
 * single task posted to the main loop. The first change of a batch posts the task; later changes
 * only set bits until it runs. A shared alive flag, cleared by the destructor, keeps a task that
 * outlives the notifier from touching it.
 */
#include "session/ChangeNotifier.h"

namespace velmora {

ChangeNotifier::ChangeNotifier(EventLoop& mainLoop) : loop(mainLoop) {}

ChangeNotifier::~ChangeNotifier() {
    *alive = false;
}

ChangeNotifier::Token ChangeNotifier::observe(Observer observer) {
    const Token token = nextToken++;
    observers.emplace(token, std::move(observer));
    return token;
}

void ChangeNotifier::remove(Token token) {
    observers.erase(token);
}

void ChangeNotifier::changed(SessionProperty property) {
    pending.set(static_cast<std::size_t>(property));
    if (scheduled) return;
    scheduled = true;
    loop.post([this, weak = std::weak_ptr<bool>(alive)] {
        if (auto flag = weak.lock(); flag && *flag) deliver();
    });
}

void ChangeNotifier::deliver() {
    scheduled = false;
    const SessionChanges changes = pending;
    pending.reset();
    if (changes.none()) return;
    ++delivered;
    // An observer may add or remove observers: walk a copy.
    const auto current = observers;
    for (const auto& [token, observer] : current) observer(changes);
}

}  // namespace velmora

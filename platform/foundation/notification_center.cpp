/*
 * Delivers notifications and attribute changes to registered callbacks. Both classes work alike:
 * under their mutex they copy the matching registrations, then release it and call each one whose
 * alive flag is still set. Removal clears that flag, which is how it reaches a delivery already
 * under way. A changed attribute is announced after it has been stored, because delivery reads the
 * value back through valueForKey(). The observable object also remembers the last value announced
 * per key, to supply the old value of the next change.
 */
#include "platform/foundation/notification_center.h"

#include <algorithm>
#include <tuple>
#include <utility>

namespace platform {

// --------------------------------------------------------- NotificationCenter

NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter* const center = new NotificationCenter();
  return *center;
}

void NotificationCenter::addObserver(const void* observer, const std::string& name, const void* sender,
                                     Handler handler) {
  if (!handler) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Copies of a registration share the alive flag, so clearing it on removal is seen by a delivery
  // that already holds its own copy of the handler.
  registrations_.push_back(Registration{observer, name, sender, std::move(handler), std::make_shared<bool>(true)});
}

void NotificationCenter::removeObserver(const void* observer) {
  // Declared before the lock and so destroyed after it is released: destroying a handler may run
  // destructors of captured objects, and those may call back into this center without deadlocking.
  std::vector<Registration> dropped;
  std::lock_guard<std::mutex> lock(mutex_);
  // The partition is stable because the order of the remaining registrations is the order of
  // delivery.
  auto it = std::stable_partition(registrations_.begin(), registrations_.end(),
                                  [&](const Registration& r) { return r.observer != observer; });
  for (auto d = it; d != registrations_.end(); ++d) {
    *d->alive = false;
    dropped.push_back(std::move(*d));
  }
  registrations_.erase(it, registrations_.end());
}

void NotificationCenter::removeObserver(const void* observer, const std::string& name, const void* sender) {
  std::vector<Registration> dropped;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::stable_partition(registrations_.begin(), registrations_.end(), [&](const Registration& r) {
    // An empty name or a null sender widens the removal to any name or sender. A given name
    // matches only registrations made with that same name, not those made for every name.
    return !(r.observer == observer && (name.empty() || r.name == name) && (sender == nullptr || r.sender == sender));
  });
  for (auto d = it; d != registrations_.end(); ++d) {
    *d->alive = false;
    dropped.push_back(std::move(*d));
  }
  registrations_.erase(it, registrations_.end());
}

void NotificationCenter::postNotification(const Notification& notification) {
  // Handlers are called from this copy without the lock, so they may add, remove or post
  // themselves. An observer added meanwhile is not in the copy and first hears the next post.
  std::vector<std::pair<Handler, std::shared_ptr<bool>>> targets;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& r : registrations_) {
      if (!r.name.empty() && r.name != notification.name) continue;
      if (r.sender != nullptr && r.sender != notification.sender) continue;
      targets.emplace_back(r.handler, r.alive);
    }
  }
  for (auto& [handler, alive] : targets) {
    bool stillThere;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stillThere = *alive;
    }
    if (stillThere) handler(notification);
  }
}

// The object stays empty and the sender null, so observers that filter on a sender do not hear
// this post.
void NotificationCenter::postNotificationName(const std::string& name, Value userInfo) {
  Notification n;
  n.name = name;
  n.userInfo = std::move(userInfo);
  postNotification(n);
}

// ----------------------------------------------------------- ObservableObject

void ObservableObject::addObserver(const void* observer, const std::string& key, Observer fn) {
  if (!fn) return;
  addObserver(observer, key, KeyValueObservingOptionNew,
              [fn = std::move(fn)](const std::string& k, const ObservedChange& change) { fn(k, change.newValue); });
}

void ObservableObject::addObserver(const void* observer, const std::string& key, unsigned options,
                                   ChangeObserver fn) {
  if (!fn) return;
  // The old-value option needs the current value too: it is stored as the value before the first
  // change this observer hears.
  const bool wantsCurrent = (options & (KeyValueObservingOptionOld | KeyValueObservingOptionInitial)) != 0;
  const Value current = wantsCurrent ? valueForKey(key) : Value();
  auto alive = std::make_shared<bool>(true);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    registrations_.push_back(Registration{observer, key, options, fn, alive});
    if (wantsCurrent) lastValues_[key] = current;
  }
  if (options & KeyValueObservingOptionInitial) {
    ObservedChange change;
    if (options & KeyValueObservingOptionNew) change.newValue = current;
    change.initial = true;
    // Called after the lock is released, so the observer may use this object from inside its first
    // delivery.
    fn(key, change);
  }
}

void ObservableObject::removeObserver(const void* observer, const std::string& key) {
  std::vector<Registration> dropped;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::stable_partition(registrations_.begin(), registrations_.end(), [&](const Registration& r) {
    return !(r.observer == observer && (key.empty() || r.key == key));
  });
  for (auto d = it; d != registrations_.end(); ++d) {
    *d->alive = false;
    dropped.push_back(std::move(*d));
  }
  registrations_.erase(it, registrations_.end());
}

void ObservableObject::removeObserver(const void* observer) { removeObserver(observer, std::string()); }

size_t ObservableObject::observerCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return registrations_.size();
}

Value ObservableObject::valueForKey(const std::string&) const { return Value(); }

void ObservableObject::setKeysAffectingValueForKey(const std::string& dependent, std::vector<std::string> affecting) {
  std::lock_guard<std::mutex> lock(mutex_);
  affecting_[dependent] = std::move(affecting);
}

void ObservableObject::didChangeValueForKey(const std::string& key) {
  std::vector<std::string> keys{key};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only keys that list this one directly are added; a key depending on one of those is not
    // followed further.
    for (const auto& [dependent, sources] : affecting_) {
      if (std::find(sources.begin(), sources.end(), key) != sources.end()) keys.push_back(dependent);
    }
  }
  for (const auto& k : keys) notifyKey(k);
}

void ObservableObject::notifyKey(const std::string& key) {
  std::vector<std::tuple<ChangeObserver, unsigned, std::shared_ptr<bool>>> targets;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& r : registrations_) {
      if (r.key == key) targets.emplace_back(r.fn, r.options, r.alive);
    }
  }
  // With nobody watching, lastValues_ is left as it is; a later registration that asks for old or
  // initial values refreshes it.
  if (targets.empty()) return;
  const Value value = valueForKey(key);
  Value old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto [it, inserted] = lastValues_.try_emplace(key, value);
    // A stored value is swapped for the new one: with false stored and true now, old becomes
    // false. On the first announcement without a stored value, old stays absent.
    if (!inserted) old = std::exchange(it->second, value);
  }
  for (auto& [fn, options, alive] : targets) {
    bool stillThere;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stillThere = *alive;
    }
    if (!stillThere) continue;
    ObservedChange change;
    if (options & KeyValueObservingOptionNew) change.newValue = value;
    if (options & KeyValueObservingOptionOld) change.oldValue = old;
    fn(key, change);
  }
}

void ObservableObject::changeOnMainLoop(std::weak_ptr<const void> owner, std::function<void()> change) {
  if (!change) return;
  RunLoop& loop = RunLoop::main();
  if (loop.isCurrent()) {
    if (auto held = owner.lock()) change();
    return;
  }
  // The queue holds the owner only weakly, so a waiting change does not keep it alive. The loop's
  // generation is taken now and compared when the change runs, which drops changes queued before a
  // reset.
  loop.async([owner = std::move(owner), change = std::move(change), generation = loop.generation()] {
    if (RunLoop::main().generation() != generation) return;
    if (auto held = owner.lock()) change();
  });
}

}  // namespace platform

#include "platform/foundation/notification_center.h"

#include <algorithm>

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
  registrations_.push_back(Registration{observer, name, sender, std::move(handler), std::make_shared<bool>(true)});
}

void NotificationCenter::removeObserver(const void* observer) {
  std::vector<Registration> dropped;
  std::lock_guard<std::mutex> lock(mutex_);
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
    return !(r.observer == observer && (name.empty() || r.name == name) && (sender == nullptr || r.sender == sender));
  });
  for (auto d = it; d != registrations_.end(); ++d) {
    *d->alive = false;
    dropped.push_back(std::move(*d));
  }
  registrations_.erase(it, registrations_.end());
}

void NotificationCenter::postNotification(const Notification& notification) {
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

void NotificationCenter::postNotificationName(const std::string& name, Value userInfo) {
  Notification n;
  n.name = name;
  n.userInfo = std::move(userInfo);
  postNotification(n);
}

// ----------------------------------------------------------- ObservableObject

void ObservableObject::addObserver(const void* observer, const std::string& key, Observer fn) {
  if (!fn) return;
  std::lock_guard<std::mutex> lock(mutex_);
  registrations_.push_back(Registration{observer, key, std::move(fn), std::make_shared<bool>(true)});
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
    for (const auto& [dependent, sources] : affecting_) {
      if (std::find(sources.begin(), sources.end(), key) != sources.end()) keys.push_back(dependent);
    }
  }
  for (const auto& k : keys) notifyKey(k);
}

void ObservableObject::notifyKey(const std::string& key) {
  std::vector<std::pair<Observer, std::shared_ptr<bool>>> targets;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& r : registrations_) {
      if (r.key == key) targets.emplace_back(r.fn, r.alive);
    }
  }
  if (targets.empty()) return;
  const Value value = valueForKey(key);
  for (auto& [fn, alive] : targets) {
    bool stillThere;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stillThere = *alive;
    }
    if (stillThere) fn(key, value);
  }
}

}  // namespace platform

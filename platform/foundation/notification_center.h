#pragma once
// Named notifications between parts of the application, and observation of
// one attribute of one object.
//
// NotificationCenter delivers a posted notification synchronously, on the
// posting thread, to every observer whose name and sender filters match, in
// the order they were added. Observers are identified by a pointer (usually
// `this`) for removal; an observer removed while a notification is being
// delivered gets nothing more, not even that notification.
//
// ObservableObject lets others watch one attribute ("isSubscribe") of an
// object: didChangeValueForKey() tells the attribute's observers its new
// value, and the observers of attributes declared to depend on it.
#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/value.h"

namespace platform {

struct Notification {
  std::string name;
  std::any object;                // what the poster sent, usually a std::shared_ptr<T>
  const void* sender = nullptr;   // identity of that object, for the sender filter
  Value userInfo;

  template <typename T>
  std::shared_ptr<T> objectAs() const {
    if (auto* p = std::any_cast<std::shared_ptr<T>>(&object)) return *p;
    return nullptr;
  }
};

class NotificationCenter {
 public:
  using Handler = std::function<void(const Notification&)>;

  static NotificationCenter& defaultCenter();

  // name empty: every name; sender null: any sender.
  void addObserver(const void* observer, const std::string& name, const void* sender, Handler handler);
  void removeObserver(const void* observer);
  void removeObserver(const void* observer, const std::string& name, const void* sender = nullptr);

  void postNotification(const Notification& notification);
  void postNotificationName(const std::string& name, Value userInfo = Value());
  template <typename T>
  void postNotificationName(const std::string& name, const std::shared_ptr<T>& object, Value userInfo = Value()) {
    Notification n;
    n.name = name;
    n.object = object;
    n.sender = object.get();
    n.userInfo = std::move(userInfo);
    postNotification(n);
  }

 private:
  struct Registration {
    const void* observer;
    std::string name;
    const void* sender;
    Handler handler;
    std::shared_ptr<bool> alive;
  };
  std::mutex mutex_;
  std::vector<Registration> registrations_;
};

class ObservableObject {
 public:
  using Observer = std::function<void(const std::string& key, const Value& newValue)>;

  ObservableObject() = default;
  virtual ~ObservableObject() = default;
  ObservableObject(const ObservableObject&) = delete;
  ObservableObject& operator=(const ObservableObject&) = delete;

  void addObserver(const void* observer, const std::string& key, Observer fn);
  void removeObserver(const void* observer, const std::string& key);
  void removeObserver(const void* observer);
  size_t observerCount() const;

  // The attribute's current value, as observers receive it.
  virtual Value valueForKey(const std::string& key) const;

 protected:
  // Tells key's observers, then the observers of every key that depends on
  // it, their key's current value.
  void didChangeValueForKey(const std::string& key);
  // Declares that dependent changes whenever one of affecting changes.
  void setKeysAffectingValueForKey(const std::string& dependent, std::vector<std::string> affecting);

 private:
  struct Registration {
    const void* observer;
    std::string key;
    Observer fn;
    std::shared_ptr<bool> alive;
  };
  void notifyKey(const std::string& key);

  mutable std::mutex mutex_;
  std::vector<Registration> registrations_;
  std::map<std::string, std::vector<std::string>> affecting_;
};

}  // namespace platform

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
// value, and the observers of attributes declared to depend on it. An
// observer asks for the new value, the value before the change, and a first
// delivery of the current value during its registration (the options). An
// object whose attributes change on other threads (a media reader) makes its
// changes through changeOnMainLoop(), so observers always hear on the main
// loop.
#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/value.h"
#include "platform/runloop/run_loop.h"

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

enum KeyValueObservingOptions : unsigned {
  KeyValueObservingOptionNew = 1u << 0,
  KeyValueObservingOptionOld = 1u << 1,
  KeyValueObservingOptionInitial = 1u << 2,
};

struct ObservedChange {
  Value newValue;        // absent unless the observer asked for new values
  Value oldValue;        // absent unless it asked for old values, and on the initial delivery
  bool initial = false;  // the delivery during registration
};

class ObservableObject {
 public:
  using Observer = std::function<void(const std::string& key, const Value& newValue)>;
  using ChangeObserver = std::function<void(const std::string& key, const ObservedChange& change)>;

  ObservableObject() = default;
  virtual ~ObservableObject() = default;
  ObservableObject(const ObservableObject&) = delete;
  ObservableObject& operator=(const ObservableObject&) = delete;

  // Same as asking for new values only.
  void addObserver(const void* observer, const std::string& key, Observer fn);
  // With KeyValueObservingOptionInitial, fn hears the current value before
  // this returns.
  void addObserver(const void* observer, const std::string& key, unsigned options, ChangeObserver fn);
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
  // Runs change on the main run loop: at once when called there, otherwise
  // queued. owner (the object's shared owner) is held while change runs; a
  // queued change is dropped when owner is gone by then or the main loop was
  // reset in between.
  static void changeOnMainLoop(std::weak_ptr<const void> owner, std::function<void()> change);

 private:
  struct Registration {
    const void* observer;
    std::string key;
    unsigned options;
    ChangeObserver fn;
    std::shared_ptr<bool> alive;
  };
  void notifyKey(const std::string& key);

  mutable std::mutex mutex_;
  std::vector<Registration> registrations_;
  std::map<std::string, std::vector<std::string>> affecting_;
  // The value each observed key had when its observers last heard of it:
  // the old value of its next change.
  std::map<std::string, Value> lastValues_;
};

}  // namespace platform

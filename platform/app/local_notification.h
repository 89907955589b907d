#pragma once
// Local notifications and the notification settings (types and categories
// with their actions) an application registers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/date.h"
#include "platform/foundation/value.h"

namespace platform {

struct LocalNotification {
  // Nothing: deliver at once.
  std::optional<Date> fireDate;
  // Nothing: the fire date is absolute time.
  std::optional<TimeZone> timeZone;
  std::optional<std::string> alertBody;
  std::optional<std::string> category;
  // An object of values, or absent.
  Value userInfo;

  // Set by the schedule: identifies one scheduled notification, so a copy
  // from the schedule's list cancels exactly that one. 0 before scheduling.
  uint64_t scheduleId = 0;

  Value toValue() const;
  // Nothing when the value is not a notification record.
  static std::optional<LocalNotification> fromValue(const Value& value);

  // Same content (the schedule id is not compared).
  bool sameContent(const LocalNotification& other) const;
};

// The schedule file: {"notifications": [record, ...], "fired": [record, ...]},
// "fired" holding the notifications delivered lately (left out when none),
// and "firedWhole" when given: whether the fired ones listed are all that
// are kept (older versions wrote no such member).
std::string scheduledNotificationsToJson(const std::vector<LocalNotification>& notifications,
                                         const std::vector<LocalNotification>& fired = {},
                                         std::optional<bool> firedWhole = std::nullopt);
// Reads a schedule file. Records that are not notifications are skipped and
// counted in *skipped; nothing when the text is not a schedule at all.
std::optional<std::vector<LocalNotification>> scheduledNotificationsFromJson(std::string_view data,
                                                                             size_t* skipped = nullptr);
// The fired notifications of a schedule file that reads whole; none
// otherwise (records that are not notifications are skipped). *whole: the
// file's "firedWhole", when it is a boolean.
std::vector<LocalNotification> firedNotificationsFromJson(std::string_view data,
                                                          std::optional<bool>* whole = nullptr);
// The notifications among the whole records of a schedule file that is not
// whole (cut short, partly overwritten): see salvageJsonArrayMember. Only
// records with their schedule id are taken (among damage, a value from
// inside a record can pass for one); those that are not notifications are
// counted in *skipped.
std::vector<LocalNotification> scheduledNotificationsSalvagedFromJson(std::string_view data, size_t* skipped = nullptr);

enum class UserNotificationActivationMode { Foreground, Background };

struct UserNotificationAction {
  std::string identifier;
  std::string title;
  UserNotificationActivationMode activationMode = UserNotificationActivationMode::Background;
  bool destructive = false;
  bool authenticationRequired = false;
};

struct UserNotificationCategory {
  std::string identifier;
  std::vector<UserNotificationAction> actions;
};

enum UserNotificationType : unsigned {
  UserNotificationTypeNone = 0,
  UserNotificationTypeBadge = 1 << 0,
  UserNotificationTypeSound = 1 << 1,
  UserNotificationTypeAlert = 1 << 2,
};

struct UserNotificationSettings {
  unsigned types = UserNotificationTypeNone;
  std::vector<UserNotificationCategory> categories;

  // The action of the category, or nothing.
  std::optional<UserNotificationAction> action(const std::string& category, const std::string& identifier) const;
};

}  // namespace platform

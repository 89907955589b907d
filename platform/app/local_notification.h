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

// What left the schedule at its date: the notifications delivered lately
// ("fired"), those the application withheld instead of delivering them
// ("withheld"), and whether the fired ones listed are all that are kept
// ("firedWhole", when known; older versions wrote no such member).
struct DeliveryRecord {
  std::vector<LocalNotification> fired;
  std::vector<LocalNotification> withheld;
  std::optional<bool> firedWhole;
};

// The schedule file: {"notifications": [record, ...], "fired": [record, ...],
// "withheld": [record, ...]}, "fired" and "withheld" left out when empty,
// and "firedWhole" when given.
std::string scheduledNotificationsToJson(const std::vector<LocalNotification>& notifications,
                                         const std::vector<LocalNotification>& fired = {},
                                         std::optional<bool> firedWhole = std::nullopt,
                                         const std::vector<LocalNotification>& withheld = {});
// Reads a schedule file. Records that are not notifications are skipped and
// counted in *skipped; nothing when the text is not a schedule at all.
std::optional<std::vector<LocalNotification>> scheduledNotificationsFromJson(std::string_view data,
                                                                             size_t* skipped = nullptr);
// The fired notifications of a schedule file that reads whole; none
// otherwise (records that are not notifications are skipped). *whole: the
// file's "firedWhole", when it is a boolean; *withheld: its withheld ones.
std::vector<LocalNotification> firedNotificationsFromJson(std::string_view data,
                                                          std::optional<bool>* whole = nullptr,
                                                          std::vector<LocalNotification>* withheld = nullptr);
// The record kept beside the schedule file, a second account of what left
// the schedule: {"fired": [...], "withheld": [...], "firedWhole": bool} (the
// last when known).
std::string deliveryRecordToJson(const DeliveryRecord& record);
// Nothing when the text is not such a record (both lists are always
// written); records that are not notifications are skipped.
std::optional<DeliveryRecord> deliveryRecordFromJson(std::string_view data);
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

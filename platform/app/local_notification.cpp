/*
 * Turns local notifications into JSON values and back, and builds on that the schedule file, the
 * delivery record and the salvage of a damaged schedule. Writing goes through toValue and listOf.
 * Reading goes through notificationsOf, which drops the records that fromValue refuses and keeps
 * the rest in order. So a text of the wrong shape gives nothing or an empty list, while one bad
 * record costs only itself.
 */
#include "platform/app/local_notification.h"

#include <cmath>

#include "platform/foundation/json_salvage.h"

namespace platform {
namespace {

// The records that are notifications; the others are counted in *skipped.
std::vector<LocalNotification> notificationsOf(const std::vector<Value>& records, size_t* skipped) {
  // Set to zero first, so the count is for this call alone and adds nothing to what the caller had
  // there.
  if (skipped) *skipped = 0;
  std::vector<LocalNotification> out;
  for (const auto& item : records) {
    if (auto n = LocalNotification::fromValue(item)) {
      out.push_back(std::move(*n));
    } else if (skipped) {
      ++*skipped;
    }
  }
  return out;
}

Value listOf(const std::vector<LocalNotification>& records) {
  Value list = Value::array();
  for (const auto& n : records) list.append(n.toValue());
  return list;
}

std::vector<LocalNotification> listIn(const Value& root, const char* member) {
  // A missing member reads as an empty list, which matches the writer leaving out "fired" and
  // "withheld" when they are empty.
  if (!root[member].isArray()) return {};
  return notificationsOf(root[member].elements(), nullptr);
}

}  // namespace

Value LocalNotification::toValue() const {
  Value v = Value::object();
  v.set("scheduleId", static_cast<unsigned long long>(scheduleId));
  if (fireDate) v.set("fireDate", fireDate->timeIntervalSince1970);
  if (timeZone) {
    Value zone = Value::object();
    // The system zone is stored as a flag, so it becomes the zone of whichever machine reads the
    // record. Another zone is reduced to one number, its offset at the default Date, and comes
    // back with that fixed offset.
    if (timeZone->isSystem()) {
      zone.set("system", true);
    } else {
      zone.set("secondsFromGMT", timeZone->secondsFromGMTForDate(Date{}));
    }
    v.set("timeZone", zone);
  }
  if (alertBody) v.set("alertBody", *alertBody);
  if (category) v.set("category", *category);
  if (userInfo.isObject()) v.set("userInfo", userInfo);
  return v;
}

std::optional<LocalNotification> LocalNotification::fromValue(const Value& v) {
  if (!v.isObject()) return std::nullopt;
  LocalNotification n;
  if (v["scheduleId"].isNumber()) n.scheduleId = static_cast<uint64_t>(v["scheduleId"].integerValue());
  const Value fire = v["fireDate"];
  // A missing date is valid and means delivery at once. A date that is present but not a finite
  // number refuses the whole record, since dropping just the date would turn it into an immediate
  // delivery.
  if (!fire.isAbsent()) {
    if (!fire.isNumber() || !std::isfinite(fire.doubleValue())) return std::nullopt;
    n.fireDate = Date{fire.doubleValue()};
  }
  const Value zone = v["timeZone"];
  if (zone.isObject()) {
    if (zone["system"].boolValue()) {
      n.timeZone = TimeZone::systemTimeZone();
    } else {
      const int64_t offset = zone["secondsFromGMT"].integerValue();
      // Offsets up to 18 hours either way pass, that is -64800 to 64800 seconds; 64801 refuses the
      // record. The check comes before the cast, so the value fits an int.
      if (offset < -18 * 3600 || offset > 18 * 3600) return std::nullopt;
      n.timeZone = TimeZone::timeZoneForSecondsFromGMT(static_cast<int>(offset));
    }
  }
  // Text members of the wrong type are treated as absent and do not refuse the record, unlike a
  // bad date or offset.
  if (auto s = v["alertBody"].stringValue()) n.alertBody = *s;
  if (auto s = v["category"].stringValue()) n.category = *s;
  if (v["userInfo"].isObject()) n.userInfo = v["userInfo"];
  return n;
}

bool LocalNotification::sameContent(const LocalNotification& other) const {
  const auto zoneEqual = [](const std::optional<TimeZone>& a, const std::optional<TimeZone>& b) {
    // Two missing zones are equal and one missing zone is not. The zones themselves are compared
    // only when both are set, so neither empty optional is read.
    return a.has_value() == b.has_value() && (!a || *a == *b);
  };
  return fireDate == other.fireDate && zoneEqual(timeZone, other.timeZone) && alertBody == other.alertBody &&
         category == other.category && userInfo == other.userInfo;
}

std::string scheduledNotificationsToJson(const std::vector<LocalNotification>& notifications,
                                         const std::vector<LocalNotification>& fired,
                                         std::optional<bool> firedWhole,
                                         const std::vector<LocalNotification>& withheld) {
  Value root = Value::object();
  root.set("notifications", listOf(notifications));
  if (!fired.empty()) root.set("fired", listOf(fired));
  if (!withheld.empty()) root.set("withheld", listOf(withheld));
  // Tests whether the flag is known, not its value: a known false is written too.
  if (firedWhole) root.set("firedWhole", *firedWhole);
  return root.toJson();
}

std::optional<std::vector<LocalNotification>> scheduledNotificationsFromJson(std::string_view data, size_t* skipped) {
  // Needed here as well as in notificationsOf, because the early return below never gets that far.
  if (skipped) *skipped = 0;
  const auto root = Value::parseJson(data);
  if (!root || !root->isObject() || !(*root)["notifications"].isArray()) return std::nullopt;
  return notificationsOf((*root)["notifications"].elements(), skipped);
}

std::vector<LocalNotification> firedNotificationsFromJson(std::string_view data, std::optional<bool>* whole,
                                                          std::vector<LocalNotification>* withheld) {
  // Both outputs are emptied before parsing, so a text that does not read leaves no values from an
  // earlier call.
  if (whole) whole->reset();
  if (withheld) withheld->clear();
  const auto root = Value::parseJson(data);
  if (!root || !root->isObject() || !(*root)["notifications"].isArray()) return {};
  if (whole && (*root)["firedWhole"].isBool()) *whole = (*root)["firedWhole"].boolValue();
  if (withheld) *withheld = listIn(*root, "withheld");
  return listIn(*root, "fired");
}

std::string deliveryRecordToJson(const DeliveryRecord& record) {
  Value root = Value::object();
  // Written even when empty: deliveryRecordFromJson refuses a text in which either list is
  // missing.
  root.set("fired", listOf(record.fired));
  root.set("withheld", listOf(record.withheld));
  if (record.firedWhole) root.set("firedWhole", *record.firedWhole);
  return root.toJson();
}

std::optional<DeliveryRecord> deliveryRecordFromJson(std::string_view data) {
  const auto root = Value::parseJson(data);
  if (!root || !root->isObject() || !(*root)["fired"].isArray() || !(*root)["withheld"].isArray()) {
    return std::nullopt;
  }
  DeliveryRecord record;
  record.fired = listIn(*root, "fired");
  record.withheld = listIn(*root, "withheld");
  if ((*root)["firedWhole"].isBool()) record.firedWhole = (*root)["firedWhole"].boolValue();
  return record;
}

std::vector<LocalNotification> scheduledNotificationsSalvagedFromJson(std::string_view data, size_t* skipped) {
  // Among damage a nested value can pass for a record: only what the
  // schedule writes, a record with its schedule id, is taken.
  std::vector<Value> records;
  // Records dropped here for lack of an id are not counted in *skipped; it counts those with an id
  // that fromValue then refuses.
  for (auto& record : salvageJsonArrayMember(data, "notifications")) {
    if (record["scheduleId"].isNumber()) records.push_back(std::move(record));
  }
  return notificationsOf(records, skipped);
}

std::optional<UserNotificationAction> UserNotificationSettings::action(const std::string& category,
                                                                       const std::string& identifier) const {
  for (const auto& c : categories) {
    // The search does not stop at the first category of that name: if identifiers repeat, a later
    // one can still supply the action.
    if (c.identifier != category) continue;
    for (const auto& a : c.actions) {
      if (a.identifier == identifier) return a;
    }
  }
  return std::nullopt;
}

}  // namespace platform

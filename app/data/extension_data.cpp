/*
 * Builds a record from one parsed reply value and renders it as a single line of text; the factory
 * hands back an object whatever the value holds.
 */
#include "app/data/extension_data.h"

using F = ResponseFields;

std::shared_ptr<ExtensionData> ExtensionData::createExtensionDataWithJsonDic(const platform::Value& d) {
  auto record = std::make_shared<ExtensionData>();
  // Anything but a dictionary gives a record with its texts unset and both flags false, not null.
  if (!d.isObject()) return record;
  record->actPicPath_ = F::text(d, "actPicPath");
  record->actPicPathWeb_ = F::text(d, "actPicPathWeb");
  record->extensionDescription_ = F::text(d, "description");
  record->matchId_ = F::text(d, "matchId");
  record->picPath_ = F::text(d, "picPath");
  record->picPathWeb_ = F::text(d, "picPathWeb");
  record->isAct_ = F::flag(d, "isAct");
  record->status_ = F::flag(d, "status");
  return record;
}

// The flags print as 1 or 0, so a reply status of 2 shows as 1.
std::string ExtensionData::description() const {
  return "ExtensionData{actPicPath=" + describeText(actPicPath_) + ", actPicPathWeb=" + describeText(actPicPathWeb_) +
         ", description=" + describeText(extensionDescription_) + ", matchId=" + describeText(matchId_) +
         ", picPath=" + describeText(picPath_) + ", picPathWeb=" + describeText(picPathWeb_) +
         ", isAct=" + (isAct_ ? "1" : "0") + ", status=" + (status_ ? "1" : "0") + "}";
}

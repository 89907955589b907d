#pragma once
// A channel of the match tab (menu type 1) or the news tab (type 2), with
// its nested submenus, built from the sports service's menu replies. Root
// items have level 1 and are found again by (type, id, level); the data
// manager numbers them with orderIndex in the order of the reply.
//
// A reply's "submenus" list replaces the item's submenus: a submenu the item
// had already, with the same id, is reused and updated, and submenus the
// list no longer names leave the item, so a menu received again keeps one
// set of submenus.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/data/cache_store_entities.h"
#include "platform/foundation/error.h"
#include "platform/foundation/value.h"
#include "platform/store/managed_object_context.h"

class MenuItem : public _MenuItem {
 public:
  // The tab's root items (level 1), by orderIndex; an empty list when there
  // are none, nothing when the fetch fails (the reason goes to error when
  // given).
  static std::optional<std::vector<std::shared_ptr<MenuItem>>> fetchRootMenusWithType(
      int64_t type, const std::shared_ptr<platform::ManagedObjectContext>& context, platform::Error* error);
  // The first item with that type, id and level; null when none matches or
  // the fetch fails (the error is not passed out).
  static std::shared_ptr<MenuItem> findObjectWithID(const std::string& menuID, int64_t type, int32_t level,
                                                    const std::shared_ptr<platform::ManagedObjectContext>& context,
                                                    platform::Error* error);
  // Found by ("type", "id", "level") or inserted, then didReceiveMetadata.
  // Null when metadata is not a dictionary or there is no context.
  static std::shared_ptr<MenuItem> managedObjectWithMetadata(
      const platform::Value& metadata, const std::shared_ptr<platform::ManagedObjectContext>& context);
  // Sets name, menuID, parentID, level, channelType and menuType (a missing
  // key leaves no value), then the submenus from "submenus" when it is a
  // list.
  void didReceiveMetadata(const platform::Value& metadata);

  std::vector<std::shared_ptr<MenuItem>> submenuItems() const;
};

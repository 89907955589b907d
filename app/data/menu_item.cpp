/*
 * Builds and refreshes menu trees in a managed object context from reply dictionaries, and reads
 * them back with fetch requests. managedObjectWithMetadata looks an item up or inserts one, then
 * hands it to didReceiveMetadata, which copies the plain fields and calls itself for each submenu
 * dictionary. Submenus are matched against the item's own present children, not through a store
 * query. Nothing here saves the context, so keeping the changes is up to the caller.
 */
#include "app/data/menu_item.h"

#include "app/data/entity_metadata.h"
#include "platform/store/fetch_request.h"

namespace {

using platform::Value;
namespace em = entity_metadata;

// A missing value stays unset instead of becoming 0, so an absent field can be told apart from a
// stored zero.
std::optional<int16_t> smallInteger(const Value& value) {
  const auto v = em::integer(value);
  return v ? std::optional<int16_t>(static_cast<int16_t>(*v)) : std::nullopt;
}

}  // namespace

std::optional<std::vector<std::shared_ptr<MenuItem>>> MenuItem::fetchRootMenusWithType(
    int64_t type, const std::shared_ptr<platform::ManagedObjectContext>& context, platform::Error* error) {
  em::registerEntityClasses();
  if (error) *error = platform::Error();
  if (!context) return std::nullopt;
  auto request = platform::FetchRequest::fetchRequestWithEntityName(entityName());
  request.setPredicate(platform::Predicate::predicateWithFormat("SELF.menuType == %@ && SELF.level == 1",
                                                                {Value(std::to_string(type))}));
  request.setSortDescriptors({platform::SortDescriptor::sortDescriptorWithKey("orderIndex", true)});
  // Kept local so that the caller's error is written only on failure; after a successful fetch it
  // stays in the cleared state set above.
  platform::Error fetchError;
  auto found = context->executeFetchRequest(request, &fetchError);
  if (!found) {
    if (error) *error = fetchError;
    return std::nullopt;
  }
  std::vector<std::shared_ptr<MenuItem>> items;
  for (const auto& o : *found) {
    if (auto item = std::dynamic_pointer_cast<MenuItem>(o)) items.push_back(item);
  }
  return items;
}

std::shared_ptr<MenuItem> MenuItem::findObjectWithID(const std::string& menuID, int64_t type, int32_t level,
                                                     const std::shared_ptr<platform::ManagedObjectContext>& context,
                                                     platform::Error* /*error: not passed out*/) {
  em::registerEntityClasses();
  if (!context) return nullptr;
  auto request = platform::FetchRequest::fetchRequestWithEntityName(entityName());
  request.setPredicate(platform::Predicate::predicateWithFormat(
      "SELF.menuType == %@ AND SELF.menuID == %@ AND SELF.level == %@",
      {Value(std::to_string(type)), Value(menuID), Value(level)}));
  // No sort order is set, so when several items share the three values the store decides which
  // comes first.
  auto found = context->executeFetchRequest(request);
  if (!found || found->empty()) return nullptr;
  return std::dynamic_pointer_cast<MenuItem>(found->front());
}

std::shared_ptr<MenuItem> MenuItem::managedObjectWithMetadata(
    const Value& d, const std::shared_ptr<platform::ManagedObjectContext>& context) {
  em::registerEntityClasses();
  if (!d.isObject() || !context) return nullptr;
  std::shared_ptr<MenuItem> item;
  if (const auto id = em::text(d["id"])) {
    item = findObjectWithID(*id, em::integer(d["type"]).value_or(0), em::integer(d["level"]).value_or(0), context,
                            nullptr);
  }
  // Also reached when the dictionary has no id: such a menu cannot be matched and gets a new
  // object on each call.
  if (!item) item = std::dynamic_pointer_cast<MenuItem>(insertInManagedObjectContext(context));
  if (!item) return nullptr;
  item->didReceiveMetadata(d);
  return item;
}

void MenuItem::didReceiveMetadata(const Value& d) {
  if (!d.isObject()) return;
  setName(em::text(d["name"]));
  setMenuID(em::text(d["id"]));
  setParentID(smallInteger(d["parentId"]));
  setLevel(smallInteger(d["level"]));
  setChannelType(smallInteger(d["channelType"]));
  setMenuType(smallInteger(d["type"]));

  const Value list = d["submenus"];
  // Without a list the plain fields above are already updated and the present submenus stay; an
  // empty list passes this check and clears them.
  if (!list.isArray()) return;
  auto context = managedObjectContext();
  if (!context) return;
  // The list replaces the submenus; ones the item had already are reused by
  // id, so receiving a menu again does not grow its submenus.
  const auto known = submenuItems();
  // Marks known submenus already taken. With one known submenu of id 5 and a list naming 5 twice,
  // the first element reuses it and the second gets a new object, so one object never stands for
  // two elements.
  std::vector<bool> reused(known.size(), false);
  std::vector<std::shared_ptr<_MenuItem>> submenus;
  for (const Value& element : list.elements()) {
    if (!element.isObject()) continue;
    std::shared_ptr<MenuItem> submenu;
    if (const auto id = em::text(element["id"])) {
      for (size_t i = 0; i < known.size(); ++i) {
        if (!reused[i] && known[i]->menuID() == id) {
          reused[i] = true;
          submenu = known[i];
          break;
        }
      }
    }
    if (!submenu) submenu = std::dynamic_pointer_cast<MenuItem>(insertInManagedObjectContext(context));
    if (!submenu) continue;
    // Recurses, so deeper levels are matched in the same way against this submenu's own children.
    submenu->didReceiveMetadata(element);
    submenus.push_back(submenu);
  }
  setSubmenus(platform::OrderedSet<_MenuItem>(submenus));
}

std::vector<std::shared_ptr<MenuItem>> MenuItem::submenuItems() const {
  std::vector<std::shared_ptr<MenuItem>> out;
  for (const auto& o : submenus()) {
    if (auto item = std::dynamic_pointer_cast<MenuItem>(o)) out.push_back(item);
  }
  return out;
}

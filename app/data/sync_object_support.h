#pragma once
// The protocol of entities that build themselves from one JSON object of a
// sports-service reply, and the identifier lookup they share.
//
// A class adopts SyncObjectSupport by offering the class operation
//   static std::shared_ptr<T> managedObjectWithMetadata(const platform::Value& metadata,
//       const std::shared_ptr<platform::ManagedObjectContext>& context);
// which finds the object the dictionary describes in the context (or inserts
// it there) and applies the dictionary. Callers ask a class whether it
// conforms with conformsToSyncObjectSupport<T>().
#include <concepts>
#include <memory>
#include <string>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"
#include "platform/store/managed_object.h"
#include "platform/store/managed_object_context.h"

template <typename T>
concept SyncObjectSupport = requires(const platform::Value& metadata,
                                     const std::shared_ptr<platform::ManagedObjectContext>& context) {
  { T::managedObjectWithMetadata(metadata, context) } -> std::convertible_to<std::shared_ptr<platform::ManagedObject>>;
};

template <typename T>
constexpr bool conformsToSyncObjectSupport() {
  return SyncObjectSupport<T>;
}

// The entity's objects in the context whose identifier attribute equals the
// text, fetched with predicateFormat ("SELF.matchId == %@"), no order and no
// limit: the first of them, or null when none matches. On a fetch error the
// error goes to error (when given) and the result is null; without a context
// the result is null.
std::shared_ptr<platform::ManagedObject> findObjectWithIdentifier(
    const std::string& entityName, const std::string& predicateFormat, const std::string& identifier,
    const std::shared_ptr<platform::ManagedObjectContext>& context, platform::Error* error);

template <typename T>
std::shared_ptr<T> findObjectWithIdentifier(const std::string& predicateFormat, const std::string& identifier,
                                            const std::shared_ptr<platform::ManagedObjectContext>& context,
                                            platform::Error* error) {
  return std::dynamic_pointer_cast<T>(
      findObjectWithIdentifier(T::entityName(), predicateFormat, identifier, context, error));
}

/*
 * Runs a predicate fetch for one identifier and reduces the outcome to a single object or null.
 */
#include "app/data/sync_object_support.h"

#include "platform/store/fetch_request.h"

std::shared_ptr<platform::ManagedObject> findObjectWithIdentifier(
    const std::string& entityName, const std::string& predicateFormat, const std::string& identifier,
    const std::shared_ptr<platform::ManagedObjectContext>& context, platform::Error* error) {
  if (!context) return nullptr;
  auto request = platform::FetchRequest::fetchRequestWithEntityName(entityName);
  request.setPredicate(platform::Predicate::predicateWithFormat(predicateFormat, {platform::Value(identifier)}));
  platform::Error fetchError;
  auto found = context->executeFetchRequest(request, &fetchError);
  // A null list means the fetch failed; an empty list is a successful fetch without a match, which
  // leaves error untouched.
  if (!found) {
    if (error) *error = fetchError;
    return nullptr;
  }
  return found->empty() ? nullptr : found->front();
}

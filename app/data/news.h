#pragma once
// Cached news: a full article with its ordered images (News,
// NewsImageDescriptor) and the entries of the news lists (NewsDescriptor),
// built from the sports service's news replies.
//
// An article is stored once per news id and never refreshed by a later
// reply. A list entry is found by its id and updated by every reply that
// carries it; the data manager records on it the list it came with
// (isRecommend, page, sourceType, sourceID). Times are read as
// "yyyy-MM-dd HH:mm:ss" in the device's time zone; any other text gives no
// date.
#include <memory>
#include <string>

#include "app/data/cache_store_entities.h"
#include "platform/foundation/error.h"
#include "platform/foundation/value.h"
#include "platform/store/managed_object_context.h"

class NewsImageDescriptor;

class News : public _News {
 public:
  static std::shared_ptr<News> findObjectWithID(const std::string& newsId,
                                                const std::shared_ptr<platform::ManagedObjectContext>& context,
                                                platform::Error* error);
  // The stored article with the dictionary's "id", unchanged; otherwise a new
  // one filled from the dictionary with its images. Null when metadata is not
  // a dictionary or there is no context.
  static std::shared_ptr<News> managedObjectWithMetadata(
      const platform::Value& metadata, const std::shared_ptr<platform::ManagedObjectContext>& context);

  std::vector<std::shared_ptr<NewsImageDescriptor>> imageDescriptors() const;
};

class NewsImageDescriptor : public _NewsImageDescriptor {};

class NewsDescriptor : public _NewsDescriptor {
 public:
  static std::shared_ptr<NewsDescriptor> findObjectWithID(
      const std::string& newsId, const std::shared_ptr<platform::ManagedObjectContext>& context,
      platform::Error* error);
  // Found by "id" (or inserted), then updated. Null when metadata is not a
  // dictionary or there is no context.
  static std::shared_ptr<NewsDescriptor> managedObjectWithMetadata(
      const platform::Value& metadata, const std::shared_ptr<platform::ManagedObjectContext>& context);
  // title from "nameCn" and newsId from "id" (a missing key clears them);
  // when "imageUrl" is a dictionary, the picture URLs from its "960*540" and
  // "400*300" keys (otherwise both stay); createTime (a missing or
  // unreadable text clears it); kind from "type" (0 when missing).
  void updateWithMetadata(const platform::Value& metadata);
};

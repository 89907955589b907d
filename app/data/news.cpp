/*
 * Turns news dictionaries into stored objects, looking each one up by its id before inserting. The
 * two kinds differ after the lookup: a found article is returned at once, while a found list entry
 * goes through updateWithMetadata just like a new one. An article's images are created only along
 * with the article, so they too stay as first received. Nothing here saves the context.
 */
#include "app/data/news.h"

#include "app/data/entity_metadata.h"
#include "app/data/resizable_image_url_generator.h"
#include "app/data/sync_object_support.h"

namespace {

using platform::Value;
namespace em = entity_metadata;

}  // namespace

std::shared_ptr<News> News::findObjectWithID(const std::string& newsId,
                                             const std::shared_ptr<platform::ManagedObjectContext>& context,
                                             platform::Error* error) {
  em::registerEntityClasses();
  return findObjectWithIdentifier<News>("SELF.newsId == %@", newsId, context, error);
}

std::shared_ptr<News> News::managedObjectWithMetadata(const Value& d,
                                                      const std::shared_ptr<platform::ManagedObjectContext>& context) {
  em::registerEntityClasses();
  if (!d.isObject() || !context) return nullptr;
  if (const auto id = em::text(d["id"])) {
    platform::Error ignored;  // a failed lookup counts as not found
    if (auto found = findObjectWithID(*id, context, &ignored)) return found;  // articles are never refreshed
  }
  // A dictionary without an id also lands here, so each such reply adds another article with no
  // news id.
  auto news = std::dynamic_pointer_cast<News>(insertInManagedObjectContext(context));
  if (!news) return nullptr;
  news->setNewsId(em::text(d["id"]));
  news->setTitle(em::text(d["title"]));
  news->setContent(em::text(d["context"]));
  news->setKindValue(em::integer(d["type"]).value_or(0));
  news->setSource(em::text(d["source"]));
  news->setOriginalUril(em::text(d["origUrl"]));
  news->setPublishPlatform(em::text(d["pubPlat"]));
  news->setLevel(em::text(d["level"]));
  news->setVideoID(em::text(d["vid"]));
  news->setCreateTime(em::date(d["createTime"]));
  const Value images = d["images"];
  if (images.isArray()) {
    for (const Value& image : images.elements()) {
      // An element that is not a dictionary is skipped and the rest still count, whereas a failed
      // insert below ends the loop; the article is then returned with the images gathered so far.
      if (!image.isObject()) continue;
      auto descriptor =
          std::dynamic_pointer_cast<NewsImageDescriptor>(NewsImageDescriptor::insertInManagedObjectContext(context));
      if (!descriptor) break;
      descriptor->setTitle(em::text(image["title"]));
      // What is stored is the resized address, not the one received: "/n/1.jpg" is kept as
      // "/n/1/11_100_100.jpg".
      descriptor->setImageUrl(ResizableImageURLGenerator::getNewImage(image["imgPathWeb"]));
      descriptor->setContent(em::text(image["content"]));
      // Text forms: a missing key is the text "(null)".
      descriptor->setShowOrder(image["showOrder"].textForm());
      descriptor->setIsCover(image["isCover"].textForm());
      // Images are added in the order of the reply; showOrder is only recorded and does not sort
      // them here.
      news->addEmbeddedImageDescriptorsObject(descriptor);
    }
  }
  return news;
}

std::vector<std::shared_ptr<NewsImageDescriptor>> News::imageDescriptors() const {
  std::vector<std::shared_ptr<NewsImageDescriptor>> out;
  for (const auto& o : embeddedImageDescriptors()) {
    if (auto d = std::dynamic_pointer_cast<NewsImageDescriptor>(o)) out.push_back(d);
  }
  return out;
}

std::shared_ptr<NewsDescriptor> NewsDescriptor::findObjectWithID(
    const std::string& newsId, const std::shared_ptr<platform::ManagedObjectContext>& context, platform::Error* error) {
  em::registerEntityClasses();
  return findObjectWithIdentifier<NewsDescriptor>("SELF.newsId == %@", newsId, context, error);
}

std::shared_ptr<NewsDescriptor> NewsDescriptor::managedObjectWithMetadata(
    const Value& d, const std::shared_ptr<platform::ManagedObjectContext>& context) {
  em::registerEntityClasses();
  if (!d.isObject() || !context) return nullptr;
  std::shared_ptr<NewsDescriptor> descriptor;
  if (const auto id = em::text(d["id"])) {
    // The lookup error is dropped on purpose of the flow below: a failed lookup leaves the
    // descriptor null and leads to an insert, as a miss does.
    platform::Error ignored;
    descriptor = findObjectWithID(*id, context, &ignored);
  }
  if (!descriptor) descriptor = std::dynamic_pointer_cast<NewsDescriptor>(insertInManagedObjectContext(context));
  if (!descriptor) return nullptr;
  descriptor->updateWithMetadata(d);
  return descriptor;
}

void NewsDescriptor::updateWithMetadata(const Value& d) {
  if (!d.isObject()) return;
  setTitle(em::text(d["nameCn"]));
  setNewsId(em::text(d["id"]));
  const Value images = d["imageUrl"];
  // A dictionary with only one of the two sizes sets that one and clears the other; only a missing
  // or non-dictionary "imageUrl" leaves both as they were.
  if (images.isObject()) {
    setLargeImageURL(em::text(images["960*540"]));
    setSmallImageURL(em::text(images["400*300"]));
  }
  setCreateTime(em::date(d["createTime"]));
  setKindValue(em::integer(d["type"]).value_or(0));
}

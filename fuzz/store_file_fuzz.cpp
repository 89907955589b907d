// Store file bytes (a damaged or foreign object store) opened, read through
// and written to: every failure must be a clear error, never a crash.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/store/fetch_request.h"
#include "platform/store/managed_object_context.h"
#include "platform/store/persistent_store_coordinator.h"

namespace {

// Shaped like the application's cache: texts, numbers, dates, a dictionary
// stored as data, ordered lists and back references, one of them to the
// same entity.
std::shared_ptr<const platform::ManagedObjectModel> fuzzModel() {
  using platform::AttributeType;
  // Built once and shared by later runs. The last name in a to-many relationship is its inverse
  // and has to match the other entity's to-one entry, as teams does with targetMatch and submenus
  // with parentMenu.
  static const auto model = platform::ManagedObjectModel::build(
      "FuzzStore",
      {
          {"Match",
           "",
           {{"matchId", AttributeType::String, ""},
            {"matchState", AttributeType::Integer32, ""},
            {"isSubscribe", AttributeType::Boolean, ""},
            {"liveinfo", AttributeType::Transformable, "NSDictionaryTransformer"}},
           {{"teams", "Team", true, "targetMatch"}},
           {}},
          {"Team",
           "",
           {{"teamId", AttributeType::String, ""}, {"score", AttributeType::Integer16, ""}},
           {{"targetMatch", "Match", false, ""}},
           {}},
          {"MenuItem",
           "",
           {{"menuID", AttributeType::String, ""},
            {"createTime", AttributeType::Date, ""},
            {"orderIndex", AttributeType::Integer64, ""}},
           {{"parentMenu", "MenuItem", false, ""}, {"submenus", "MenuItem", true, "parentMenu"}},
           {}},
      });
  return model;
}

// Opens the file as a store, reads each entity's objects with their attributes and relationships,
// then saves one insert and up to one change per entity. Results of opening and saving are
// ignored, since a refused file is an acceptable outcome and only a crash counts.
void readAndWrite(const std::string& path) {
  auto coordinator = std::make_shared<platform::PersistentStoreCoordinator>(fuzzModel());
  coordinator->addPersistentStoreWithType(platform::kSQLiteStoreType, "", path);
  auto context = platform::ManagedObjectContext::create(platform::ManagedObjectContextConcurrencyType::MainQueue);
  context->setPersistentStoreCoordinator(coordinator);
  for (const auto* entity : fuzzModel()->entities()) {
    platform::FetchRequest request(entity->name());
    // Indexing the first attribute here and below needs every entity in the model to have at least
    // one.
    request.setSortDescriptors({{entity->attributes()[0].name, true}});
    auto objects = context->executeFetchRequest(request);
    // A failed fetch skips just this entity; the others and the final save still run.
    if (!objects) continue;
    for (const auto& object : *objects) {
      for (const auto& a : entity->attributes()) (void)object->valueForKey(a.name).toJson();
      for (const auto& r : entity->relationships()) {
        if (r.toMany) {
          for (const auto& member : object->orderedObjectsForRelationship(r.name)) (void)member->objectID();
        } else {
          (void)object->objectForRelationship(r.name);
        }
      }
    }
    if (!objects->empty()) {
      objects->front()->setValueForKey(platform::Value("changed"), entity->attributes()[0].name);
    }
  }
  auto menu = context->insertNewObjectForEntityForName("MenuItem");
  if (menu) menu->setValueForKey(platform::Value("new"), "menuID");
  context->save();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // mkstemp writes the unique name over the X's, so this has to be a writable array, not a pointer
  // to a literal.
  char path[] = "/tmp/store_file_fuzz_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return 0;
  size_t written = 0;
  // A write may take fewer bytes than asked: if 4096 of 5000 go out, the next pass sends the
  // remaining 904 from offset 4096.
  while (written < size) {
    const ssize_t n = write(fd, data + written, size - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  close(fd);
  // A partly written file is skipped, as it would not represent the input. Empty input passes with
  // 0 == 0 and opens an empty file.
  if (written == size) readAndWrite(path);
  std::remove(path);
  // SQLite names its rollback journal after the database file, so one left behind is removed too;
  // if there is none, the call just fails.
  std::remove((std::string(path) + "-journal").c_str());
  return 0;
}

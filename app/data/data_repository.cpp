#include "app/data/data_repository.h"

#include "app/data/cache_store_entities.h"
#include "platform/foundation/log.h"
#include "platform/net/url.h"

namespace {

// The file a store URL names.
std::string storePath(const std::string& url) {
  const std::string scheme = "file://";
  if (url.compare(0, scheme.size(), scheme) != 0) return url;
  std::string rest = url.substr(scheme.size());
  if (rest.compare(0, 10, "localhost/") == 0) rest = rest.substr(9);
  return platform::percentDecode(rest);
}

}  // namespace

std::shared_ptr<DataRepository> DataRepository::sharedInstance() {
  static const std::shared_ptr<DataRepository> instance = std::make_shared<DataRepository>();
  return instance;
}

DataRepository::DataRepository() = default;

DataRepository::~DataRepository() { platform::NotificationCenter::defaultCenter().removeObserver(this); }

std::string DataRepository::storeURL() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return storeURL_;
}

void DataRepository::setStoreURL(const std::string& url) {
  std::lock_guard<std::mutex> lock(mutex_);
  storeURL_ = url;
}

void DataRepository::setupWithPersistentStoreURL(const std::string& url) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (mainContext_) return;
  }
  setStoreURL(url);
  setupPersistentStack();
}

std::shared_ptr<const platform::ManagedObjectModel> DataRepository::managedObjectModel() const {
  return cacheStoreManagedObjectModel();
}

std::shared_ptr<platform::PersistentStoreCoordinator> DataRepository::persistentStoreCoordinator() {
  std::optional<platform::Error> failure;
  std::shared_ptr<platform::PersistentStoreCoordinator> coordinator;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!coordinator_) {
      coordinator_ = std::make_shared<platform::PersistentStoreCoordinator>(managedObjectModel());
      platform::Error error;
      if (!coordinator_->addPersistentStoreWithType(platform::kSQLiteStoreType, "", storePath(storeURL_),
                                                    platform::Value(), &error)) {
        failure = error;
      }
    }
    coordinator = coordinator_;
  }
  // Reported outside the lock: observers may ask the repository again.
  if (failure) handleCoredataPersistentCoordinatorError(*failure);
  return coordinator;
}

std::shared_ptr<platform::ManagedObjectContext> DataRepository::mainObjectContext() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mainContext_;
}

std::shared_ptr<platform::ManagedObjectContext> DataRepository::backroundManagedObjectContext() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return backgroundContext_;
}

void DataRepository::setupPersistentStack() {
  using platform::ManagedObjectContext;
  using platform::ManagedObjectContextConcurrencyType;
  auto main = ManagedObjectContext::create(ManagedObjectContextConcurrencyType::MainQueue);
  main->setUndoManager(std::make_shared<platform::UndoManager>());
  main->setPersistentStoreCoordinator(persistentStoreCoordinator());
  auto background = ManagedObjectContext::create(ManagedObjectContextConcurrencyType::PrivateQueue);
  background->setParentContext(main);
  background->setUndoManager(nullptr);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    mainContext_ = main;
    backgroundContext_ = background;
  }
  obtainPermanentIDsBeforeSaving();
}

void DataRepository::obtainPermanentIDsBeforeSaving() {
  auto& center = platform::NotificationCenter::defaultCenter();
  for (const auto& context : {mainObjectContext(), backroundManagedObjectContext()}) {
    center.addObserver(this, platform::kManagedObjectContextWillSaveNotification, context.get(),
                       [this](const platform::Notification& n) { contextWillSave(n); });
  }
}

void DataRepository::contextWillSave(const platform::Notification& notification) {
  auto context = notification.objectAs<platform::ManagedObjectContext>();
  if (!context) return;
  auto inserted = context->insertedObjects();
  if (inserted.empty()) return;
  platform::Error ignored;  // the save goes on either way
  context->obtainPermanentIDsForObjects(inserted, &ignored);
}

void DataRepository::saveContext(const std::shared_ptr<platform::ManagedObjectContext>& context,
                                 CompletionHandler completionHandler) {
  auto background = backroundManagedObjectContext();
  auto main = mainObjectContext();
  if (!context || context != background || !main) return;

  std::optional<platform::Error> privateError;
  background->performBlockAndWait([&] {
    platform::Error error;
    if (!background->save(&error)) {
      background->rollback();
      privateError = error;
    }
  });
  if (privateError && completionHandler) completionHandler(privateError);
  // The main save writes the file: on the store executor too, after what
  // the private save reported, so the main loop never waits for a large
  // write. Only the handler runs there.
  background->performBlock([main, completionHandler, reported = privateError.has_value()] {
    platform::Error error;
    std::optional<platform::Error> mainError;
    if (!main->save(&error)) {
      main->rollback();
      mainError = error;
    }
    if (reported || !completionHandler) return;
    main->performBlock([completionHandler, mainError] { completionHandler(mainError); });
  });
}

void DataRepository::handleCoredataPersistentCoordinatorError(const platform::Error& error) {
  platform::Value userInfo = platform::Value::object();
  userInfo.set("description", "Failed to initialize the application's saved data");
  userInfo.set("failureReason", "There was an error creating or loading the application's saved data.");
  userInfo.set("underlyingError", error.toValue());
  auto wrapped = std::make_shared<platform::Error>(kDataRepositoryCreationErrorDomain,
                                                   kDataRepositoryCreationErrorCode, userInfo);
  platform::logLine("DataRepository: the object store cannot be opened (" + error.localizedDescription() +
                    "); running on without it");
  platform::NotificationCenter::defaultCenter().postNotificationName(kDataRepositorySavingFailureNotification, wrapped,
                                                                     userInfo);
}

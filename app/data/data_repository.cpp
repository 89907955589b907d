#include "app/data/data_repository.h"

#include <string>
#include <utility>
#include <vector>

#include "app/data/cache_store_entities.h"
#include "platform/foundation/files.h"
#include "platform/foundation/log.h"
#include "platform/net/url.h"
#include "platform/store/fetch_request.h"
#include "platform/store/store_error.h"

namespace {

constexpr const char* kInMemoryOnly = "this run keeps what it saves in memory only";

// The store at path could not be opened: a damaged file is kept aside with
// its journals and a fresh store is made at its name; anything else is left
// as it is. Said at error either way.
void openInPlaceOfDamagedStore(platform::PersistentStoreCoordinator& coordinator, const std::string& path,
                               const platform::Error& error) {
  const std::string store = "DataRepository: the object store " + path;
  if (platform::isStoreLocked(error)) {
    platform::logError(store + " is held locked by another program past a wait of " +
                       std::to_string(static_cast<int>(platform::kStoreBusyWaitSeconds)) + " s (" +
                       error.localizedDescription() + "); it is left as it is, this run keeps what it saves in " +
                       "memory until it opens, and it is opened again at the next save");
    return;
  }
  if (!platform::isStoreDamage(error)) {
    platform::logError(store + " cannot be opened (" + error.localizedDescription() + "); it is left as it is and " +
                       kInMemoryOnly);
    return;
  }
  std::string cause;
  const auto aside =
      platform::keepFileAside(path, &cause, platform::PersistentStoreCoordinator::companionSuffixes());
  if (!aside) {
    platform::logError(store + " is damaged (" + error.localizedDescription() + ") and cannot be kept aside (" +
                       cause + "); " + kInMemoryOnly);
    return;
  }
  platform::Error freshError;
  if (!coordinator.addPersistentStoreWithType(platform::kSQLiteStoreType, "", path, platform::Value(), &freshError)) {
    platform::logError(store + " is damaged (" + error.localizedDescription() + "); kept aside as " + *aside +
                       "; a fresh store cannot be made either (" + freshError.localizedDescription() + "); " +
                       kInMemoryOnly);
    return;
  }
  platform::logError(store + " is damaged (" + error.localizedDescription() + "); kept aside as " + *aside +
                     "; a fresh store is made at its name");
}

// What a store found damaged while running carries into the fresh one: the
// user's own choices, the subscribed matches (their teams come along).
platform::FetchRequest subscribedMatches() {
  auto request = platform::FetchRequest::fetchRequestWithEntityName(_Match::entityName());
  request.setPredicate(platform::Predicate::predicateWithFormat("SELF.isSubscribe == %@", {platform::Value(true)}));
  return request;
}

// The file a store URL names.
std::string storePath(const std::string& url) { return platform::pathOfFileURL(url); }

}  // namespace

// The callers whose changes wait in the main context for a main save,
// failed saves said once per cause, and the one replacement of a damaged
// store; shared with the saves still queued on the store executor.
struct DataRepository::SaveChain {
  std::mutex mutex;
  std::vector<CompletionHandler> waiting;  // in the order their changes reached the main context
  std::string lastCause;  // empty after a save that wrote something
  bool replacementTried = false;
  bool replaced = false;  // a fresh store took the damaged one's place
  // The store file the start found held locked by another program: opened
  // again before the next main save, until it opens.
  std::string lockedPath;
  bool lockedStillSaid = false;

  // Before a main save: the store the start found locked is opened again.
  // True when it opened now.
  bool reopen(platform::PersistentStoreCoordinator& coordinator) {
    std::string path;
    {
      std::lock_guard<std::mutex> lock(mutex);
      path = lockedPath;
    }
    if (path.empty()) return false;
    const std::string store = "DataRepository: the object store " + path;
    platform::Error error;
    if (!coordinator.addPersistentStoreWithType(platform::kSQLiteStoreType, "", path, platform::Value(), &error)) {
      std::lock_guard<std::mutex> lock(mutex);
      if (!platform::isStoreLocked(error)) lockedPath.clear();
      if (!lockedStillSaid || lockedPath.empty()) {
        platform::logError(store + " still cannot be opened (" + error.localizedDescription() + "); " +
                           (lockedPath.empty() ? std::string(kInMemoryOnly)
                                               : "it is opened again at the next save"));
      }
      lockedStillSaid = true;
      return false;
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      lockedPath.clear();
    }
    platform::logLine(store + " opened once the lock held on it went; what this run saves from now on is kept "
                      "there");
    if (const std::string readOnly = coordinator.readOnlyCause(); !readOnly.empty()) {
      platform::logError(store + " opens read-only (" + readOnly +
                         "): this run shows what it holds and keeps nothing it saves; each save not kept is said");
    }
    return true;
  }

  void wait(CompletionHandler handler) {
    std::lock_guard<std::mutex> lock(mutex);
    waiting.push_back(std::move(handler));
  }
  std::vector<CompletionHandler> takeWaiting() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(waiting, {});
  }

  void note(const std::optional<platform::Error>& error) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!error) {
      lastCause.clear();
      return;
    }
    // A read-only store was said at the start; each save it does not keep
    // is said too, so none is lost without a word.
    if (error->domain == platform::kStoreErrorDomain &&
        error->code == static_cast<int64_t>(platform::StoreErrorCode::ReadOnly)) {
      platform::logLine("DataRepository: " + error->localizedDescription());
      return;
    }
    // The kind of failure, not its wording: the same full disk met while
    // writing one entity or another is one cause.
    std::string cause = error->domain + " " + std::to_string(error->code);
    if (const platform::Value sqlite = error->userInfo["sqliteErrorCode"]; sqlite.isNumber()) {
      cause += " " + std::to_string(sqlite.intValue() & 0xff);
    }
    if (cause == lastCause) return;
    lastCause = cause;
    platform::logError("DataRepository: a save to the object store failed: " + error->localizedDescription());
  }

  // A save found the store damaged: kept aside and replaced once, at once,
  // so that this run's saves and the user's subscriptions go on in a fresh
  // store. True when the save may be made again there.
  bool replace(platform::PersistentStoreCoordinator& coordinator, const platform::Error& damage) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (replacementTried) return false;
      replacementTried = true;
    }
    const auto stores = coordinator.persistentStores();
    const std::string store =
        "DataRepository: the object store " + (stores.empty() ? std::string("(none)") : stores.front());
    std::string failure;
    const auto replaced = coordinator.replaceDamagedStore(subscribedMatches(), &failure);
    if (!replaced) {
      platform::logError(store + " is damaged (" + damage.localizedDescription() + ") and cannot be kept aside (" +
                         failure + "); nothing more is saved in this run");
      return false;
    }
    if (!replaced->fresh) {
      platform::logError(store + " is damaged (" + damage.localizedDescription() + "); kept aside as " +
                         replaced->keptAside + "; " + replaced->failure +
                         "; nothing more is saved in this run and the next start makes a fresh store");
      return false;
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      this->replaced = true;
    }
    platform::logError(store + " is damaged (" + damage.localizedDescription() + "); kept aside as " +
                       replaced->keptAside + "; a fresh store is made at its name, carrying what could be read of " +
                       "the subscribed matches and their teams (" + std::to_string(replaced->carried) + " objects)" +
                       (replaced->failure.empty() ? std::string() : "; " + replaced->failure));
    return true;
  }
};

std::shared_ptr<DataRepository> DataRepository::sharedInstance() {
  static const std::shared_ptr<DataRepository> instance = std::make_shared<DataRepository>();
  return instance;
}

DataRepository::DataRepository() : saveChain_(std::make_shared<SaveChain>()) {}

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
      const std::string path = storePath(storeURL_);
      platform::Error error;
      if (!coordinator_->addPersistentStoreWithType(platform::kSQLiteStoreType, "", path, platform::Value(),
                                                    &error)) {
        failure = error;
        openInPlaceOfDamagedStore(*coordinator_, path, error);
        if (platform::isStoreLocked(error)) {
          std::lock_guard<std::mutex> chainLock(saveChain_->mutex);
          saveChain_->lockedPath = path;
        }
      }
      if (const std::string readOnly = coordinator_->readOnlyCause(); !readOnly.empty()) {
        platform::logError("DataRepository: the object store " + path + " opens read-only (" + readOnly +
                           "): this run shows what it holds and keeps nothing it saves; each save not kept is said");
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
      return;
    }
    // The caller's changes are in the main context now: the next main save
    // holds them, whichever caller queued it, and answers this one too.
    if (completionHandler) saveChain_->wait(completionHandler);
  });
  if (privateError) saveChain_->note(privateError);
  if (privateError && completionHandler) completionHandler(privateError);
  // The main save writes the file: on the store executor too, after what
  // the private save reported, so the main loop never waits for a large
  // write. Only the handlers run there.
  background->performBlock([main, chain = saveChain_] {
    // Every caller whose changes reached the main context since the last
    // main save: this save holds them all, so each hears its outcome. No
    // caller can join meanwhile, as every step of the chain runs on this
    // queue.
    const std::vector<CompletionHandler> answered = chain->takeWaiting();
    const auto coordinator = main->persistentStoreCoordinator();
    const bool opened = coordinator && chain->reopen(*coordinator);
    platform::Error error;
    std::optional<platform::Error> mainError;
    // Only a save that writes something tells that the file takes writes
    // again.
    const bool writes = main->hasChanges();
    bool saved = main->save(&error);
    if (!saved && platform::isStoreDamage(error)) {
      if (coordinator && chain->replace(*coordinator, error)) saved = main->save(&error);
    }
    if (!saved) {
      main->rollback();
      mainError = error;
    }
    if (mainError || writes) chain->note(mainError);
    // What the store file holds changed (or can now be read): its watchers
    // hear of it once the answers are out. A store kept in memory holds
    // nothing of the user's.
    const bool changed = (opened || (saved && writes)) && coordinator && !coordinator->persistentStores().empty();
    if (answered.empty() && !changed) return;
    main->performBlock([answered, mainError, changed] {
      for (const auto& handler : answered) handler(mainError);
      if (changed) platform::NotificationCenter::defaultCenter().postNotificationName(kDataRepositoryStoreChangedNotification);
    });
  });
}

bool DataRepository::keepDamagedStoreAside(const platform::Error& damage) {
  auto background = backroundManagedObjectContext();
  auto coordinator = persistentStoreCoordinator();
  if (!background || !coordinator || !platform::isStoreDamage(damage)) return false;
  bool replaced = false;
  // On the store executor, as every replacement and save is.
  background->performBlockAndWait([&] { replaced = saveChain_->replace(*coordinator, damage); });
  return replaced;
}

bool DataRepository::replacedDamagedStore() const {
  std::lock_guard<std::mutex> lock(saveChain_->mutex);
  return saveChain_->replaced;
}

void DataRepository::handleCoredataPersistentCoordinatorError(const platform::Error& error) {
  platform::Value userInfo = platform::Value::object();
  userInfo.set("description", "Failed to initialize the application's saved data");
  userInfo.set("failureReason", "There was an error creating or loading the application's saved data.");
  userInfo.set("underlyingError", error.toValue());
  auto wrapped = std::make_shared<platform::Error>(kDataRepositoryCreationErrorDomain,
                                                   kDataRepositoryCreationErrorCode, userInfo);
  platform::NotificationCenter::defaultCenter().postNotificationName(kDataRepositorySavingFailureNotification, wrapped,
                                                                     userInfo);
}

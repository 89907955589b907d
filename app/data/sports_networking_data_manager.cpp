/*
 * Sends the app's requests for matches, boards, news, menus and accounts over HTTP and turns the
 * JSON replies into typed objects. A request method wraps the caller's handlers for the main loop,
 * gathers its own parameters and goes through send, which adds the default ones and picks POST or
 * GET. Replies are handled on the reply queue: stored entities are built and saved by buildAndSave
 * on the repository's private context, menus passing through menuQueue_ first, while boards, focus
 * items, extension records and users are made straight from the JSON. The mutex guards the two
 * shared clients, and answersDropped stops the building of stored entities.
 */
#include "app/data/sports_networking_data_manager.h"

#include <algorithm>
#include <atomic>

#include "app/data/current_data_repository.h"
#include "app/data/entity_metadata.h"
#include "app/data/sports_service_settings.h"
#include "platform/foundation/date.h"
#include "platform/foundation/environment.h"
#include "platform/foundation/log.h"
#include "platform/net/url.h"
#include "platform/runloop/run_loop.h"

const char* const kSportsDataManagerErrorDomain = "com.arenix.component.sportsservicer.networking.data.error";

namespace {

using platform::Error;
using platform::Value;
using Context = std::shared_ptr<platform::ManagedObjectContext>;

// An absent reason is turned into null, so info carries "localizedReason" in either case. A lookup
// of a missing key, such as userKeys["uid"] in userRequest, can therefore be passed as it is.
Error dataManagerError(int64_t code, const std::string& description, const Value& reason = Value::null()) {
  Value info = Value::object();
  info.set("description", description);
  info.set("localizedReason", reason.isAbsent() ? Value::null() : reason);
  return Error(kSportsDataManagerErrorDomain, code, info);
}

// Callers may leave out the failure handler; calling an empty std::function would throw, so errors
// go through this test.
void fail(const SportsErrorHandler& failure, const Error& error) {
  if (failure) failure(error);
}

// The handler, called on any thread, runs on the main loop: at once when
// called there, else queued. A call that began before the main loop was reset
// (an earlier test) reaches nobody.
template <typename... Args>
std::function<void(Args...)> onMainLoop(std::function<void(Args...)> handler) {
  // An empty handler stays empty instead of becoming a callable wrapper, so the later tests such
  // as "if (successHandler)" still tell whether the caller gave one.
  if (!handler) return nullptr;
  // Read when the handler is wrapped, not when it is called. That is why the request methods wrap
  // before they send: the number then belongs to the time of the call, and a reset while the
  // request is under way makes the two numbers differ.
  const uint64_t generation = platform::RunLoop::main().generation();
  return [handler = std::move(handler), generation](Args... args) {
    auto& loop = platform::RunLoop::main();
    if (loop.isCurrent()) {
      // A handler wrapped twice works: the outer wrapper brings the call to the main loop, and the
      // inner one finds itself there and runs at once, without a second trip through the queue.
      // The inner one still compares its own, earlier generation.
      if (loop.generation() == generation) handler(args...);
      return;
    }
    // The handler and its arguments are copied into the queued block, because the calling thread
    // goes on and its own values may be gone when the block runs. The generation is compared
    // inside the block, since the loop can be reset while the block waits.
    loop.async([handler, generation, args...] {
      if (platform::RunLoop::main().generation() == generation) handler(args...);
    });
  };
}

// A call's handlers reach the caller on the main loop.
template <typename Success>
void handOverOnMainLoop(Success& success, SportsErrorHandler& failure) {
  // Replaces both handlers in place, so it has to come before they are copied into a reply lambda;
  // copies taken earlier would still call the caller on whatever thread handles the reply.
  success = onMainLoop(std::move(success));
  failure = onMainLoop(std::move(failure));
}

// Set at the application's end (setDropsAnswers): answers are no longer
// built.
std::atomic<bool> answersDropped{false};

// Builds entities on the private context's queue, then runs the save chain
// (whose store writes run there too); deliver gets what build made once the
// chain has reported, on the main loop, whether or not it could be saved:
// what the service answered is shown all the same, and the repository says
// a failed save in its log. failure hears only that there is no store.
// Called where replies are handled, never on the main loop, so the main
// loop goes on while large replies are built and saved. A build that ends
// once answers are dropped is rolled back, and neither handler runs.
template <typename Result>
void buildAndSave(const std::function<Result(const Context&)>& build, std::function<void(const Result&)> deliver,
                  SportsErrorHandler failure) {
  // The request methods have wrapped this handler already; wrapping it again costs nothing more
  // than a check and keeps the main loop rule for a caller that did not.
  failure = onMainLoop(std::move(failure));
  auto repository = currentDataRepository();
  // A missing repository and a repository without a private context end the same way, in the "no
  // store" failure below.
  auto context = repository ? repository->backroundManagedObjectContext() : nullptr;
  if (!context) {
    fail(failure, dataManagerError(kSportsDataManagerErrorNoStore, "The object store is not set up"));
    return;
  }
  deliver = onMainLoop(std::move(deliver));
  // The calling thread waits here until the block has run. That is what lets this block, and the
  // build functions given by callers, capture locals such as the reply's data by reference. The
  // save's callback copies result and deliver instead, so it does not lean on this frame.
  context->performBlockAndWait([&] {
    const Result result = build(context);
    // Tested after the build because buildEach may have stopped early on the same flag, which
    // leaves a partial list. Rolling back keeps those rows out of the next save of this context,
    // which other replies share.
    if (answersDropped) {
      context->rollback();
      return;
    }
    // Saved in the step that built it: no other reply's save can take these
    // rows first, so the chain answers about them.
    repository->saveContext(context, [result, deliver](const std::optional<Error>&) {
      if (deliver) deliver(result);
    });
  });
}

// The elements of a reply's list, the first SportsServiceSettings'
// maximumRowsPerReply of them: a service that answers far more rows than a
// page asks for costs no more than that bound. What is dropped is said in
// one log line.
std::vector<Value> replyRows(const Value& list, const char* path) {
  // Anything but an array, an absent value included, yields no rows, so callers that must tell "no
  // list" from "empty list" have to test the value themselves first.
  std::vector<Value> rows;
  if (!list.isArray()) return rows;
  const auto& elements = list.json();
  const size_t bound = SportsServiceSettings::current().maximumRowsPerReply;
  // With 500 elements and a bound of 200, kept is 200: the first 200 are copied in their order and
  // the log line reports 300 dropped. With 150 elements, all are kept and nothing is logged.
  const size_t kept = std::min(elements.size(), bound);
  rows.reserve(kept);
  for (size_t i = 0; i < kept; ++i) rows.emplace_back(elements[i]);
  if (kept < elements.size()) {
    platform::logLine(std::string("SportsNetworkingDataManager: ") + path + " answered " +
                      std::to_string(elements.size()) + " rows; the first " + std::to_string(kept) +
                      " are kept, the other " + std::to_string(elements.size() - kept) +
                      " dropped (maximumRowsPerReply " + std::to_string(bound) + ")");
  }
  return rows;
}

// Builds one entity per usable row, in reply order, and has to run on the context's queue, as it
// does inside buildAndSave. Rows that are not dictionaries, or for which no entity comes back, are
// skipped, so the result can be shorter than the reply. The optional extra sees each entity before
// the save, so the values it sets are saved together with the row.
template <typename T>
SportsList<T> buildEach(const Value& list, const char* path, const Context& context,
                        const std::function<void(const std::shared_ptr<T>&)>& extra = nullptr) {
  SportsList<T> built;
  const std::vector<Value> rows = replyRows(list, path);
  for (size_t i = 0; i < rows.size(); ++i) {
    // Looked at before each row, so a long reply stops soon after the flag is set. The shortened
    // list is returned as usual; it is buildAndSave, testing the flag again, that discards it. The
    // logged number counts the rows passed so far, skipped ones included.
    if (answersDropped) {
      platform::logLine(std::string("SportsNetworkingDataManager: ") + path +
                        " answer dropped at the application's end after " + std::to_string(i) + " of " +
                        std::to_string(rows.size()) + " rows");
      break;
    }
    const Value& element = rows[i];
    if (!element.isObject()) continue;  // entities are built from dictionaries only
    auto object = T::managedObjectWithMetadata(element, context);
    if (!object) continue;
    if (extra) extra(object);
    built.push_back(object);
  }
  return built;
}

// Board rows of a reply's data: a list, one row, or none.
template <typename Row>
SportsList<Row> boardRows(const Value& data, const char* path) {
  // Boards are plain objects made without a context, so this can run directly on the reply queue.
  // A lone dictionary counts as a list of one row; null or any other shape gives an empty list, as
  // do rows from which no board can be made.
  SportsList<Row> rows;
  if (data.isArray()) {
    for (const Value& element : replyRows(data, path)) {
      if (!element.isObject()) continue;
      if (auto row = Row::createBoardWithJsonDic(element)) rows.push_back(row);
    }
  } else if (data.isObject()) {
    if (auto row = Row::createBoardWithJsonDic(data)) rows.push_back(row);
  }
  return rows;
}

// The fixed locale keeps the text independent of the user's language settings. Month and day are
// padded to two digits, so 5 March ends in "0305".
std::string todayAsEightDigits() {
  platform::DateFormatter formatter("yyyyMMdd");
  formatter.setLocaleIdentifier("zh_CN");
  return formatter.stringFromDate(platform::Date::now());
}

// A key that is missing or null becomes an empty text, which put in setupDefaultParameters then
// leaves out of the parameters.
std::string infoText(const char* key) {
  const Value v = platform::Bundle::mainBundle().objectForInfoDictionaryKey(key);
  return v.isAbsentOrNull() ? std::string() : v.textForm();
}

// Makes a menu entry in the form of a dictionary, so that it can go through the same MenuItem
// building as the rows of the reply. Entry type 1 gets id -98 and the first name; any other type
// gets -99 and the second.
Value syntheticMenu(int64_t entryType) {
  Value menu = Value::object();
  menu.set("id", Value(entryType == 1 ? -98 : -99));
  menu.set("type", Value(static_cast<long long>(entryType)));
  menu.set("name", entryType == 1 ? "直播大厅" : "推荐新闻");
  menu.set("level", Value(1));
  menu.set("channelType", Value(-1));
  menu.set("parentId", Value(0));
  menu.set("submenus", Value::array());
  return menu;
}

// The default case also serves the -1 that signinWithOAuthCredentials passes when it has no
// credentials; the provider is then sent as an empty text.
const char* providerName(int64_t providerType) {
  switch (providerType) {
    case 0:
      return "weixin";
    case 1:
      return "sina";
    case 2:
      return "qq";
    default:
      return "";
  }
}

}  // namespace

// The static local is initialised once, even when several threads ask first at the same moment.
// Clients and default parameters are set before the instance is handed out; defaultParameters_ is
// read without the mutex, so it has to be complete by then. Ownership by shared_ptr is also what
// makes weak_from_this work in appMenusWithEntryType.
std::shared_ptr<SportsNetworkingDataManager> SportsNetworkingDataManager::shareManager() {
  static const std::shared_ptr<SportsNetworkingDataManager> instance = [] {
    std::shared_ptr<SportsNetworkingDataManager> manager(new SportsNetworkingDataManager());
    manager->setUseDebugNetworkingInterface(false);
    manager->setupDefaultParameters();
    return manager;
  }();
  return instance;
}

SportsNetworkingDataManager::SportsNetworkingDataManager()
    : menuQueue_(std::make_unique<platform::DispatchQueue>(kMenuQueueLabel)),
      replyQueue_(std::make_shared<platform::DispatchQueue>(kReplyQueueLabel)) {
  // Done in the constructor so the entity classes are registered before a request of this manager
  // can bring back rows to build.
  entity_metadata::registerEntityClasses();
}

SportsNetworkingDataManager::~SportsNetworkingDataManager() = default;

// The flag belongs to the whole file, not to one manager, and is atomic because it is set on one
// thread while replies are being built on others. It takes effect in buildEach and buildAndSave;
// replies that build no stored entities do not consult it.
void SportsNetworkingDataManager::setDropsAnswers(bool drops) { answersDropped = drops; }

// Both clients get the reply queue before they are published under the lock, so a request running
// at the same time sees either an old client or a fully prepared new one. Without that queue,
// replies would not arrive where send and buildAndSave expect them. The lock is held just for the
// two assignments.
void SportsNetworkingDataManager::setUseDebugNetworkingInterface(bool useDebug) {
  auto resource = useDebug ? SportsHTTPClient::debugResourceClient() : SportsHTTPClient::resourceClient();
  auto user = useDebug ? SportsHTTPClient::debugUserClient() : SportsHTTPClient::userClient();
  resource->setCompletionQueue(replyQueue_);
  user->setCompletionQueue(replyQueue_);
  std::lock_guard<std::mutex> lock(mutex_);
  resourceClient_ = std::move(resource);
  userClient_ = std::move(user);
}

// Returns a shared_ptr copied under the lock, so a caller can go on using its client while
// setUseDebugNetworkingInterface swaps in another.
std::shared_ptr<SportsHTTPClient> SportsNetworkingDataManager::resourceClient() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return resourceClient_;
}

std::shared_ptr<SportsHTTPClient> SportsNetworkingDataManager::userClient() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return userClient_;
}

void SportsNetworkingDataManager::setupDefaultParameters() {
  platform::Parameters parameters{{"from", "8"}, {"version", "1.0"}};
  // Leaves out a parameter whose value is empty instead of sending the key without a value, for
  // instance when the bundle has no "CFBundleVersion".
  auto put = [&parameters](const char* key, const std::string& value) {
    if (!value.empty()) parameters[key] = value;
  };
  const platform::DeviceInfo device = platform::Device::currentDevice();
  put("device_model", device.model);
  put("system_name", device.systemName);
  put("system_version", device.systemVersion);
  put("devcice_id", platform::Device::identifierForVendor());
  put("localized_model", device.localizedModel);
  put("app_name", infoText("CFBundleName"));
  put("app_version", infoText("CFBundleShortVersionString"));
  put("app_build_version", infoText("CFBundleVersion"));
  defaultParameters_ = std::move(parameters);
}

// The single point through which send passes a transport error on its way to the caller; the error
// goes through unchanged.
platform::Error SportsNetworkingDataManager::transportErrorWithNetworkingError(const platform::Error& error) {
  return error;
}

// Works on a copy, so a request's own values never leak into the defaults. On the same key the
// request wins: an own "version" of "2" would replace the default "1.0" for that request alone.
platform::Parameters SportsNetworkingDataManager::parametersWith(const platform::Parameters& own) const {
  platform::Parameters parameters = defaultParameters_;
  for (const auto& [key, value] : own) parameters[key] = value;
  return parameters;
}

// The common path of the requests. onReply is called as it is, on the reply queue, so a method
// that hands results to the caller has to wrap its success handler itself; the failure handler is
// wrapped here. A method other than "POST" is sent as GET.
SportsNetworkingDataManager::Task SportsNetworkingDataManager::send(
    const std::shared_ptr<SportsHTTPClient>& client, const std::string& method, const std::string& path,
    const platform::Parameters& own, std::function<void(const Value& reply)> onReply,
    SportsErrorHandler failureHandler) {
  // Both run where the client hands replies over (the reply queue); what
  // reaches the caller goes to the main loop.
  auto success = [onReply = std::move(onReply)](const std::shared_ptr<platform::HttpTask>&, const Value& reply) {
    onReply(reply);
  };
  auto failure = [failureHandler = onMainLoop(std::move(failureHandler))](const std::shared_ptr<platform::HttpTask>&,
                                                                          const Error& error) {
    fail(failureHandler, transportErrorWithNetworkingError(error));
  };
  const auto parameters = parametersWith(own);
  return method == "POST" ? client->POST(path, parameters, std::move(success), std::move(failure))
                          : client->GET(path, parameters, std::move(success), std::move(failure));
}

// ------------------------------------------------------- Matches and boards

SportsNetworkingDataManager::Task SportsNetworkingDataManager::matchDetailsWithID(
    const std::string& matchId, SportsObjectHandler<Match> successHandler, SportsErrorHandler failureHandler) {
  handOverOnMainLoop(successHandler, failureHandler);
  return send(
      resourceClient(), "GET", "/sis-web/app/match/get", {{"id", matchId}},
      [successHandler, failureHandler](const Value& reply) {
        const Value data = reply["data"];
        // A reply without a dictionary in "data" counts as an answer that holds no match: the
        // success handler gets nullptr and the failure handler stays silent.
        if (!data.isObject()) {
          if (successHandler) successHandler(nullptr);
          return;
        }
        buildAndSave<std::shared_ptr<Match>>(
            [&data](const Context& context) { return Match::managedObjectWithMetadata(data, context); },
            [successHandler](const std::shared_ptr<Match>& match) {
              // The same match as an object of the main context; the one
              // built when it could not be saved there.
              std::shared_ptr<Match> inMain;
              // This runs on the main loop after the save chain has reported, so the main context
              // is used on its own thread. The built object belongs to the private context, and
              // its object ID is the link between the two.
              auto repository = currentDataRepository();
              if (auto main = repository ? repository->mainObjectContext() : nullptr; main && match) {
                inMain = std::dynamic_pointer_cast<Match>(main->objectWithID(match->objectID()));
              }
              // A null match, an absent main context and an object of another type all leave
              // inMain empty, and the caller then gets what the build returned.
              if (successHandler) successHandler(inMain ? inMain : match);
            },
            failureHandler);
      },
      failureHandler);
}

namespace {

// The match list replies of getAll and getLiveMatch.
std::function<void(const Value&)> matchListReply(const char* path, bool fromLiveRequest,
                                                 SportsListHandler<Match> successHandler,
                                                 SportsErrorHandler failureHandler) {
  // The returned function runs after the request method has ended, so the path pointer must
  // outlive the call; both callers pass a static constant. total and position describe the whole
  // reply and are set on each match, so a single row is enough to read them.
  return [path, fromLiveRequest, successHandler, failureHandler](const Value& reply) {
    const Value data = reply["data"];
    const Value infos = data["matchInfos"];
    // std::nullopt says the reply had no list at all, while an empty "matchInfos" array ends in an
    // empty list. Callers can tell the two apart.
    if (!data.isObject() || !infos.isArray()) {
      if (successHandler) successHandler(std::nullopt);
      return;
    }
    const int32_t total = data["limit"].intValue();
    const int32_t position = data["position"].intValue();
    buildAndSave<SportsList<Match>>(
        [&](const Context& context) {
          return buildEach<Match>(infos, path, context, [&](const std::shared_ptr<Match>& match) {
            match->setTotalValue(total);
            match->setPositionValue(position);
            // Set for live replies and otherwise left untouched: a getAll reply does not write
            // false.
            if (fromLiveRequest) match->setIsFromLiveRequestValue(true);
          });
        },
        [successHandler](const SportsList<Match>& matches) {
          if (successHandler) successHandler(matches);
        },
        failureHandler);
  };
}

}  // namespace

SportsNetworkingDataManager::Task SportsNetworkingDataManager::matchesWithQuery(
    const std::shared_ptr<PageableMatchQuery>& query, bool chooseHasEndedMatch,
    SportsListHandler<Match> successHandler, SportsErrorHandler failureHandler) {
  handOverOnMainLoop(successHandler, failureHandler);
  PageableMatchQuery q;
  // Matters when no query is given: the empty limit leads to the "20" below, whatever limit a new
  // query object starts with. A given query replaces q as a whole, and its own empty limit leads
  // to "20" as well.
  q.setLimit("");
  if (query) q = *query;
  platform::Parameters own;
  if (!q.eventID().empty()) own["eventId"] = q.eventID();
  // Limit, time and match state are always sent, with a fallback where the query leaves them
  // empty; the event id and the position are left out when empty.
  own["limit"] = q.limit().empty() ? "20" : q.limit();
  if (!q.position().empty()) own["position"] = q.position();
  own["nowTime"] = q.nowTime().empty() ? todayAsEightDigits() : q.nowTime();
  own["matchState"] = chooseHasEndedMatch ? "2" : "0,1";
  static constexpr const char* kPath = "/sis-web/app/match/getAll";
  // The success handler can be moved, but the failure handler is needed twice: in the reply
  // function for a missing store, and in send for transport errors.
  return send(resourceClient(), "GET", kPath, own,
              matchListReply(kPath, false, std::move(successHandler), failureHandler), failureHandler);
}

SportsNetworkingDataManager::Task SportsNetworkingDataManager::liveMatchesWithPageNumber(
    int64_t pageNumber, int64_t pageSize, bool chooseHasEndedMatch, SportsListHandler<Match> successHandler,
    SportsErrorHandler failureHandler) {
  handOverOnMainLoop(successHandler, failureHandler);
  // The position is the page number itself, not a row offset as in the news requests: page 2 sends
  // "2" whatever the page size. A page size of zero or less is replaced by "20".
  platform::Parameters own{
      {"limit", pageSize > 0 ? std::to_string(pageSize) : "20"},
      {"position", std::to_string(pageNumber)},
      {"matchState", chooseHasEndedMatch ? "2" : "0,1"},
  };
  static constexpr const char* kPath = "/sis-web/app/match/getLiveMatch";
  return send(resourceClient(), "GET", kPath, own,
              matchListReply(kPath, true, std::move(successHandler), failureHandler), failureHandler);
}

SportsNetworkingDataManager::Task SportsNetworkingDataManager::liveMatchStatusWithIDArray(
    const std::vector<std::string>& ids, SportsListHandler<Match> successHandler, SportsErrorHandler failureHandler) {
  handOverOnMainLoop(successHandler, failureHandler);
  // The ids "7" and "9" become "7,9", with no comma at either end. For an empty list the "ids"
  // parameter is left out, and the request is sent all the same.
  std::string joined;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) joined += ",";
    joined += ids[i];
  }
  platform::Parameters own;
  if (!joined.empty()) own["ids"] = joined;
  return send(
      resourceClient(), "GET", "/sis-web/app/match/getMatchStatusByMatchIds", own,
      [successHandler, failureHandler](const Value& reply) {
        const Value data = reply["data"];
        if (!data.isArray()) {
          if (successHandler) successHandler(std::nullopt);
          return;
        }
        buildAndSave<SportsList<Match>>(
            [&data](const Context& context) {
              // No extra is given, so the matches carry just what the reply's rows hold; total,
              // position and the live mark are not written here.
              return buildEach<Match>(data, "/sis-web/app/match/getMatchStatusByMatchIds", context);
            },
            [successHandler](const SportsList<Match>& matches) {
              if (successHandler) successHandler(matches);
            },
            failureHandler);
      },
      failureHandler);
}

SportsNetworkingDataManager::Task SportsNetworkingDataManager::scoreboardWithMatchID(
    const std::string& id, SportsListHandler<ScoreBoard> successHandler, SportsErrorHandler failureHandler) {
  handOverOnMainLoop(successHandler, failureHandler);
  return send(
      resourceClient(), "GET", "/sis-web/score/get", {{"id", id}},
      [successHandler](const Value& reply) {
        // Missing data is not told apart from an empty board here: both give an empty list, never
        // std::nullopt.
        if (successHandler) successHandler(boardRows<ScoreBoard>(reply["data"], "/sis-web/score/get"));
      },
      failureHandler);
}

SportsNetworkingDataManager::Task SportsNetworkingDataManager::shooterboardWithMatchID(
    const std::string& id, SportsListHandler<ShooterBoard> successHandler, SportsErrorHandler failureHandler) {
  handOverOnMainLoop(successHandler, failureHandler);
  return send(
      resourceClient(), "GET", "/sis-web/shooterScore/get", {{"id", id}},
      [successHandler](const Value& reply) {
        if (!successHandler) return;
        // Unlike the other two boards, this one reports a reply without a "data" key as
        // std::nullopt. A "data" that is present but null or empty still gives an empty list
        // through boardRows.
        if (reply["data"].isAbsent()) {
          successHandler(std::nullopt);
        } else {
          successHandler(boardRows<ShooterBoard>(reply["data"], "/sis-web/shooterScore/get"));
        }
      },
      failureHandler);
}

SportsNetworkingDataManager::Task SportsNetworkingDataManager::assistsboardWithMatchID(
    const std::string& id, SportsListHandler<AssistsBoard> successHandler, SportsErrorHandler failureHandler) {
  handOverOnMainLoop(successHandler, failureHandler);
  return send(
      resourceClient(), "GET", "/sis-web/assistsScore/get", {{"id", id}},
      [successHandler](const Value& reply) {
        // As in scoreboardWithMatchID, a reply without data hands over an empty list.
        if (successHandler) successHandler(boardRows<AssistsBoard>(reply["data"], "/sis-web/assistsScore/get"));
      },
      failureHandler);
}

// ----------------------------------------------------------------- News

namespace {

// Stores the descriptors of a list (each given extra) and hands them over;
// a reply without its list hands over an empty list, so the caller always
// hears back.
void deliverDescriptors(const Value& list, const char* path,
                        std::function<void(const std::shared_ptr<NewsDescriptor>&)> extra,
                        SportsListHandler<NewsDescriptor> successHandler, SportsErrorHandler failureHandler) {
  if (!list.isArray()) {
    if (successHandler) successHandler(SportsList<NewsDescriptor>{});
    return;
  }
  // list and extra are captured by reference, which holds because buildAndSave returns only after
  // the build has run. The success handler is copied, since it is called later on the main loop.
  buildAndSave<SportsList<NewsDescriptor>>(
      [&](const Context& context) { return buildEach<NewsDescriptor>(list, path, context, extra); },
      [successHandler](const SportsList<NewsDescriptor>& descriptors) {
        if (successHandler) successHandler(descriptors);
      },
      std::move(failureHandler));
}

}  // namespace

SportsNetworkingDataManager::Task SportsNetworkingDataManager::recommendNewsDescriptorsWithPageNumber(
    int64_t pageNumber, int64_t pageSize, SportsListHandler<NewsDescriptor> successHandler,
    SportsErrorHandler failureHandler) {
  handOverOnMainLoop(successHandler, failureHandler);
  // Pages count from zero: with a size of 20, page 0 starts at row 0 and page 2 at row 40. The
  // size is sent as given, without a fallback.
  platform::Parameters own{{"start", std::to_string(pageNumber * pageSize)}, {"size", std::to_string(pageSize)}};
  return send(
      resourceClient(), "GET", "/sis-web/app/news/getRecommendNews", own,
      [successHandler, failureHandler](const Value& reply) {
        deliverDescriptors(
            reply["data"], "/sis-web/app/news/getRecommendNews",
            [](const std::shared_ptr<NewsDescriptor>& d) { d->setIsRecommendValue(true); }, successHandler,
            failureHandler);
      },
      failureHandler);
}

SportsNetworkingDataManager::Task SportsNetworkingDataManager::newsDescriptorsWithChannelType(
    int64_t channelType, const std::string& channelID, int64_t pageNumber, int64_t pageSize,
    SportsListHandler<NewsDescriptor> successHandler, SportsErrorHandler failureHandler) {
  handOverOnMainLoop(successHandler, failureHandler);
  platform::Parameters own{{"type", std::to_string(channelType)},
                           {"start", std::to_string(pageNumber * pageSize)},
                           {"size", std::to_string(pageSize)}};
  // Without a channel id the parameter is left out, and the service is asked by type alone.
  if (!channelID.empty()) own["id"] = channelID;
  return send(
      resourceClient(), "GET", "/sis-web/app/news/getAll", own,
      [successHandler, failureHandler, channelType, channelID, pageNumber](const Value& reply) {
        // The stamping function may capture by reference, since it is used only during the build,
        // before deliverDescriptors returns. The reply lambda around it outlives the request
        // method and so holds copies of the page and channel values.
        deliverDescriptors(
            reply["data"]["newsInfos"], "/sis-web/app/news/getAll",
            [&](const std::shared_ptr<NewsDescriptor>& d) {
              // The page, channel type and channel id come from the request, not from the reply.
              // They are set before the save, so a stored descriptor keeps the channel and page it
              // was fetched for.
              d->setPageValue(static_cast<int32_t>(pageNumber));
              d->setSourceTypeValue(static_cast<int32_t>(channelType));
              d->setSourceID(channelID);
            },
            successHandler, failureHandler);
      },
      failureHandler);
}

SportsNetworkingDataManager::Task SportsNetworkingDataManager::newsDetailsWithID(
    const std::string& newsId, int64_t type, SportsObjectHandler<News> successHandler,
    SportsErrorHandler failureHandler) {
  handOverOnMainLoop(successHandler, failureHandler);
  platform::Parameters own{{"type", std::to_string(type)}};
  if (!newsId.empty()) own["id"] = newsId;
  return send(
      resourceClient(), "GET", "/sis-web/app/news/getNewsById", own,
      [successHandler, failureHandler](const Value& reply) {
        const Value data = reply["data"];
        // Data that is not a dictionary ends in success with nullptr, as in matchDetailsWithID.
        // Here, though, the object handed over is the one built on the private context, without a
        // lookup in the main one.
        if (!data.isObject()) {
          if (successHandler) successHandler(nullptr);
          return;
        }
        buildAndSave<std::shared_ptr<News>>(
            [&data](const Context& context) { return News::managedObjectWithMetadata(data, context); },
            [successHandler](const std::shared_ptr<News>& news) {
              if (successHandler) successHandler(news);
            },
            failureHandler);
      },
      failureHandler);
}

SportsNetworkingDataManager::Task SportsNetworkingDataManager::relatedNewsDescriptorsWithID(
    const std::string& newsId, const std::string& type, SportsListHandler<NewsDescriptor> successHandler,
    SportsErrorHandler failureHandler) {
  handOverOnMainLoop(successHandler, failureHandler);
  platform::Parameters own;
  if (!newsId.empty()) own["id"] = newsId;
  if (!type.empty()) own["type"] = type;
  return send(
      resourceClient(), "GET", "/sis-web/app/news/getByNewsId", own,
      [successHandler, failureHandler](const Value& reply) {
        // The null extra means the descriptors are stored as the reply describes them, with no
        // recommend mark, page or source set.
        deliverDescriptors(reply["data"], "/sis-web/app/news/getByNewsId", nullptr, successHandler, failureHandler);
      },
      failureHandler);
}

SportsNetworkingDataManager::Task SportsNetworkingDataManager::headlinesWithSuccessHandler(
    SportsListHandler<FocusItem> successHandler, SportsErrorHandler failureHandler) {
  handOverOnMainLoop(successHandler, failureHandler);
  return send(
      resourceClient(), "GET", "/sis-web/app/news/getFocusPic", {},
      [successHandler](const Value& reply) {
        const Value data = reply["data"];
        // Only a reply without "blockContent" gives std::nullopt. When the key is there but holds
        // neither a list nor a dictionary, the caller gets an empty list.
        if (!data.isObject() || !data.contains("blockContent")) {
          if (successHandler) successHandler(std::nullopt);
          return;
        }
        const Value block = data["blockContent"];
        SportsList<FocusItem> items;
        if (block.isArray()) {
          for (const Value& element : replyRows(block, "/sis-web/app/news/getFocusPic")) {
            if (!element.isObject()) continue;
            if (auto item = FocusItem::createFocusItemWithJsonDic(element)) items.push_back(item);
          }
        } else if (block.isObject()) {
          if (auto item = FocusItem::createFocusItemWithJsonDic(block)) items.push_back(item);
        }
        // An empty result is not passed to the archive, so a reply without usable items does not
        // write an empty list there. This runs on the reply queue, before the caller hears of the
        // items.
        if (!items.empty()) FocusItem::archiverDataWithArray(items);
        if (successHandler) successHandler(items);
      },
      failureHandler);
}

// ------------------------------------------------------------------ Menus

SportsNetworkingDataManager::Task SportsNetworkingDataManager::appMenusWithEntryType(
    int64_t entryType, SportsListHandler<MenuItem> successHandler, SportsErrorHandler failureHandler) {
  handOverOnMainLoop(successHandler, failureHandler);
  // The reply lambda holds the manager weakly, so a request under way does not keep it alive.
  std::weak_ptr<SportsNetworkingDataManager> weakSelf = weak_from_this();
  return send(
      resourceClient(), "GET", "/sis-web/app/setting/getMenu", {{"type", std::to_string(entryType)}},
      [weakSelf, entryType, successHandler, failureHandler](const Value& reply) {
        Value working = Value::array();
        // The built-in entry goes in first, so it leads the list and gets order index 0. If the
        // reply has no list, it is the only entry, and the caller still hears a success.
        working.append(syntheticMenu(entryType));
        for (const Value& element : replyRows(reply["data"], "/sis-web/app/setting/getMenu")) working.append(element);
        auto self = weakSelf.lock();
        // With the manager gone there is no menu queue to build on, so the call ends here and
        // neither handler runs.
        if (!self) return;
        // One reply at a time, in arrival order.
        self->menuQueue_->barrierAsync([working, successHandler, failureHandler] {
          buildAndSave<SportsList<MenuItem>>(
              [&working](const Context& context) {
                SportsList<MenuItem> items;
                // The menus are not built by buildEach because each needs its place in the
                // finished list. The answersDropped flag is therefore not looked at between rows,
                // only by buildAndSave once all are built.
                for (const Value& element : working.elements()) {
                  if (!element.isObject()) continue;
                  auto item = MenuItem::managedObjectWithMetadata(element, context);
                  if (!item) continue;
                  // The index is the number of items kept so far, taken before this one is added,
                  // so skipped rows leave no gaps. With the built-in entry, a row, an unusable row
                  // and another row, the indexes are 0, 1 and 2.
                  item->setOrderIndexValue(static_cast<int16_t>(items.size()));
                  items.push_back(item);
                }
                return items;
              },
              [successHandler](const SportsList<MenuItem>& items) {
                if (successHandler) successHandler(items);
              },
              failureHandler);
        });
      },
      failureHandler);
}

// ------------------------------------------------------ Campaign and account

SportsNetworkingDataManager::Task SportsNetworkingDataManager::spreadingAdvertisementInfoWithSuccessHandler(
    SportsListHandler<ExtensionData> successHandler, SportsErrorHandler failureHandler) {
  handOverOnMainLoop(successHandler, failureHandler);
  return send(
      resourceClient(), "GET", "/sis-web/app/extension/getExtension", {},
      [successHandler](const Value& reply) {
        SportsList<ExtensionData> records;
        const Value data = reply["data"];
        // replyRows returns nothing for data that is not a list, so the caller gets an empty list
        // then, not std::nullopt or a failure.
        for (const Value& element : replyRows(data, "/sis-web/app/extension/getExtension")) {
          if (!element.isObject()) continue;
          if (auto record = ExtensionData::createExtensionDataWithJsonDic(element)) records.push_back(record);
        }
        if (successHandler) successHandler(records);
      },
      failureHandler);
}

SportsNetworkingDataManager::Task SportsNetworkingDataManager::assignPremierLeagueSeasonTicketsForUser(
    const std::string& userId, SportsReplyHandler successHandler, SportsErrorHandler failureHandler) {
  handOverOnMainLoop(successHandler, failureHandler);
  return send(
      resourceClient(), "GET", "/sis-web/app/operation/giveSeasonBag", {{"uid", userId}},
      [successHandler](const Value& reply) {
        // The whole reply is handed over, not just its "data", and nothing in it is checked here;
        // judging the outcome is left to the caller.
        if (successHandler) successHandler(reply);
      },
      failureHandler);
}

namespace {

// The user keys of a reply's data name a user when their "uid" is a
// non-empty text or a number: the signed-in record keeps it as its user id
// and signs on to the comments service with it.
bool namesAUser(const Value& userKeys) {
  if (!userKeys.isObject()) return false;
  const Value uid = userKeys["uid"];
  // The text test comes first so that stringValue is read only when there is a text. A number
  // passes whatever its value, 0 included, while "" does not.
  return uid.isNumber() || (uid.isString() && !uid.stringValue()->empty());
}

}  // namespace

// Shared by the sign-in and profile requests, which leave the wrapping of their handlers to it.
// uidKeys tells where the user's keys lie: directly in "data" when true, under "data.user" when
// false. A reply without a usable user is a failure here, whereas a match or news reply without
// its object is a success with nullptr.
SportsNetworkingDataManager::Task SportsNetworkingDataManager::userRequest(
    const std::shared_ptr<SportsHTTPClient>& client, const std::string& method, const std::string& path,
    const platform::Parameters& own, bool uidKeys, SportsObjectHandler<UserInfo> successHandler,
    SportsErrorHandler failureHandler) {
  handOverOnMainLoop(successHandler, failureHandler);
  return send(
      client, method, path, own,
      [uidKeys, successHandler, failureHandler](const Value& reply) {
        const Value data = reply["data"];
        if (!data.isObject()) {
          // A reply that carries no user ends the call as a failure.
          fail(failureHandler, dataManagerError(kSportsDataManagerErrorUnexpectedData,
                                                "The reply carries no user", data));
          return;
        }
        // Nor does one whose user has no uid ({}, a "user" that is not a
        // dictionary, a uid missing, empty, or neither a text nor a number).
        // Only the uid goes with the error: the data may hold tokens.
        const Value userKeys = uidKeys ? data : data["user"];
        if (!namesAUser(userKeys)) {
          fail(failureHandler, dataManagerError(kSportsDataManagerErrorUnexpectedData,
                                                "The reply carries no user", userKeys["uid"]));
          return;
        }
        // Either factory gets the whole data, not userKeys; uidKeys just selects the one that
        // reads the matching layout. Using the wrong one would look for the uid in a place that
        // namesAUser has not checked.
        auto user = uidKeys ? UserInfo::createUserInfoUidWithJsonDic(data) : UserInfo::createUserInfoWithJsonDic(data);
        if (successHandler) successHandler(user);
      },
      failureHandler);
}

SportsNetworkingDataManager::Task SportsNetworkingDataManager::signinWithUsername(
    const std::string& username, const std::string& password, SportsObjectHandler<UserInfo> successHandler,
    SportsErrorHandler failureHandler) {
  // The false says that this reply keeps the user under "user" inside its data, as do the OAuth
  // and token requests below.
  return userRequest(userClient(), "POST", "/sis-web/user/login/phone", {{"loginname", username}, {"password", password}},
                     false, std::move(successHandler), std::move(failureHandler));
}

SportsNetworkingDataManager::Task SportsNetworkingDataManager::signinWithOAuthCredentials(
    const std::shared_ptr<OAuthCredentials>& credentials, SportsObjectHandler<UserInfo> successHandler,
    SportsErrorHandler failureHandler) {
  // Missing credentials do not stop the request: provider, openid and access token are then sent
  // as empty texts, and the refusal is left to the service. An absent open id or token is treated
  // the same way.
  platform::Parameters own{{"provider", providerName(credentials ? credentials->providerType() : -1)},
                           {"openid", credentials ? credentials->openID().value_or("") : ""},
                           {"access_token", credentials ? credentials->accessToken().value_or("") : ""}};
  // Sent only when the credentials hold an app key, unlike the three fields above, which are
  // present in each request.
  if (credentials && credentials->appKey()) own["appkey"] = *credentials->appKey();
  return userRequest(userClient(), "POST", "/sis-web/user/oauth/phone", own, false, std::move(successHandler),
                     std::move(failureHandler));
}

SportsNetworkingDataManager::Task SportsNetworkingDataManager::userProfileWithAccessToken(
    const std::string& accessToken, SportsObjectHandler<UserInfo> successHandler, SportsErrorHandler failureHandler) {
  // A client of its own, so the token travels in a header of this request
  // only and never in a URL.
  auto client = SportsHTTPClient::userClient();
  // setUseDebugNetworkingInterface prepares only the two shared clients, so this one needs the
  // reply queue set here, before it sends.
  client->setCompletionQueue(replyQueue_);
  client->requestSerializer()->setValueForHTTPHeaderField("Bearer " + accessToken, "Authorization");
  return userRequest(client, "GET", "/sis-web/user/token", {}, false, std::move(successHandler),
                     std::move(failureHandler));
}

SportsNetworkingDataManager::Task SportsNetworkingDataManager::userProfileWithID(
    const std::string& userId, SportsObjectHandler<UserInfo> successHandler, SportsErrorHandler failureHandler) {
  // The id becomes part of the path, so it is encoded to keep reserved characters in it from
  // changing the URL. The true says that this reply has the user's keys directly in its data.
  return userRequest(userClient(), "GET", "/sis-web/user/uid/" + platform::percentEncode(userId), {}, true,
                     std::move(successHandler), std::move(failureHandler));
}

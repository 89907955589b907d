#pragma once
// The one process-wide object behind the engine's C entry points. It turns
// the start parameter string into configuration keys, holds the data
// directory (its lock, taken before anything in it is opened: one engine per
// directory), brings up the shared services (log, log pipe, configuration,
// environment, storage pool, and the services other modules register; a
// missing data or cache directory is made, private to the user), starts the
// local HTTP server and runs
// the engine's single event loop on a thread of its own; exit takes all of
// it down again in order. Every other engine object lives on that loop.
//
// The entry points call it from the application's thread; it reaches engine
// objects from there only to start and stop, and otherwise posts work onto
// the loop.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/common/asio.h"
#include "engine/core/common/engine_folders.h"
#include "engine/core/common/service_hooks.h"
#include "engine/core/common/singleton.h"
#include "engine/core/entrance/hls_server.h"
#include "engine/core/entrance/log_pipe.h"
#include "engine/json/value.h"

namespace core::common {
class Log;
}

namespace core::entrance {

// The build time in the compiler's form (the version is the environment's).
const char* engineBuildTime();

// The start parameter string with the defaults appended that it lacks, each
// only when its key text occurs nowhere in the string: "&app_id=4000",
// "&port=6990", "&ostype=ios", "&hwtype=iPhone", "&log_type=3".
std::string completeStartParams(const std::string& params);

// The start string with the values of secret items hidden, for the console.
std::string startParamsForDisplay(const std::string& params);

// What engine_main --help prints: the start keys with their defaults and the
// settings people set most.
std::string startParamsHelp();

// Checks a start string before an engine starts with it. false with a
// one-line reason when a value cannot be used: a port that is not a number
// from 0 to 65535, or "settings" that are not a JSON object. The start keys
// and settings that nothing reads are listed in unread.
bool checkStartParams(const std::string& params, std::string& error, std::vector<std::string>& unread);

class MainService : public core::common::Singleton<MainService> {
 public:
  // Configuration keys of the local server beyond the start-string table.
  // The address it listens on (a setting, 127.0.0.1 by default).
  static constexpr const char* kAddressKey = "core.entrance.hlsServer.address";
  static constexpr const char* kDefaultAddress = "127.0.0.1";
  // The start key whose value (a JSON object of configuration keys and
  // values) carries deployment settings that have no start key of their own,
  // such as service hosts and signing secrets.
  static constexpr const char* kSettingsStartKey = "settings";
  // The partner DNS switches and the root domain they select.
  static constexpr const char* kPartnerDnsKey = "partner_dns";
  static constexpr const char* kPartnerDnsSecondKey = "partner_dns2";
  static constexpr const char* kPartnerRootDomain = "family-a.invalid";

  // Shared services whose modules plug into the start and the stop: the
  // hooks of core::common::ServiceHooks, which a module may also add there.
  using SharedServiceHooks = core::common::ServiceHooks::Hooks;
  static void addSharedServiceHooks(SharedServiceHooks hooks);
  // Runs on every new local server before it is configured (the modules set
  // its optional parts).
  static void addServerPlugin(std::function<void(HlsServer& server)> plugin);
  // Forgets every hook and plugin (tests).
  static void clearHooks();

  MainService();
  // Runs exit() while the event loop exists.
  virtual ~MainService();
  MainService(const MainService&) = delete;
  MainService& operator=(const MainService&) = delete;

  // True when the server listens and the engine thread runs.
  virtual bool initialize(const std::string& params);
  // Takes everything down (joins the engine thread); always 1. Refused on the
  // engine thread itself.
  virtual int32_t exit();
  // The engine thread's body.
  void run();

  // parameters[key] = value; used before initialize.
  void setConfig(const std::string& key, const json::Value& value);
  // The start string's items written as configuration keys. The paths of
  // "data_dir", "dcache_dir" and "log_file" are normalised; a relative one
  // with ".." is refused. A number the engine cannot take as given (not a
  // whole number, out of its range) is replaced by the value taken, and
  // startWarnings() says so, one line per item, logged once the log exists.
  void parseParams(const std::string& params);
  const std::vector<std::string>& startWarnings() const { return startWarnings_; }
  void createLogPipe();

  // The port the local server last listened on (0 before that, or without a
  // server). Any thread.
  int32_t port() const;
  // The local server's liveness check (posted to the loop); 1 when there is
  // a server, else 0.
  int32_t activate();
  // Posting forms of the entry points; nothing is posted while the loop, or
  // the local server (network type) or the environment (the other two), is
  // missing.
  void setNetworkType(int32_t type);
  void setSystemProxy(const std::string& url);
  void cacheData(const std::string& key, const std::string& data);

  const json::Value& parameters() const { return params_; }
  const std::shared_ptr<HlsServer>& server() const { return server_; }
  const std::shared_ptr<boost::asio::io_context>& ioContext() const { return io_; }
  bool threadRunning() const { return thread_ != nullptr; }

  // Calendar seconds of the first initialize of the process (0 before it).
  static int64_t engineStartTime();
  // Whether the shared services exist.
  static bool servicesReady();

  // Why the last initialize of this process failed, in one line ("" when it
  // did not fail for a reason the caller can act on).
  static std::string startFailure();

 private:
  bool startSharedServices();
  void stopSharedServices();
  void logNetworkInterfaces();

  std::shared_ptr<boost::asio::io_context> io_;
  std::shared_ptr<std::thread> thread_;
  std::shared_ptr<LogPipeDefault> logPipe_;
  std::shared_ptr<HlsServer> server_;
  json::Value params_{json::objectValue};
  std::vector<std::string> refusedItems_;  // start items logged once the log exists
  std::vector<std::string> startWarnings_;  // numbers taken otherwise than given
  std::vector<std::string> unreadItems_;   // start keys and settings nothing reads
  // The data directory held and locked, and the folders settings name:
  // made by the start, handed to the parts, let go after the stop.
  std::shared_ptr<common::EngineFolders> folders_;
  std::atomic<int32_t> port_{-1};
};

}  // namespace core::entrance

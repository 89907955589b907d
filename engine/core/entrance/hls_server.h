#pragma once
// The engine's local HTTP server. The platform's media player and the
// application bridge reach the engine only through it, on the loopback port
// the main service opens: the player fetches playlists and segments, the
// bridge steers channels, asks for state and drives downloads, the support
// session and the speed test. It owns those parts (each plugged in by its own
// module, see server_parts.h), ticks every 5 s while the event loop runs,
// decodes request parameters and routes every request by exact,
// case-sensitive path; a path no route knows gets 404 "404 - Page Not Found".
//
// Only the media routes ("/play", "/play/slice(s)", "/play/cache(s)",
// "/stream...") carry "Access-Control-Allow-Origin: *"; control, state, log,
// download, support and speed replies do not. Those routes also answer 403
// to a request whose Host header names another host or port than this
// server's (a page of another site reaching us through its own name).
//
// Held by a std::shared_ptr. Everything runs on the engine's event-loop
// thread; activate() may be called from any thread (it only posts).
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "engine/core/common/system_stats.h"
#include "engine/core/common/timer.h"
#include "engine/core/entrance/log_pipe.h"
#include "engine/core/entrance/server_parts.h"
#include "engine/core/supernode/http_connection.h"
#include "engine/core/supernode/http_server.h"
#include "engine/json/value.h"
#include "engine/tools/collector/support_callback.h"

namespace core::supernode {
class Enviroment;
}

namespace core::entrance {

class HlsServer : public core::supernode::HttpServer,
                  public core::supernode::HttpConnectionListener,
                  public tools::collector::SupportCallback,
                  public std::enable_shared_from_this<HlsServer> {
 public:
  using HttpConnection = core::supernode::HttpConnection;

  static constexpr uint32_t kBackupPort = 6188;
  static constexpr int64_t kTickInterval = 5'000'000;        // µs
  static constexpr int64_t kNotifierTimeout = 300'000'000;   // µs
  // Inflated "defb64" play URLs longer than this are refused.
  static constexpr size_t kMaxInflatedUrlSize = 64 * 1024;

  // Every path the server knows, in table order.
  enum class Route {
    kNone,
    kStream,
    kPlay,
    kPlayStop,
    kPlayPause,
    kPlayResume,
    kPlaySlice,
    kPlayFile,
    kPlayCache,
    kControlParams,
    kShowPlayer,
    kShowConsole,
    kCrossDomain,
    kLogPipe,
    kLogText,
    kStateOk,
    kStateAll,
    kStateCurrent,
    kStateDownloads,
    kStatePlay,
    kStateList,
    kStateResource,
    kStateConfig,
    kDownloadAdd,
    kDownloadAction,
    kDownloadOffline,
    kDownloadOnline,
    kSupportOpen,
    kSupportStop,
    kSupportState,
    kSpeedStart,
    kSpeedResult,
    kSpeedStop,
  };
  struct RouteMatch {
    Route route = Route::kNone;
    std::string action;  // the download action word
    bool media = false;  // answered with "Access-Control-Allow-Origin: *"
  };
  static RouteMatch matchRoute(const std::string& path);
  // An RTSP request target in absolute form ("rtsp://host[:port]/path"):
  // the scheme and host go, so that the path is routed like a relative one.
  // Anything else is left as it is.
  static void stripRtspAuthority(std::string& target);

  // engineStartTime: calendar seconds of the first engine start. The log
  // pipe may be null.
  HlsServer(int64_t engineStartTime, boost::asio::io_context& io, std::shared_ptr<LogPipe> logPipe);
  // Runs shutdown().
  ~HlsServer() override;

  // The base start; on success the bound port goes to the environment and to
  // listenPort().
  bool start(const std::string& address, uint32_t& port, bool fallback, bool reuseAddress) override;
  // The base stop (the acceptor and every connection close), then the
  // waiting player requests are closed and dropped. Always true.
  bool stop() override;
  // The base restart; false and nothing done while stopped.
  bool restart() override;

  // Reads the channel manager's capacity ("logic.channel.channelCapacity",
  // clamped to 1..10), its default multi mode, its played-history key and the
  // watchdog switch ("core.entrance.hlsServer.autoActive"), the head and
  // send time-outs ("core.entrance.hlsServer.headTimeout", "...sendTimeout",
  // seconds, at least 1), and the hosts of the test and console pages, each
  // only when present.
  void configure(const json::Value& params);
  // start(), then the channel manager's start, the download manager's
  // initialisation and the 5 s tick. When the channel manager cannot start,
  // the listening socket is closed again and listenPort() reads 0, so no
  // port looks ready while nothing would serve it.
  bool startService(const std::string& address, uint32_t& port, bool fallback, bool reuseAddress);
  // Stops the server, the support session (its logs cleared), the download
  // manager, the channel manager and the speed test, and the tick. True.
  bool shutdown();
  // Sets the environment's network type, stops the support session when the
  // network turns mobile, and lets the channel manager follow at once.
  void setNetworkType(int32_t type);
  // Checks on the event loop that the listening socket still answers and
  // restarts the server when it does not. Nothing happens while stopped.
  // Any thread.
  void activate();

  // Every decoded query item as a string member of out.
  static void parseParams(HttpConnection* connection, json::Value& out);
  // The stream URL of a play request: the "url" item decoded by its "enc"
  // item (empty or "base64": Base64, where spaces stand for "+"; "defb64":
  // Base64 then inflated, kept as given when that fails; anything else: as
  // given). A decoded loopback URL of this engine ("http://127.0...") with
  // its own "url" item is unwrapped once, unless it names the data cache.
  static void decodePlayUrl(HttpConnection* connection, std::string& url, std::string& encoding);
  static void decodePlayUrl(const std::map<std::string, std::string>& query, std::string& url,
                            std::string& encoding);

  bool onRequest(HttpConnection* connection) override;

  // "/play/file": no file is played; 404 at once.
  bool handlePlayFile(HttpConnection* connection);
  // "/play/cache" and "/play/caches/...": the data cache entry of the "key"
  // item with the "mime" item as its type ("text/plain" when absent), or 404
  // "Cache Not Found".
  bool handlePlayCache(HttpConnection* connection);
  bool handleStateOk(HttpConnection* connection);
  bool handleStateAll(HttpConnection* connection);
  bool handleStateList(HttpConnection* connection);
  bool handleStateResource(HttpConnection* connection);
  bool handleLogPipe(HttpConnection* connection);
  bool handleLogText(HttpConnection* connection);

  // "/state/config": the styled running configuration.
  bool handleStateConfig(HttpConnection* connection);
  // "/state/current": the engine's times and the channel manager's global
  // state, or with "ozm" of 1 or more the system report; compressed when the
  // client accepts it.
  bool handleStateCurrent(HttpConnection* connection);
  // "/state/play": the state of the channel of the stream URL (the channel
  // side answers; 404 without one).
  bool handleStatePlay(HttpConnection* connection);
  // "/control/params": applyControlParams on the query items.
  bool handleControlParams(HttpConnection* connection);
  // "/crossdomain.xml": the Flash policy allowing any domain.
  bool handleCrossDomain(HttpConnection* connection);
  // "/show-player": a test page playing the "url" item (by its "enc" item),
  // or the configured live test stream.
  bool handleShowPlayer(HttpConnection* connection);
  // "/show-console", "/ozm": a page framing the remote console for the
  // request's host.
  bool handleShowConsole(HttpConnection* connection);
  // "/support/open": the support session answers once its state is known.
  bool handleSupportOpen(HttpConnection* connection);
  // "/support/stop": {"errorCode":0}.
  bool handleSupportStop(HttpConnection* connection);
  // "/support/state": the session's status.
  bool handleSupportState(HttpConnection* connection);
  // "/speed/start": items "size" (2), "timeout" (100 s) and "node" (6, at
  // most 6); {"result":"success"} or "failed".
  bool handleSpeedStart(HttpConnection* connection);
  // "/speed/result": JSON for the "format" item "json", else XML.
  bool handleSpeedResult(HttpConnection* connection);
  // "/speed/stop": {"result":"success"} or "failed".
  bool handleSpeedStop(HttpConnection* connection);
  static constexpr int32_t kMaxSpeedTestNodes = 6;

  // The download routes, served by the download manager (404 without one),
  // each answering compact JSON. "/download/add" and "/download/readd" add
  // a task from the "url" item (decoded like a play URL; "taskid" defaults
  // to the MD5 of "filepath") and answer {"state":{"code","msg"}}; the
  // actions answer code 1 " successes" when they acted (followed by ": " and
  // what a delete with its files kept of what is not the download's), else
  // 0 " failed: " and why ("task not found", "task already paused", a
  // save's failure);
  // "/download/offline" and "/download/online" answer {}.
  bool handleDownloadAdd(HttpConnection* connection);
  bool handleDownloadAction(HttpConnection* connection, const std::string& action);
  bool handleDownloadOffline(HttpConnection* connection);
  bool handleDownloadOnline(HttpConnection* connection);
  // "/state/downloads": the module's version, build and current time and the
  // tasks under "state"."resources" (JSON whatever "format" asks), answered
  // when the download manager has listed them (later for a long list).
  bool handleStateDownloads(HttpConnection* connection);

  // Applies run-time control keys (the query items, in name order) and
  // writes each applied key's new value into reply, then "errorCode" (0; 2
  // for custom parameters that are not a JSON object of scalar members of
  // at most kMaxCustomParamsSize bytes; 20 for a key not supported, the
  // proxy keys included: the proxy is the embedding application's to set)
  // and "errorDetails" of the last item that failed. The channels hear the
  // items afterwards.
  void applyControlParams(const std::map<std::string, std::string>& items, json::Value& reply);
  static constexpr size_t kMaxCustomParamsSize = 4096;

  // Whether a request may reach a control, state, log, download, support or
  // speed route: without a Host header, or with one naming this server's
  // address or "localhost", and this server's port when it names one.
  bool hostAllowed(HttpConnection* connection) const;

  // The report of the engine and the device (the support session's and
  // "/state/current?ozm=1"'s): "module", "system", "enviroment", "support",
  // the channel manager's "manager" and "channels", and with "needLogPipe"
  // the newest log records newer than lastLogTime, which is raised to the
  // newest one's time.
  void onSupportReport(const json::Value& params, json::Value& report, int64_t& lastLogTime);
  void collect(const json::Value& params, json::Value& report, int64_t& lastLogTime) override {
    onSupportReport(params, report, lastLogTime);
  }
  // The report's "system" part: host, clocks, CPU, memory, storage, and on
  // request the processes, this process and the network interfaces.
  void buildSystemReport(const json::Value& params, json::Value& out);
  // Samples the CPU counters (and the process record when wanted), at most
  // once per kStatsRefreshInterval of the engine clock.
  void updateSystemStats(bool processWanted);
  static constexpr int64_t kStatsRefreshInterval = 500'000;  // µs

  // Deployment settings of the test and console pages.
  static constexpr const char* kConsoleHostKey = "core.entrance.hlsServer.consoleHost";
  static constexpr const char* kTestStreamHostKey = "core.entrance.hlsServer.testStreamHost";
  static constexpr const char* kTestStreamIdKey = "core.entrance.hlsServer.testStreamId";
  static constexpr const char* kDefaultConsoleHost = "console.service.invalid";
  static constexpr const char* kDefaultTestStreamHost = "test-stream.service.invalid";
  static constexpr const char* kDefaultTestStreamId = "test";
  // The load-balancing URL of the live test stream "/show-player" plays,
  // signed like a live request ("key" empty without a signing secret).
  std::string testStreamUrl() const;

  // The port of the last successful listen, 0 before one or after a start
  // that left no service behind it. Any thread.
  uint32_t listenPort() const { return listenPort_.load(); }
  int64_t engineStartTime() const { return engineStartTime_; }
  const std::shared_ptr<LogPipe>& logPipe() const { return logPipe_; }
  int64_t notifierTimeout() const { return notifierTimeout_; }

  // The optional parts; set before startService.
  void setChannelManager(std::shared_ptr<ChannelManagerInterface> manager) { channelManager_ = std::move(manager); }
  void setDownloadManager(std::shared_ptr<DownloadManagerInterface> manager) { downloadManager_ = std::move(manager); }
  void setSpeedTest(std::shared_ptr<SpeedTestInterface> test) { speedTest_ = std::move(test); }
  void setSupportSession(std::shared_ptr<SupportSessionInterface> session) { supportSession_ = std::move(session); }
  void setStreamFront(std::shared_ptr<StreamFrontInterface> front) { streamFront_ = std::move(front); }
  const std::shared_ptr<ChannelManagerInterface>& channelManager() const { return channelManager_; }
  const std::shared_ptr<DownloadManagerInterface>& downloadManager() const { return downloadManager_; }
  const std::shared_ptr<SpeedTestInterface>& speedTest() const { return speedTest_; }
  const std::shared_ptr<SupportSessionInterface>& supportSession() const { return supportSession_; }
  const std::shared_ptr<StreamFrontInterface>& streamFront() const { return streamFront_; }

 private:
  void armTick();
  void onTick(const boost::system::error_code& error);
  void checkAcceptor();

  const int64_t engineStartTime_;
  int64_t statsRefreshTime_ = 0;
  core::common::System system_;
  core::common::ProcessInfo process_;
  std::string consoleHost_ = kDefaultConsoleHost;
  std::string testStreamHost_ = kDefaultTestStreamHost;
  std::string testStreamId_ = kDefaultTestStreamId;
  const int64_t notifierTimeout_ = kNotifierTimeout;
  common::EngineTimer tickTimer_;
  core::supernode::Enviroment* environment_;
  std::shared_ptr<LogPipe> logPipe_;
  std::shared_ptr<ChannelManagerInterface> channelManager_;
  std::shared_ptr<DownloadManagerInterface> downloadManager_;
  std::shared_ptr<SpeedTestInterface> speedTest_;
  std::shared_ptr<SupportSessionInterface> supportSession_;
  std::shared_ptr<StreamFrontInterface> streamFront_;
  std::atomic<uint32_t> listenPort_{0};
};

}  // namespace core::entrance

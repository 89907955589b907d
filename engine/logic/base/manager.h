#pragma once
// The engine's table of open channels, keyed by the exact URL text the
// player sent. Every request of the local server that names a stream goes
// through it: it finds or creates the channel of a URL, chooses the channel
// kind (a real-time stream for "rtmp" when that switch is on, live when the
// request says "stream" or the URL carries "stream_id", else on demand),
// keeps the channel capacity and the single-channel rule per group, closes
// idle channels (60 s live, 2 h otherwise) and lets peer-to-peer transfer
// follow the network and the player's activity.
//
// It owns the server-time authority: a new channel starts its open pipeline
// only once a server time is known, and channels created before that open
// when the time arrives (openTimeSyncedChannels). It also owns the key store
// whose signing secrets the live and real-time stream kinds use.
//
// Channels are made by the makers the kind modules register by channel type
// (registerKind); a type without a maker cannot be opened.
//
// Held by std::shared_ptr; event-loop thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/core/common/asio.h"
#include "engine/core/common/key_store.h"
#include "engine/core/common/kinds.h"
#include "engine/core/supernode/playlist_worker.h"
#include "engine/json/value.h"

namespace core::supernode {
class Enviroment;
class Url;
}  // namespace core::supernode

namespace tools::collector {
class ReportClient;
}

namespace logic::base {

// A URL as a player's answer and the log name it: without its query (a
// signature may be there).
std::string playName(const std::string& url);

class Authorization;
class Channel;
class EventListener;

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  using ChannelMaker =
      std::function<std::shared_ptr<Channel>(const std::string& url, const core::supernode::Url& parsedUrl,
                                             Manager& manager, boost::asio::io_context& io, EventListener* listener)>;
  // Registers the maker of a channel type (Channel::kVod, kLive, kStream);
  // an empty maker removes it. Any thread; makers run on the event loop.
  static void registerKind(core::common::ChannelKind type, ChannelMaker maker);
  static bool hasKind(core::common::ChannelKind type);

  static constexpr int64_t kDefaultChannelCapacity = 3;
  // Why a URL cannot be a channel's stream URL; empty when it can. A stream
  // URL is an http URL with a host (or rtmp, for real-time streams); https
  // and wss are refused, as nothing in the engine speaks TLS.
  static std::string streamUrlRefusal(const std::string& url);
  // Why the URL cannot open a channel here; empty when it can: the refusals
  // above, and an rtmp URL while real-time streams are off (it would go to
  // the RTMP port as an HTTP load-balancing request).
  std::string urlRefusal(const std::string& url) const;

  // Neither is owned; the environment must outlive the manager.
  Manager(boost::asio::io_context& io, core::supernode::Enviroment& environment);
  // Stops.
  virtual ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Loads the key store and starts the server-time sync; false (nothing
  // started) when the keys cannot be loaded.
  virtual bool start();
  // Closes every channel, cancels the time sync and unloads the keys; the
  // report senders of closed channels stop where they are. True.
  virtual bool stop();

  // The channel of the URL, found or made; null when it cannot be had (see
  // the .cpp for the order of the rules). params are the request's query
  // items, headers its header map; the listener hears the new channel.
  // fromSegmentRequest: a segment request reopening a channel it no longer
  // finds (refused at capacity).
  std::shared_ptr<Channel> open(const std::string& url, const json::Value& params,
                                const std::map<std::string, std::string>& headers, EventListener* listener,
                                bool fromSegmentRequest);
  std::shared_ptr<Channel> findById(const std::string& id) const;
  std::shared_ptr<Channel> findByUrl(const std::string& url) const;
  // False when no channel has the URL.
  bool close(const std::string& url);
  bool pause(const std::string& url);
  bool resume(const std::string& url);
  // Closes channels idle past their limit; switches peer-to-peer off for
  // silent, paused or mobile channels and on again for the others.
  void checkIdle();
  void applyParams(const json::Value& params);
  // Opens every channel that waited for the server time.
  void openTimeSyncedChannels();
  void setPlayedHistoryKey(const std::string& key);
  // Keeps the report sender of a closed channel while it delivers what it
  // holds (ReportClient::drain); finished ones are let go.
  void keepDraining(const std::shared_ptr<tools::collector::ReportClient>& reports);

  // The state reports. stateJson writes "manager" (the table's settings and
  // the server-time sync) and "channels", each channel's state object with
  // the options (Channel::stateJson). globalStateJson writes "global" and
  // "resources", each channel's long task object; the transfers of channels
  // that are not opened add up under "history_tasks".
  void stateJson(const json::Value& options, json::Value& out) const;
  void globalStateJson(json::Value& out) const;

  const std::map<std::string, std::shared_ptr<Channel>>& channels() const { return channels_; }
  const std::shared_ptr<Authorization>& authorization() const { return authorization_; }
  const core::common::KeyStore& keyStore() const { return keyStore_; }
  const std::set<std::string>& playedHistory() const { return playedHistory_; }
  core::supernode::Enviroment& environment() { return environment_; }
  boost::asio::io_context& io() { return io_; }
  // Reads the channels' large playlists off the event loop.
  core::supernode::PlaylistWorker& playlistWorker() { return *playlistWorker_; }

  bool defaultMultiMode = false;
  int64_t channelCapacity = kDefaultChannelCapacity;
  int64_t downloadCapacity = 1000;
  int64_t downloadParallelCount = 1;

 private:
  // Closes and removes the least active channel of the group when the
  // table is full, for a newer play of url.
  void closeOverflow(int32_t group, const std::string& url);
  // Closes a channel taken out of the table and tells its listener why.
  static void retire(const std::shared_ptr<Channel>& channel, const std::string& cause);
  // The tag time of a request in µs ("tagtime", else "uuid"), 0 when none.
  static int64_t readTagTime(const json::Value& params);

  boost::asio::io_context& io_;
  core::supernode::Enviroment& environment_;
  std::map<std::string, std::shared_ptr<Channel>> channels_;
  std::shared_ptr<Authorization> authorization_;
  std::set<std::string> playedHistory_;
  core::common::KeyStore keyStore_;
  std::vector<std::shared_ptr<tools::collector::ReportClient>> draining_;
  std::unique_ptr<core::supernode::PlaylistWorker> playlistWorker_;
};

}  // namespace logic::base

#pragma once
// The local server's side of the channels. It plugs into the local server
// as its channel manager (install registers it with the main service), owns
// the logic::base::Manager and serves the play routes:
//
//   "/play": the request's stream URL goes to the manager, and the player
//   gets the channel's open answer (the local playlist, a 302 to the meta
//   URL, or the error status and text), at once when the channel has
//   answered, else as soon as it answers. Several players waiting on one
//   channel all get the same answer. When no channel can be had the answer
//   is 403 "403 - Channels overflow, multi(%s), now %d, max count %d".
//
//   A player never waits longer than the play answer time-out (30 s, the
//   setting "core.entrance.hlsServer.playAnswerTimeout" in seconds) for an
//   open that keeps failing: it gets 502 "Bad Gateway" naming the cause of
//   the last failed try ("502 - Stream not opened: answer 404 Not Found",
//   "... host name a.invalid not found", "... connection refused by
//   127.0.0.1:9"), or 504 "Gateway Timeout" when the tries only ran out of
//   time. A try the host answered with a 4xx status is passed on at once.
//   The channel goes on trying as before; a player that asks again waits
//   for the outcome of a later try. A player whose channel the manager
//   closes while it waits (a newer play, "/play/stop") gets 502 naming why.
//
//   "/play/stop", "/play/pause", "/play/resume": the channel of the URL is
//   closed, paused or resumed ("Stop OK" ..., or 404 "404 - Channel Close
//   Failed" ...).
//
//   "/play/slice", "/play/slices/...": a segment ("id" and "segment" items),
//   whole (200) or ranged (206, 416) when it is stored, else piece by piece
//   as the channel stores its pieces (see ChannelNotify). A segment request
//   whose channel is gone reopens it from its "url" item.
//
// Requests that wait (for an open answer or for pieces) are kept in a list;
// the channel counts the segment of each as waited for until the request
// leaves the list (see logic::base::SegmentWait). The local server's tick
// sweeps the list every 5 s: requests of closed channels, of live segments
// that left the window and of closed connections are dropped, and those
// whose connection has been idle for 300 s are closed. A segment request that got no byte for 30 s (its
// pieces cannot be had from any node or peer in time) is answered 504
// "Gateway Timeout" so that the player retries or moves on; one whose answer
// had begun is cut short (its connection closes). The channel keeps
// fetching the segment meanwhile.
//
// It is the listener of every channel it opens. Event-loop thread only.
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "engine/core/common/timer.h"
#include "engine/core/entrance/front/channel_notify.h"
#include "engine/core/entrance/server_parts.h"
#include "engine/logic/base/event_listener.h"

namespace core::supernode {
class Enviroment;
}
namespace logic::base {
class Channel;
class Manager;
}  // namespace core::entrance

namespace core::entrance {

class HlsServer;

class ChannelFront : public ChannelManagerInterface,
                     public logic::base::EventListener,
                     public std::enable_shared_from_this<ChannelFront> {
 public:
  // Gives every local server the main service creates a ChannelFront of its
  // own. Call once, before the engine starts.
  static void install();

  // The server owns the front; the environment must outlive it.
  ChannelFront(HlsServer& server, core::supernode::Enviroment& environment);
  ~ChannelFront() override;
  ChannelFront(const ChannelFront&) = delete;
  ChannelFront& operator=(const ChannelFront&) = delete;

  bool start() override;
  // Closes the waiting requests and stops the manager.
  bool stop() override;
  // The manager's idle check.
  void checkIdle() override;
  void setCapacity(int32_t capacity) override;
  void setDefaultMultiMode(bool multi) override;
  void setPlayedHistoryKey(const std::string& key) override;
  void setPlayAnswerTimeout(int64_t timeout) override;
  bool handlePlay(core::supernode::HttpConnection* connection) override;
  bool handlePlayStop(core::supernode::HttpConnection* connection) override;
  bool handlePlayPause(core::supernode::HttpConnection* connection) override;
  bool handlePlayResume(core::supernode::HttpConnection* connection) override;
  bool handlePlaySlice(core::supernode::HttpConnection* connection) override;
  // "/state/play": the channel of the stream URL (looked up by the URL, then
  // by the URL Base64-decoded once more) counts the request as player
  // activity and answers its task object, or with "ozm" of 1 or more its
  // full state object; 404 "Channel Not Found" without a channel.
  bool handleStatePlay(core::supernode::HttpConnection* connection) override;
  void stateJson(const json::Value& options, json::Value& out) override;
  void globalStateJson(json::Value& out) override;
  void applyParams(const json::Value& params) override;

  // The channel of the request's stream URL ("url", "enc"), found or made.
  // Without one the request is answered, with the extra headers: 400 naming
  // why the URL cannot be played (none given, not an http URL, a scheme the
  // engine does not play, rtmp while real-time streams are off), else 403
  // "Channels overflow".
  std::shared_ptr<logic::base::Channel> openForPlayer(core::supernode::HttpConnection* connection,
                                                      const json::Value& params,
                                                      const core::supernode::HttpConnection::Headers& extraHeaders);

  void onChannelData(const std::shared_ptr<logic::base::Channel>& channel, int64_t segmentId, int32_t pieceIndex) override;
  // A try failed with a 4xx answer: the players waiting for the channel's
  // open hear it at once.
  void onChannelOpenFailure(const std::shared_ptr<logic::base::Channel>& channel) override;
  // The manager closed a channel (a newer play, "/play/stop", the idle
  // check): the players waiting for its open answer get 502 with the cause.
  // Decision 55.
  void onChannelClosed(const std::shared_ptr<logic::base::Channel>& channel, const std::string& cause) override;

  // Sweeps, then appends a waiting request with the request's range read.
  void addNotifier(const std::string& channelId, int64_t segmentId, int32_t nextPiece,
                   core::supernode::HttpConnection* connection);
  // Offers each waiting request of the channel to answer, in order; those
  // it answered (true) leave the list.
  void answerNotifiers(const std::string& channelId, const std::function<bool(ChannelNotify& notify)>& answer);
  // Drops the waiting requests whose connection closed, and closes those
  // whose channel is gone or whose live segment left the window.
  void sweepNotifiers() override;
  // Closes the waiting requests whose connection has been idle longer than
  // timeout (µs), and gives up on segment requests that got no byte for
  // kSegmentWaitTimeout.
  void expireNotifiers(int64_t timeout) override;
  void closeNotifiers() override;
  // The smallest of the segment and the segments (0 or above) the channel's
  // waiting requests ask for.
  int64_t urgentSegmentOf(int64_t segmentId, const std::string& channelId) const;

  static constexpr int64_t kSegmentWaitTimeout = 30'000'000;  // µs
  static constexpr int64_t kDefaultPlayAnswerTimeout = 30'000'000;  // µs
  static constexpr const char* kPlayAnswerTimeoutKey = "core.entrance.hlsServer.playAnswerTimeout";

  size_t pendingCount() const { return notifiers_.size(); }
  const std::list<ChannelNotify>& notifiers() const { return notifiers_; }
  const std::shared_ptr<logic::base::Manager>& manager() const { return manager_; }

 private:
  void addNotifier(ChannelNotify notify);
  // Writes the channel's open answer.
  static void sendAnswer(const logic::base::Channel& channel, core::supernode::HttpConnection& connection);
  // Answers a player that waited for an open still failing: 502 with the
  // cause of the last failed try, or 504.
  // Decisions 43, 53, 57 and 102.
  static void sendOpenFailure(const logic::base::Channel& channel, ChannelNotify& notify, int64_t now);
  // Answers the players waiting for the open of unanswered channels whose
  // wait reached the play answer time-out, and arms the timer for the next.
  // Decision 43.
  void onAnswerTimer();
  void armAnswerTimer(int64_t due);
  // Sends the stored pieces from the request's next piece on; false when
  // the request is done (answered whole, or given up).
  bool sendPieces(logic::base::Channel& channel, ChannelNotify& notify, int32_t pieceIndex, int64_t now);
  // The three steering routes: the manager's close, pause or resume.
  bool handlePlayControl(core::supernode::HttpConnection* connection, const char* action,
                         bool (logic::base::Manager::*operation)(const std::string&));

  HlsServer& server_;
  core::supernode::Enviroment& environment_;
  std::shared_ptr<logic::base::Manager> manager_;
  std::list<ChannelNotify> notifiers_;
  int64_t playAnswerTimeout_ = kDefaultPlayAnswerTimeout;
  core::common::EngineTimer answerTimer_;
  int64_t answerTimerDue_ = 0;  // when the armed timer fires; 0: not armed
};

}  // namespace core::entrance

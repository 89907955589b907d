#pragma once
// What the local server needs of the objects it owns beside its routes: the
// channel manager, the download manager, the speed test, the support session
// and the stream front. Each is an optional member of HlsServer, plugged in
// by the module that builds it; while a member is missing the server skips
// its calls (a missing channel manager counts as started) and the routes it
// would serve answer 404.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace core::supernode {
class HttpConnection;
}
namespace logic::base {
class Channel;
}
namespace json {
class Value;
}

namespace core::entrance {

class ChannelManagerInterface {
 public:
  virtual ~ChannelManagerInterface() = default;
  // Loads the signing keys and begins the server-time sync; false when the
  // manager cannot run.
  virtual bool start() = 0;
  virtual bool stop() = 0;
  // Closes idle channels and lets peer-to-peer activity follow the network.
  virtual void checkIdle() = 0;
  // 1 to 10 (the caller clamps).
  virtual void setCapacity(int32_t capacity) = 0;
  virtual void setDefaultMultiMode(bool multi) = 0;
  virtual void setPlayedHistoryKey(const std::string& key) = 0;
  // The longest a "/play" waits for its channel's open answer (µs).
  virtual void setPlayAnswerTimeout(int64_t timeout) { (void)timeout; }
  // "/play": finds or opens the channel of the request's stream URL and
  // answers with the channel's open answer, at once or when it is ready.
  // False: the request is not served (404).
  virtual bool handlePlay(core::supernode::HttpConnection* connection) {
    (void)connection;
    return false;
  }
  // "/play/stop", "/play/pause", "/play/resume": the channel of the
  // request's stream URL is closed, paused or resumed. False: 404.
  virtual bool handlePlayStop(core::supernode::HttpConnection* connection) {
    (void)connection;
    return false;
  }
  virtual bool handlePlayPause(core::supernode::HttpConnection* connection) {
    (void)connection;
    return false;
  }
  virtual bool handlePlayResume(core::supernode::HttpConnection* connection) {
    (void)connection;
    return false;
  }
  // "/play/slice" and the paths below "/play/slices/": a segment of a
  // channel, answered whole, ranged or piece by piece as the pieces arrive.
  // False: 404.
  virtual bool handlePlaySlice(core::supernode::HttpConnection* connection) {
    (void)connection;
    return false;
  }
  // Run by the 5 s tick after checkIdle: drop the waiting player requests
  // that can no longer be served, then those whose connection has been idle
  // longer than the given time (µs).
  virtual void sweepNotifiers() {}
  virtual void expireNotifiers(int64_t timeout) { (void)timeout; }
  // The state reports: "manager" and "channels" with the report options,
  // and "global" and "resources" (plus "history_tasks").
  virtual void stateJson(const json::Value& options, json::Value& out) {
    (void)options;
    (void)out;
  }
  virtual void globalStateJson(json::Value& out) { (void)out; }
  // "/state/play": the state of the channel of the request's stream URL.
  // False: 404.
  virtual bool handleStatePlay(core::supernode::HttpConnection* connection) {
    (void)connection;
    return false;
  }
  // Every channel hears the run-time control items.
  virtual void applyParams(const json::Value& params) { (void)params; }
  // Run when the server stops: closes the connection of every waiting player
  // request and empties the list.
  virtual void closeNotifiers() {}
};

class DownloadManagerInterface {
 public:
  virtual ~DownloadManagerInterface() = default;
  virtual bool initialize() = 0;
  virtual bool stop() = 0;
  // Stops every running download while a channel plays.
  virtual void stopRunning() {}
  // The device's network changed: downloads that could not reach their
  // hosts start again.
  virtual void networkChanged() {}
  // "/download/add" and "/download/readd" (readd): the download URL and the
  // request's query items; done hears, at once or later on the event loop, a
  // task code (1 added, 0 finished already, -1 exists, -3 refused or not
  // saved, -4 no usable file path) and its message.
  using AddDone = std::function<void(int32_t code, const std::string& message)>;
  virtual void addTask(const std::string& url, const json::Value& params, bool readd, AddDone done) {
    (void)url;
    (void)params;
    (void)readd;
    done(-3, "Exception");
  }
  // The download actions ("pause", "resume", "prefer", "up", "down",
  // "remove", "delete", "deleteall") on the task of the id, or on every task
  // for an empty id; done hears, at once or later on the event loop, whether
  // the action acted and what failed, in a few words: why nothing changed
  // ("task not found", "task already paused", ...), or what failed of a
  // change ("not saved: <cause>", "file not removed: <cause>" with the task
  // still listed, "task deleted, files left: <paths>: <cause>"); empty when
  // nothing did. note: what else the answer says of an action that acted (a
  // delete with its files that kept a file at the download's name that the
  // download did not place there); empty when nothing.
  using ControlDone = std::function<void(bool acted, const std::string& failure, const std::string& note)>;
  virtual void control(const std::string& action, const std::string& taskId, const json::Value& params,
                       ControlDone done) {
    (void)action;
    (void)taskId;
    (void)params;
    done(false, std::string(), std::string());
  }
  // "/state/downloads": head, the tasks' entries of the array (separated
  // by commas), then tail, handed to done on the event-loop thread, at once
  // or later. Without tasks, head and tail.
  using ListDone = std::function<void(const std::shared_ptr<const std::string>& text)>;
  virtual void listState(std::string head, std::string tail, ListDone done) {
    done(std::make_shared<const std::string>(head + tail));
  }
};

class SpeedTestInterface {
 public:
  virtual ~SpeedTestInterface() = default;
  virtual bool stop() = 0;
  // "/speed/start": a test of at most nodeCount nodes, timeout seconds
  // each, with test files of the given size; false when it cannot start.
  virtual bool start(int32_t size, int32_t timeout, int32_t nodeCount) {
    (void)size;
    (void)timeout;
    (void)nodeCount;
    return false;
  }
  // "/speed/result": JSON for "json", XML for any other format.
  virtual std::string result(const std::string& format) {
    (void)format;
    return std::string();
  }
};

class SupportSessionInterface {
 public:
  virtual ~SupportSessionInterface() = default;
  virtual void stop(bool clearLogs) = 0;
  // The session's status object (the system report's "support").
  virtual void status(json::Value& out) { (void)out; }
  // "/support/open" with the request's query items: opens or joins the
  // session, which answers the connection itself once its state is known.
  // False: the request is not served (404).
  virtual bool open(core::supernode::HttpConnection* connection, const json::Value& params) {
    (void)connection;
    (void)params;
    return false;
  }
};

// The paths that begin with "/stream".
class StreamFrontInterface {
 public:
  virtual ~StreamFrontInterface() = default;
  // A request whose protocol word contains "RTSP".
  virtual bool handleRtsp(core::supernode::HttpConnection* connection) = 0;
  // Any other request: an HTTP TS or FLV stream.
  virtual bool handleHttpStream(core::supernode::HttpConnection* connection) = 0;
  // A channel's event (its open answer, segment -1, or a stored piece),
  // offered to the stream outputs before the player requests while
  // real-time streams are on; true when they consumed it.
  virtual bool onChannelData(const std::shared_ptr<logic::base::Channel>& channel, int64_t segmentId,
                             int32_t pieceIndex) {
    (void)channel;
    (void)segmentId;
    (void)pieceIndex;
    return false;
  }
};

}  // namespace core::entrance

#pragma once
// What the local server needs of the objects it owns beside its routes: the
// channel manager, the download manager, the speed test, the support session
// and the stream front. Each is an optional member of HlsServer, plugged in
// by the module that builds it; while a member is missing the server skips
// its calls (a missing channel manager counts as started) and the routes it
// would serve answer 404.
#include <cstdint>
#include <string>

namespace core::supernode {
class HttpConnection;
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
};

class DownloadManagerInterface {
 public:
  virtual ~DownloadManagerInterface() = default;
  virtual bool initialize() = 0;
  virtual bool stop() = 0;
};

class SpeedTestInterface {
 public:
  virtual ~SpeedTestInterface() = default;
  virtual bool stop() = 0;
};

class SupportSessionInterface {
 public:
  virtual ~SupportSessionInterface() = default;
  virtual void stop(bool clearLogs) = 0;
};

// The paths that begin with "/stream".
class StreamFrontInterface {
 public:
  virtual ~StreamFrontInterface() = default;
  // A request whose protocol word contains "RTSP".
  virtual bool handleRtsp(core::supernode::HttpConnection* connection) = 0;
  // Any other request: an HTTP TS or FLV stream.
  virtual bool handleHttpStream(core::supernode::HttpConnection* connection) = 0;
};

}  // namespace core::entrance

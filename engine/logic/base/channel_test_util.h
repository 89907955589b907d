#pragma once
// Test support for the channel tests: a channel kind whose open runs the
// shared pipeline and which schedules nothing, a listener that records the
// channels' events, and the engine services a channel needs (log capture,
// configuration, environment) pointed at fixtures on 127.0.0.1.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/common/global_configure.h"
#include "engine/core/storage/bucket.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/core/supernode/http_test_support.h"
#include "engine/json/value.h"
#include "engine/logic/base/authorization.h"
#include "engine/logic/base/channel.h"
#include "engine/logic/base/event_listener.h"
#include "engine/logic/base/manager.h"

namespace logic::base::testing {

// Its open runs the base open and then, like the on-demand kind, asks the
// load balancer with the channel URL, or in direct meta mode the meta at
// once. Its peer-to-peer side only writes the local playlist: every segment,
// closed by "#EXT-X-ENDLIST" unless the channel is live.
class TestChannel : public Channel {
 public:
  TestChannel(int32_t channelType, const std::string& text, const core::supernode::Url& parsed, Manager& owner,
              boost::asio::io_context& io, logic::base::EventListener* eventListener)
      : Channel(channelType, text, parsed, owner, io, eventListener) {
    if (channelType == kLive) maxSleepTime = kLiveMaxSleepTime;
  }

  bool open() override {
    ++openCalls;
    if (!openResult) return false;
    Channel::open();
    gslbRequestUrl = url.toString();
    if (directMetaMode && type == kVod) {
      gslbEncryptUrl = "http://gslb.service.invalid/recommend?format=1";
      gslbServerResponseCode = 200;
      gslbServerErrorCode = 0;
      buildDirectNodeList();
      requestMeta();
    } else {
      gslbEncryptUrl = manager().authorization()->encryptUrl(gslbRequestUrl);
      requestGslb();
    }
    return true;
  }
  bool openP2p() override {
    ++openP2pCalls;
    for (core::supernode::MetaSegment& segment : meta.segments) {
      auto key = cacheKeys.find(segment.id);
      if (key == cacheKeys.end()) continue;
      segment.cacheFlag = true;
      segment.cacheKey = key->second;
    }
    if (openP2pResult) meta.buildLocalPlaylist(-1, type != kLive, false);
    return openP2pResult;
  }
  void schedule(bool shareOnly) override {
    (void)shareOnly;
    ++scheduleCalls;
  }
  std::shared_ptr<core::storage::Bucket> bucket() override { return store ? store : Channel::bucket(); }

  bool openResult = true;
  bool openP2pResult = true;
  int openCalls = 0;
  int openP2pCalls = 0;
  int scheduleCalls = 0;
  std::shared_ptr<core::storage::Bucket> store;
  // Segment id -> key in the storage pool's cache bucket, marked at openP2p.
  std::map<int64_t, std::string> cacheKeys;
};

// Registers TestChannel for the on-demand, live and real-time stream types.
inline void registerTestKinds() {
  for (int32_t type : {Channel::kVod, Channel::kLive, Channel::kStream}) {
    Manager::registerKind(type, [type](const std::string& text, const core::supernode::Url& parsed, Manager& owner,
                                       boost::asio::io_context& io, logic::base::EventListener* listener) {
      return std::make_shared<TestChannel>(type, text, parsed, owner, io, listener);
    });
  }
}

inline void unregisterKinds() {
  for (int32_t type : {Channel::kVod, Channel::kLive, Channel::kStream}) Manager::registerKind(type, nullptr);
}

// The URL with "localhost" for "127.0.0.1": a meta URL beginning with
// "http://127.0.0.1" names the engine's own data cache, so fixtures that
// serve metas are addressed by name.
inline std::string viaLocalhost(const std::string& url) {
  const std::string loopback = "http://127.0.0.1:";
  return url.rfind(loopback, 0) == 0 ? "http://localhost:" + url.substr(loopback.size()) : url;
}

struct ChannelEvent {
  std::string channelId;
  int64_t segmentId;
  int32_t pieceIndex;
};

class RecordingListener : public logic::base::EventListener {
 public:
  void onChannelData(const std::shared_ptr<Channel>& channel, int64_t segmentId, int32_t pieceIndex) override {
    events.push_back({channel->id, segmentId, pieceIndex});
  }
  std::vector<ChannelEvent> events;
};

// The log (captured), the configuration and the environment of one test.
// The server-time host is the given one; reports go to a closed local port.
class EngineServices {
 public:
  explicit EngineServices(const std::string& timeHost, const json::Value& extra = json::Value(json::objectValue)) {
    settings = json::Value(json::objectValue);
    settings["core.envoriment.serviceHost.api"] = timeHost;
    settings["core.envoriment.serviceHost.report"] = "127.0.0.1:1";
    settings[Authorization::kSiteHostKey] = "127.0.0.1:1";
    settings[Authorization::kServerAddressKey] = "127.0.0.1:1";
    for (const std::string& name : extra.getMemberNames()) settings[name] = extra.get(name);
    core::common::GlobalConfigure::createInstance();
    core::common::GlobalConfigure::instance()->configuration = settings;
    core::supernode::Enviroment::createInstance();
    environment = core::supernode::Enviroment::instance();
    environment->load(settings);
  }
  ~EngineServices() {
    core::supernode::Enviroment::destroyInstance();
    core::common::GlobalConfigure::destroyInstance();
  }
  EngineServices(const EngineServices&) = delete;
  EngineServices& operator=(const EngineServices&) = delete;

  core::supernode::testing_http::LogCapture logs;
  json::Value settings;
  core::supernode::Enviroment* environment = nullptr;
};

}  // namespace logic::base::testing

#pragma once
// Test support for the tests that run several engines as viewers of one
// stream: the services an engine asks before it takes pieces from peers, each
// a fixture on 127.0.0.1 (time, load balancing, the peer selector, the
// WebSocket tracker, the RTMFP rendezvous stand-in and its gather service),
// the engines' settings for them, a play URL, a player's fetch of one segment
// checked against its source, and the bytes a node sent for ranged requests.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/core/common/encoding.h"
#include "engine/core/common/hash.h"
#include "engine/core/entrance/api/engine_process_test_util.h"
#include "testing/cdn_fixture.h"
#include "testing/engine_settings.h"
#include "testing/process.h"
#include "testing/rtmfp_rendezvous.h"
#include "testing/service_fixtures.h"
#include "testing/temp_dir.h"
#include "testing/tracker_fixture.h"

namespace testing_support {

struct PeerTransports {
  bool webSocket = true;
  bool rtmfp = true;
};

class PeerServices {
 public:
  // A channel's peer side first asks the load balancer ("/recommend") for
  // the client's location, which its selector query then carries.
  PeerServices() : time(static_cast<int64_t>(std::time(nullptr))) { gslb.setAnswer("/recommend", GslbAnswer()); }

  // The selector answers with the fixtures' hosts and these transports on.
  void offer(PeerTransports transports) {
    transports_ = transports;
    const nlohmann::json value = {
        {"trackerId", tracker.host()},
        {"rtmfpId", "127.0.0.1:" + std::to_string(rendezvous.server().port())},
        {"proxyId", transports.rtmfp ? gather.host() : tracker.host()},
        {"hbInterval", 2},
        {"maxPeers", 10},
        {"urgentSize", 10},
        {"protocols",
         {{"websocket", {{"disabled", !transports.webSocket}}}, {"rtmfp", {{"disabled", !transports.rtmfp}}}}}};
    selector.setJson("/query", nlohmann::json{{"result", "success"}, {"value", value}}.dump());
  }

  // Every service on its fixture. The rendezvous stand-in introduces the
  // engines at their loopback addresses, which RTMFP takes only when told.
  EngineSettings settings() const {
    EngineSettings settings;
    settings.set("core.envoriment.serviceHost.api", time.host())
        .set("core.envoriment.serviceHost.gslb", gslb.host())
        .set("core.envoriment.serviceHost.selector", "127.0.0.1:" + std::to_string(selector.port()));
    if (transports_.rtmfp) settings.set("protocol.allowLoopbackPeers", true);
    return settings;
  }

  TimeFixture time;
  GslbFixture gslb;
  SportsFixture selector;
  TrackerFixture tracker{"127.0.0.2"};
  RtmfpRendezvousThread rendezvous;
  GatherFixture gather;

 private:
  PeerTransports transports_;
};

// The engine's "/play" URL of a stream URL.
inline std::string playUrlOf(const EngineProcess& engine, const std::string& source) {
  return engine.base() + "/play?enc=base64&url=" + core::common::urlEncode(core::common::base64Encode(source));
}

// Fetches a segment line of the engine's playlist ("/play/slices/...") with
// curl into the file saved; empty when it came and equals expected, else what
// went wrong.
inline std::string fetchChecked(const std::string& curl, const EngineProcess& engine, const std::string& slice,
                                const std::string& expected, const std::string& saved) {
  if (slice.rfind("/play/slices/", 0) != 0) return "not a slice line: " + slice;
  const auto fetched = runProgram({curl, "-s", "--fail", "--max-time", "90", "-o", saved, engine.base() + slice}, 100);
  if (fetched.exitCode != 0) return slice + ": curl " + std::to_string(fetched.exitCode) + " " + fetched.errors;
  const std::string got = readFile(saved);
  if (got != expected)
    return slice + ": " + std::to_string(got.size()) + " bytes, md5 " + core::common::md5Hex(got) + ", expected " +
           std::to_string(expected.size()) + " bytes, md5 " + core::common::md5Hex(expected);
  return "";
}

// The body bytes the node sent for requests of a file of `size` bytes: the
// asked range ("bytes=a-b" or "bytes=a-") or the whole file.
inline int64_t bytesSentFor(const std::vector<CdnRequest>& requests, int64_t size) {
  int64_t total = 0;
  for (const CdnRequest& request : requests) {
    const std::string range = request.header("Range");
    long long first = 0;
    long long last = size - 1;
    if (std::sscanf(range.c_str(), "bytes=%lld-%lld", &first, &last) < 1) first = 0;
    total += std::max<int64_t>(0, std::min<int64_t>(last, size - 1) - first + 1);
  }
  return total;
}

}  // namespace testing_support

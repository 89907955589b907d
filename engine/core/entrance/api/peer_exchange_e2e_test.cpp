// Two engines sharing one stream, as two viewers do: two engine_main
// processes with their own data directories, the time, load-balancing and
// selector services on small fixtures, and nginx serving one HLS stream with
// checked pieces twice: at "/fast/" for engine A and at "/slow/",
// rate-limited below the stream's byte rate, for engine B. A plays the
// stream through; then B plays it, finds its content-delivery node slow and
// takes pieces from A over a peer transport: the WebSocket peer exchange
// (with the tracker fixture) or RTMFP (with the rendezvous stand-in and the
// gather fixture). Each test prints the offload, the share of the stream B
// did not take from nginx.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/core/entrance/api/engine_process_test_util.h"
#include "engine/core/entrance/api/peer_services_test_util.h"
#include "testing/cdn_fixture.h"
#include "testing/media.h"
#include "testing/nginx.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace {

using testing_support::EngineProcess;

constexpr const char* kProgramId = "peer-exchange-e2e";
constexpr size_t kPieceBytes = 8192;
// Bytes per second nginx sends B: well below the stream's byte rate (about
// 25 KB/s for the test pattern at 160x120).
constexpr int kSlowRate = 8000;
// The least share of the stream B must take from A. B finds its node slow on
// the first segment and from then on asks A for every piece it has; runs
// under the sanitizers give 0.89 to 0.99 over WebSocket and 0.83 to 0.94
// over RTMFP, with or without 16 busy loops on an 8-core machine; a B that
// stopped taking pieces from peers stays near 0.
constexpr double kOffloadFloor = 0.5;

using testing_support::segmentLines;

// The bytes nginx sent for requests whose path starts with prefix, from its
// access log (the "combined" format: status, then bytes sent).
long bytesSentUnder(const std::string& accessLog, const std::string& prefix) {
  const std::regex line("\"GET " + prefix + "[^\"]*\" [0-9]+ ([0-9]+)");
  long total = 0;
  for (std::sregex_iterator it(accessLog.begin(), accessLog.end(), line), end; it != end; ++it)
    total += std::stol((*it)[1].str());
  return total;
}

class TwoEnginesFixture : public ::testing::Test {
 protected:
  // The peer transport the selector turns on.
  virtual testing_support::PeerTransports transports() const = 0;

  void SetUp() override {
    curl = testing_support::findProgram("curl");
    const std::string nginxProgram = testing_support::nginxProgram();
    if (nginxProgram.empty() || curl.empty()) GTEST_SKIP() << "nginx or curl is not installed";
    testing_support::HlsStreamSpec spec;
    spec.seconds = 12;
    spec.segmentSeconds = 2;
    std::string error;
    if (!testing_support::makeHlsStream(spec, media, error)) GTEST_SKIP() << error;

    streamDir = www.file("stream");
    const std::string& stream = streamDir;
    ::mkdir(stream.c_str(), 0755);
    testing_support::writeFile(stream + "/index.m3u8", testing_support::checkedPlaylist(media, kPieceBytes, kProgramId));
    for (const std::string& name : media.segmentNames) {
      const std::string bytes = testing_support::readFile(media.directory + "/" + name);
      streamBytes += static_cast<long>(bytes.size());
      testing_support::writeFile(stream + "/" + name, bytes);
    }
    nginx = std::make_unique<testing_support::NginxFileServer>(
        nginxProgram, www.path(), nginxDir.path(),
        "location /fast/ { alias " + stream + "/; }\n    location /slow/ { alias " + stream +
            "/; limit_rate " + std::to_string(kSlowRate) + "; }");
    ASSERT_NE(nginx->port(), 0) << testing_support::readFile(nginxDir.file("error.log"));

    peers.offer(transports());
  }

  std::string settings() const { return peers.settings().json(); }

  // A plays the stream through at full speed, then B through the slow path;
  // then B stops and nginx logs every request. Returns B's offload and log
  // (empty when a step failed).
  void playBothAndMeasure(std::unique_ptr<EngineProcess>& a, std::unique_ptr<EngineProcess>& b, double& offload,
                          std::string& logOfB) {
    a = std::make_unique<EngineProcess>("engine-a", settings(), engines);
    ASSERT_NE(a->port(), 0) << a->log();
    playThrough(*a, "/fast/index.m3u8");
    if (HasFatalFailure()) return;

    b = std::make_unique<EngineProcess>("engine-b", settings(), engines);
    ASSERT_NE(b->port(), 0) << b->log();
    playThrough(*b, "/slow/index.m3u8");
    if (HasFatalFailure()) return;

    // Every request of B ends, and nginx logs it, before the bytes are
    // counted.
    logOfB = b->log();
    b->stop();
    nginx->quit();
    const long slowBytes = bytesSentUnder(nginx->accessLog(), "/slow/");
    offload = 1.0 - static_cast<double>(slowBytes) / static_cast<double>(streamBytes);
  }

  // The engine's play URL of a stream: a path on nginx, or a whole URL.
  std::string playUrl(const EngineProcess& engine, const std::string& path) const {
    return testing_support::playUrlOf(engine, path.rfind("http://", 0) == 0 ? path : nginx->url(path));
  }

  // Plays the stream's playlist at path through the engine: the local
  // playlist, then every segment, each checked against its source file.
  void playThrough(const EngineProcess& engine, const std::string& path) {
    const auto playlist = testing_support::runProgram({curl, "-s", "--fail", "--max-time", "60", playUrl(engine, path)},
                                                      70);
    ASSERT_EQ(playlist.exitCode, 0) << playlist.errors << engine.log();
    const std::vector<std::string> slices = segmentLines(playlist.output);
    ASSERT_EQ(slices.size(), media.segmentNames.size()) << playlist.output;
    for (size_t i = 0; i < slices.size(); ++i) {
      const std::string source = testing_support::readFile(media.directory + "/" + media.segmentNames[i]);
      ASSERT_EQ(testing_support::fetchChecked(curl, engine, slices[i], source, www.file("slice.ts")), "");
    }
  }

  std::string curl;
  // The stream's playlist and segments as nginx serves them.
  std::string streamDir;
  testing_support::HlsStream media;
  long streamBytes = 0;
  testing_support::TempDir www;
  testing_support::TempDir nginxDir;
  testing_support::TempDir engines;
  std::unique_ptr<testing_support::NginxFileServer> nginx;
  testing_support::PeerServices peers;
};

// The stream's P2P group, as the engines name it.
const std::string kGroupId = std::string(kProgramId) + "1.3m3u8_12272000";

class PeerExchangeE2E : public TwoEnginesFixture {
 protected:
  testing_support::PeerTransports transports() const override { return {.webSocket = true, .rtmfp = false}; }
};

TEST_F(PeerExchangeE2E, TheSecondViewerTakesPiecesFromTheFirst) {
  std::unique_ptr<EngineProcess> a, b;
  double offload = 0;
  std::string logOfB;
  playBothAndMeasure(a, b, offload, logOfB);
  if (HasFatalFailure()) return;
  // Both registered under the stream's P2P group.
  EXPECT_EQ(peers.tracker.peerIds(kGroupId).size(), 2u);
  std::printf("peer exchange offload: %.3f\n", offload);
  RecordProperty("offload", std::to_string(offload));
  EXPECT_GE(offload, kOffloadFloor) << "A:\n" << a->log() << "\nB:\n" << logOfB;
}

// The same over RTMFP: the engines meet at the rendezvous stand-in, learn
// each other's ids from the gather fixture's heart-beat answers, and
// exchange pieces in peer sessions.
class RtmfpTwoEnginesE2E : public TwoEnginesFixture {
 protected:
  testing_support::PeerTransports transports() const override { return {.webSocket = false, .rtmfp = true}; }
};

TEST_F(RtmfpTwoEnginesE2E, TheSecondViewerTakesPiecesFromTheFirst) {
  std::unique_ptr<EngineProcess> a, b;
  double offload = 0;
  std::string logOfB;
  playBothAndMeasure(a, b, offload, logOfB);
  if (HasFatalFailure()) return;
  // Both sent heart beats under the stream's group with their RTMFP ids.
  EXPECT_EQ(peers.gather.peerIds(kGroupId).size(), 2u);
  std::printf("rtmfp offload: %.3f\n", offload);
  RecordProperty("offload", std::to_string(offload));
  EXPECT_GE(offload, kOffloadFloor) << "A:\n" << a->log() << "\nB:\n" << logOfB;

  // Both engines end their server sessions when they stop.
  a->stop();
  const auto allClosed = [&] {
    const auto clients = peers.rendezvous.server().clients();
    size_t closed = 0;
    for (const auto& client : clients) closed += client.closed ? 1 : 0;
    return clients.size() == 2 && closed == 2;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!allClosed() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(allClosed()) << peers.rendezvous.server().clients().size() << " clients";
}

TEST_F(RtmfpTwoEnginesE2E, SegmentsTheNodeFailsComeFromTheOtherEngine) {
  // The same stream on a content-delivery node that can be told to fail.
  testing_support::CdnFixture node;
  ASSERT_EQ(node.addDirectory(streamDir, "/stream/"), media.segmentNames.size() + 1);
  // By name: the engine keeps "http://127.0.0.1" for its own cached meta.
  const std::string stream = "http://localhost:" + std::to_string(node.port()) + "/stream/index.m3u8";
  std::unique_ptr<EngineProcess> a = std::make_unique<EngineProcess>("engine-a", settings(), engines);
  ASSERT_NE(a->port(), 0) << a->log();
  playThrough(*a, stream);
  if (HasFatalFailure()) return;

  // Two segments the node no longer serves: B can only have them from A.
  const size_t middle = media.segmentNames.size() / 2;
  const std::vector<std::string> failed = {"/stream/" + media.segmentNames[middle],
                                           "/stream/" + media.segmentNames[middle + 1]};
  size_t askedBefore = 0;
  for (const std::string& path : failed) askedBefore += node.requestsFor(path).size();
  for (const size_t index : {middle, middle + 1}) {
    testing_support::CdnFault fault;
    fault.kind = testing_support::CdnFault::kStatus500;
    fault.times = -1;
    node.addFault("/stream/" + media.segmentNames[index], fault);
  }
  EngineProcess b("engine-b", settings(), engines);
  ASSERT_NE(b.port(), 0) << b.log();
  playThrough(b, stream);
  EXPECT_FALSE(HasFailure()) << "A:\n" << a->log() << "\nB:\n" << b.log();
  // B did ask the node for them, and was refused.
  size_t askedAfter = 0;
  for (const std::string& path : failed) askedAfter += node.requestsFor(path).size();
  EXPECT_GT(askedAfter, askedBefore);
  EXPECT_EQ(peers.gather.peerIds(kGroupId).size(), 2u);
}

}  // namespace

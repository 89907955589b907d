// Viewers who watch one stream at the same time, each an engine_main process
// with its own data directory and a player (curl) of its own, all offered
// both peer transports (WebSocket with the tracker fixture, RTMFP with the
// rendezvous stand-in and the gather fixture). Each viewer reaches the
// source under a path of its own, so the source's request records tell what
// each engine took from it. Every segment a player plays is checked against
// its source. Each test prints, per viewer, the engine's own count of the
// bytes it stored from the source and from peers, the source's requests and
// bytes, and the share of the played segments' bytes the source did not send.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/core/common/text.h"
#include "engine/core/entrance/api/engine_process_test_util.h"
#include "engine/core/entrance/api/peer_services_test_util.h"
#include "engine/logic/base/channel_test_util.h"
#include "engine/logic/live/live_source_test_util.h"
#include "engine/logic/live/live_test_util.h"
#include "testing/cdn_fixture.h"
#include "testing/media.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace {

using testing_support::EngineProcess;
using Clock = std::chrono::steady_clock;

constexpr size_t kCheckedPieceBytes = 8192;
// How long the players may take, on a machine as busy as it may be.
constexpr std::chrono::seconds kPlayBound(300);

// One viewer: its engine, the path it reaches the source under, and what its
// player and engine did.
struct Viewer {
  std::string name;
  std::string prefix;  // "/a/"
  std::unique_ptr<EngineProcess> engine;
  std::string play;                 // the player's "/play" URL
  std::vector<std::string> played;  // segment names, in the order played
  std::string failure;
  // The engine's own counts of the bytes its channel stored.
  int64_t fromSource = -1;
  int64_t fromPeers = -1;
  // The transport of each peer session ("websocket", "rtmfp").
  std::vector<std::string> peerSessions;
};

// What one viewer cost the source.
struct SourceCost {
  int64_t playedBytes = 0;
  int64_t playedFromSource = 0;  // bytes the source sent for the played segments
  size_t playlistRequests = 0;
  size_t segmentRequests = 0;
  int64_t segmentBytes = 0;  // bytes the source sent for all segments
};

double shareOf(int64_t part, int64_t whole) {
  return whole > 0 ? static_cast<double>(part) / static_cast<double>(whole) : 0.0;
}

class ViewersTogether : public ::testing::Test {
 protected:
  void SetUp() override {
    curl = testing_support::findProgram("curl");
    if (curl.empty()) GTEST_SKIP() << "curl is not installed";
    peers.offer({.webSocket = true, .rtmfp = true});
  }

  bool makeStream(int seconds) {
    testing_support::HlsStreamSpec spec;
    spec.seconds = seconds;
    spec.segmentSeconds = 2;
    std::string error;
    if (testing_support::makeHlsStream(spec, media, error)) return true;
    skipReason = error;
    return false;
  }

  // Called by the viewers' threads at once; a map's values stay where they
  // are as it grows, so the reference outlives the lock.
  const std::string& segmentBytes(const std::string& name) {
    const std::lock_guard<std::mutex> lock(segmentsMutex);
    auto it = segments.find(name);
    if (it == segments.end())
      it = segments.emplace(name, testing_support::readFile(media.directory + "/" + name)).first;
    return it->second;
  }

  // Engines for viewers named a, b, c, ... each under the source path
  // "/<name>/".
  void startViewers(size_t count, const testing_support::EngineSettings& settings) {
    viewers.resize(count);
    for (size_t i = 0; i < count; ++i) {
      Viewer& viewer = viewers[i];
      viewer.name = std::string(1, static_cast<char>('a' + i));
      viewer.prefix = "/" + viewer.name + "/";
      viewer.engine = std::make_unique<EngineProcess>("engine-" + viewer.name, settings.json(), engines);
      ASSERT_NE(viewer.engine->port(), 0) << viewer.engine->log();
    }
  }

  // Runs each viewer's player on a thread of its own, the next one startGap
  // after the one before; returns once all have ended.
  void play(const std::function<void(Viewer&)>& player, std::chrono::milliseconds startGap) {
    std::vector<std::thread> threads;
    for (Viewer& viewer : viewers) {
      if (!threads.empty()) std::this_thread::sleep_for(startGap);
      threads.emplace_back(player, std::ref(viewer));
    }
    for (std::thread& thread : threads) thread.join();
  }

  // Fetches the slice of the segment into the viewer's file and checks it;
  // false (with the viewer's failure set) when it did not come whole.
  bool playSegment(Viewer& viewer, const std::string& slice, const std::string& name) {
    viewer.failure = testing_support::fetchChecked(curl, *viewer.engine, slice, segmentBytes(name),
                                                   engines.file("played-" + viewer.name));
    if (!viewer.failure.empty()) return false;
    viewer.played.push_back(name);
    return true;
  }

  // Reads each engine's counts, stops the engines (so that the source has
  // seen every request) and returns what each viewer cost the source,
  // printing it.
  std::vector<SourceCost> account(const char* what, const testing_support::CdnFixture& source,
                                  const std::string& playlistName) {
    for (Viewer& viewer : viewers) {
      const auto reply = testing_support::runProgram(
          {curl, "-s", "--compressed", "--max-time", "30", viewer.engine->base() + "/state/current"}, 40);
      const auto state = nlohmann::json::parse(reply.output, nullptr, false);
      if (state.is_discarded() || !state["state"]["resources"].is_array() || state["state"]["resources"].empty())
        continue;
      const auto& stats = state["state"]["resources"][0]["info"]["stats"];
      viewer.fromSource = stats.value("total_payload_cdn_size", int64_t{-1});
      viewer.fromPeers = stats.value("total_payload_p2p_size", int64_t{-1});
      for (const auto& connection : stats["pp"]["connections"]) {
        const std::string type = connection.value("type", "");
        if (type != "cdn") viewer.peerSessions.push_back(type);
      }
    }
    for (Viewer& viewer : viewers) viewer.engine->stop();

    std::vector<SourceCost> costs;
    for (const Viewer& viewer : viewers) {
      SourceCost cost;
      for (const std::string& name : viewer.played) {
        const auto size = static_cast<int64_t>(segmentBytes(name).size());
        cost.playedBytes += size;
        cost.playedFromSource += testing_support::bytesSentFor(source.requestsFor(viewer.prefix + name), size);
      }
      for (const testing_support::CdnRequest& request : source.requests()) {
        if (request.path.rfind(viewer.prefix, 0) != 0) continue;
        const std::string name = request.path.substr(viewer.prefix.size());
        if (name == playlistName) {
          ++cost.playlistRequests;
        } else {
          ++cost.segmentRequests;
          cost.segmentBytes +=
              testing_support::bytesSentFor({request}, static_cast<int64_t>(segmentBytes(name).size()));
        }
      }
      std::printf(
          "%s viewer %s: played %zu segments (%s..%s), %.3f of their bytes not from the source; engine stored %ld "
          "bytes from the source and %ld from peers (%.3f) over %zu peer sessions; the source had %zu playlist and "
          "%zu segment requests, sent %ld segment bytes\n",
          what, viewer.name.c_str(), viewer.played.size(), viewer.played.empty() ? "" : viewer.played.front().c_str(),
          viewer.played.empty() ? "" : viewer.played.back().c_str(),
          1.0 - shareOf(cost.playedFromSource, cost.playedBytes), static_cast<long>(viewer.fromSource),
          static_cast<long>(viewer.fromPeers), shareOf(viewer.fromPeers, viewer.fromSource + viewer.fromPeers),
          viewer.peerSessions.size(), cost.playlistRequests, cost.segmentRequests,
          static_cast<long>(cost.segmentBytes));
      costs.push_back(cost);
    }
    return costs;
  }

  // Every engine met another as a peer, and both transports carried
  // sessions.
  void expectPeerSessions() const {
    std::set<std::string> transports;
    for (const Viewer& viewer : viewers) {
      EXPECT_FALSE(viewer.peerSessions.empty()) << viewer.name << " had no peer session\n" << viewer.engine->log();
      transports.insert(viewer.peerSessions.begin(), viewer.peerSessions.end());
    }
    EXPECT_EQ(transports, (std::set<std::string>{"rtmfp", "websocket"}));
  }

  std::string curl;
  std::string skipReason;
  testing_support::HlsStream media;
  std::mutex segmentsMutex;
  std::map<std::string, std::string> segments;  // by name, read once
  testing_support::TempDir engines;
  testing_support::PeerServices peers;
  std::vector<Viewer> viewers;
};

// A live stream whose source playlist grows by one 2 s segment every 2 s,
// watched at the live edge by three engines at the same time. The service
// places the players 30 s behind the newest segment ("livesftime"), as in the
// README's walkthrough.
//
// What live channels may take from peers there: each round a channel asks
// its content-delivery node for every piece within 15 s of the play position,
// and asks other peers only for pieces further ahead that a peer has
// announced (announcements go out at most every 5 s). With viewers in step,
// nobody holds a piece further ahead except through the random fetch, which
// asks the node for a tenth ("p2pFetchRate" 0.1) of the pieces no peer has
// announced, so that the channel has something to share. So a viewer in
// step takes about what the two others fetched at random, 1 - 0.9^2 of the
// pieces it did not fetch at random itself: some 17 % at best (a viewer a
// segment or two ahead of another lends it more). Runs give 4 to 19 %
// of the bytes the three engines stored (under the sanitizers, on an 8-core
// machine at load 30 to 45), 9 to 45 % with 16 busy loops more (the players
// fall behind and pieces wait longer beyond the 15 s window); one run's
// figure swings with the phase of the playlist refreshes and
// announcements, so the floor below only shows that the path is used.
class LiveViewersE2E : public ViewersTogether {};

constexpr double kLiveFloor = 0.01;

TEST_F(LiveViewersE2E, ThreeEnginesAtTheLiveEdgeTakePiecesFromEachOther) {
  if (!makeStream(120)) GTEST_SKIP() << skipReason;
  // The stream began 40 s ago: twenty segments are complete.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  logic::live::testing::LiveSource source(media, now - 40, kCheckedPieceBytes);
  startViewers(3, peers.settings().set("core.keystore.defaultSecret", "viewers-together-live-secret-001"));
  if (HasFatalFailure()) return;
  for (Viewer& viewer : viewers) {
    logic::live::testing::LiveGslbAnswer answer;
    answer.location = source.playlistUrl(viewer.prefix);
    answer.livesftime = 30;
    answer.curtime = now;
    answer.starttime = now - 40;
    peers.gslb.setBody("/gslb/" + viewer.name, 200, answer.toJson(), "application/json");
    viewer.play =
        testing_support::playUrlOf(*viewer.engine, peers.gslb.url("/gslb/" + viewer.name + "?stream_id=match"));
  }

  // A live player: asks "/play" for the engine's playlist, starts three
  // segments before its end and then plays each segment the playlist adds,
  // asking again every half second, until it has played 15 segments.
  constexpr size_t kSegments = 15;
  const auto deadline = Clock::now() + kPlayBound;
  play(
      [&](Viewer& viewer) {
        int64_t last = -1;
        while (viewer.played.size() < kSegments && Clock::now() < deadline) {
          const auto playlist =
              testing_support::runProgram({curl, "-s", "--fail", "--max-time", "30", viewer.play}, 40);
          const std::vector<std::string> slices = testing_support::segmentLines(playlist.output);
          bool added = false;
          for (size_t i = last < 0 && slices.size() > 3 ? slices.size() - 3 : 0;
               i < slices.size() && viewer.played.size() < kSegments; ++i) {
            const int64_t id = core::common::toInt64(slices[i].substr(slices[i].rfind("segment=") + 8), -1);
            if (id <= last) continue;
            if (source.file(id) == nullptr) {
              viewer.failure = "a segment the source never had: " + slices[i];
              return;
            }
            if (!playSegment(viewer, slices[i], source.segments()[static_cast<size_t>(id - source.kFirstId)].uri))
              return;
            last = id;
            added = true;
          }
          if (!added) std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        if (viewer.played.size() < kSegments)
          viewer.failure = "played " + std::to_string(viewer.played.size()) + " segments in time";
      },
      std::chrono::milliseconds(0));

  const std::vector<SourceCost> costs = account("live", source.node(), source.kPlaylistName);
  int64_t stored = 0, fromPeers = 0, sent = 0;
  for (size_t i = 0; i < viewers.size(); ++i) {
    EXPECT_EQ(viewers[i].failure, "") << viewers[i].name << "\n" << viewers[i].engine->log();
    ASSERT_GE(viewers[i].fromSource, 0) << "no state from " << viewers[i].name;
    stored += viewers[i].fromSource + viewers[i].fromPeers;
    fromPeers += viewers[i].fromPeers;
    sent += costs[i].segmentBytes;
  }
  expectPeerSessions();
  const double share = shareOf(fromPeers, stored);
  std::printf(
      "live, three viewers: %.3f of the bytes the engines stored came from peers; the source sent %.3f of them\n",
      share, shareOf(sent, stored));
  RecordProperty("fromPeers", std::to_string(share));
  EXPECT_GE(share, kLiveFloor);
}

// An on-demand stream of 40 s that two engines start to play half a second
// apart, each player fetching four segments at once and then keeping three
// segments ahead of its play time. A channel takes the next 15 s from its
// node and asks other peers for pieces beyond that, which only a viewer
// further on holds. When the second engine opens, the first has just
// fetched segments 8 to 10 (its player's first four requests moved its
// window on): the second takes them from the first at once, 14 to 25 % of
// its 12 played segments (0 to 34 % with 16 busy loops more on an 8-core
// machine); from then on the two are in step and it takes nothing. Printed,
// not asserted: the schedule decides it.
class VodViewersE2E : public ViewersTogether {};

TEST_F(VodViewersE2E, TwoEnginesStartingHalfASecondApart) {
  if (!makeStream(40)) GTEST_SKIP() << skipReason;
  testing_support::TempDir www;
  const std::string stream = www.file("stream");
  ::mkdir(stream.c_str(), 0755);
  testing_support::writeFile(stream + "/index.m3u8",
                             testing_support::checkedPlaylist(media, kCheckedPieceBytes, "together"));
  for (const std::string& name : media.segmentNames)
    testing_support::writeFile(stream + "/" + name, segmentBytes(name));
  testing_support::CdnFixture source;

  startViewers(2, peers.settings());
  if (HasFatalFailure()) return;
  for (Viewer& viewer : viewers) {
    ASSERT_EQ(source.addDirectory(stream, viewer.prefix), media.segmentNames.size() + 1);
    viewer.play = testing_support::playUrlOf(
        *viewer.engine, logic::base::testing::viaLocalhost(source.url(viewer.prefix + "index.m3u8")));
  }

  // An on-demand player: asks "/play" once, fetches the first four segments
  // at once and each later one when its play time is three segments away,
  // for 12 segments.
  constexpr size_t kSegments = 12;
  constexpr int kAhead = 3;
  play(
      [&](Viewer& viewer) {
        const auto playlist = testing_support::runProgram({curl, "-s", "--fail", "--max-time", "60", viewer.play}, 70);
        const std::vector<std::string> slices = testing_support::segmentLines(playlist.output);
        if (slices.size() != media.segmentNames.size()) {
          viewer.failure =
              "a playlist of " + std::to_string(slices.size()) + " segments: " + playlist.output + playlist.errors;
          return;
        }
        Clock::time_point started;
        for (size_t i = 0; i < kSegments; ++i) {
          if (i > kAhead)
            std::this_thread::sleep_until(started + std::chrono::seconds(2) * static_cast<int>(i - kAhead));
          if (!playSegment(viewer, slices[i], media.segmentNames[i])) return;
          if (i == 0) started = Clock::now();
        }
      },
      std::chrono::milliseconds(500));

  const std::vector<SourceCost> costs = account("on-demand", source, "index.m3u8");
  for (const Viewer& viewer : viewers) EXPECT_EQ(viewer.failure, "") << viewer.name << "\n" << viewer.engine->log();
  expectPeerSessions();
  const double offload = 1.0 - shareOf(costs[1].playedFromSource, costs[1].playedBytes);
  std::printf("on-demand, the second viewer: %.3f of its played bytes not from the source\n", offload);
  RecordProperty("offload", std::to_string(offload));
}

}  // namespace

// The engine program as a player and its user meet it. When a stream cannot
// be played, every "/play" and "/stream" request is answered, with the
// cause, within the play answer time-out (lowered here so the tables run in
// seconds, rows side by side), a 4xx of the playlist host and a real-time
// source that cannot be reached at once; once the origin serves the stream,
// the same URL plays. And a normal play writes a few lines to the log at the
// default level, no request or answer heads.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/common/asio.h"
#include "engine/core/common/encoding.h"
#include "engine/core/entrance/api/engine_process_test_util.h"
#include "engine/core/entrance/stream/stream_clients_test_util.h"
#include "testing/cdn_fixture.h"
#include "testing/engine_settings.h"
#include "testing/media.h"
#include "testing/nginx.h"
#include "testing/process.h"
#include "testing/rtmp_fixture.h"
#include "testing/service_fixtures.h"
#include "testing/sports_fixture.h"
#include "testing/temp_dir.h"

namespace {

// Seconds a player may wait on "/play" in this test (the default is 30):
// longer than one try of a playlist (8 s), so that a player asking again
// hears a try made after its request.
constexpr int kAnswerSeconds = 10;

std::string localhostUrl(const testing_support::CdnFixture& origin, const std::string& path) {
  return "http://localhost:" + std::to_string(origin.port()) + path;
}

struct PlayerAnswer {
  int status = 0;
  std::string body;
  double seconds = 0;
  std::string errors;
  int exitCode = -1;  // curl's: 0 once the answer ended well-formed
};

// One request with curl: status, body and the time it took.
PlayerAnswer askEngine(const std::string& curl, const std::string& url) {
  const auto start = std::chrono::steady_clock::now();
  const auto result =
      testing_support::runProgram({curl, "-s", "--max-time", "90", "-w", "\n%{http_code}", url}, 120);
  PlayerAnswer answer;
  answer.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  answer.errors = result.errors;
  answer.exitCode = result.exitCode;
  const size_t last = result.output.rfind('\n');
  if (last == std::string::npos) return answer;
  answer.body = result.output.substr(0, last);
  answer.status = std::atoi(result.output.substr(last + 1).c_str());
  return answer;
}

std::string playQuery(const std::string& streamUrl) {
  return "enc=base64&url=" + core::common::urlEncode(core::common::base64Encode(streamUrl)) + "&multi=1";
}

// curl, a stream made with ffmpeg, an origin on 127.0.0.1 and the server
// time; the engine program starts with settings() and the test's own.
class EnginePlayer : public ::testing::Test {
 protected:
  explicit EnginePlayer(int seconds = 6) { spec_.seconds = seconds; }
  void SetUp() override {
    curl = testing_support::findProgram("curl");
    if (curl.empty()) GTEST_SKIP() << "curl is not installed";
    std::string error;
    if (!testing_support::makeHlsStream(spec_, media, error)) GTEST_SKIP() << error;
  }
  testing_support::EngineSettings settings() const {
    return testing_support::EngineSettings().set("core.envoriment.serviceHost.api", time.host());
  }
  std::string segmentBytes(size_t index) const {
    return testing_support::readFile(media.directory + "/" + media.segmentNames[index]);
  }

  std::string curl;
  testing_support::HlsStream media;
  testing_support::TempDir dir;
  testing_support::TimeFixture time{static_cast<int64_t>(std::time(nullptr))};
  testing_support::CdnFixture origin;

 private:
  testing_support::HlsStreamSpec spec_;
};

class PlayFailuresE2E : public EnginePlayer {};

TEST_F(PlayFailuresE2E, EveryFailedPlayIsAnsweredWithItsCauseAndPlaysOnceServed) {
  // Stands on the port an rtmp URL names: it must hear nothing.
  testing_support::CdnFixture rtmpPort;
  testing_support::CdnFault broken;
  broken.kind = testing_support::CdnFault::kStatus500;
  broken.times = -1;
  origin.setFile("/broken/index.m3u8", testing_support::readFile(media.playlistPath));
  origin.addFault("/broken/index.m3u8", broken);
  origin.setFile("/clip.ts", segmentBytes(0), "video/mp2t");
  const testing_support::ClosedTcpPort closed;
  const int closedPort = closed.port();
  const std::string rtmp = "rtmp://127.0.0.1:" + std::to_string(rtmpPort.port()) + "/live/match";
  // A load balancer that redirects: to a playlist, or nowhere.
  testing_support::GslbFixture balancer;
  const std::string moved = localhostUrl(origin, "/moved/index.m3u8");
  origin.setFile("/moved/index.m3u8", testing_support::readFile(media.playlistPath));
  testing_support::FixtureReply redirect;
  redirect.status = 302;
  redirect.headers = {{"Location", moved}};
  balancer.server().setReply("/gslb/moved", redirect);
  redirect.headers.clear();
  balancer.server().setReply("/gslb/nowhere", redirect);
  const auto balancerUrl = [&](const std::string& path) {
    return "http://localhost:" + std::to_string(balancer.server().port()) + path;
  };

  testing_support::EngineProcess engine("engine",
                                       settings()
                                           .set("core.entrance.hlsServer.playAnswerTimeout", kAnswerSeconds)
                                           // Room for every row's channel at once.
                                           .set("logic.channel.channelCapacity", 10)
                                           .json(),
                                       dir);
  ASSERT_GT(engine.port(), 0) << engine.log();

  struct Row {
    const char* what;
    std::string target;
    int status;
    std::string text;
    bool atOnce;  // answered before the time-out
  };
  const std::string later = localhostUrl(origin, "/later/index.m3u8");
  const std::vector<Row> rows = {
      {"404 playlist", "/play?" + playQuery(later), 502, "502 - Stream not opened: answer 404 Not Found", true},
      {"500 playlist", "/play?" + playQuery(localhostUrl(origin, "/broken/index.m3u8")), 502,
       "502 - Stream not opened: answer 500 ", false},
      {"name not found", "/play?" + playQuery("http://stream.nosuch.invalid/index.m3u8"), 502,
       "502 - Stream not opened: host name stream.nosuch.invalid not found", false},
      {"refused", "/play?" + playQuery("http://localhost:" + std::to_string(closedPort) + "/index.m3u8"), 502,
       "502 - Stream not opened: connection refused by 127.0.0.1:" + std::to_string(closedPort), false},
      {"not a playlist", "/play?" + playQuery(localhostUrl(origin, "/clip.ts")), 502,
       "502 - Stream not opened: answer that is neither a playlist nor a load-balancing answer (JSON)", false},
      {"load balancer redirects to a playlist", "/play?" + playQuery(balancerUrl("/gslb/moved")), 502,
       "502 - Stream not opened: answer that is neither a playlist nor a load-balancing answer (JSON), after a "
       "redirect to " + moved,
       false},
      {"load balancer redirects nowhere", "/play?" + playQuery(balancerUrl("/gslb/nowhere")), 502,
       "502 - Stream not opened: answer 302 Found without a Location", false},
      {"rtmp on /play, real-time streams off", "/play?" + playQuery(rtmp), 400,
       "400 - Stream URL refused: rtmp is played only with real-time streams on (start key enable_rtl_stream=1", true},
      {"rtmp on /stream, real-time streams off", "/stream/live.flv?" + playQuery(rtmp), 400,
       "400 - Stream URL refused: rtmp is played only with real-time streams on (start key enable_rtl_stream=1", true},
      {"no URL on /stream", "/stream/live.flv", 400, "400 - No stream URL: the request has no \"url\" item", true},
  };
  std::vector<std::future<PlayerAnswer>> answers;
  for (const Row& row : rows)
    answers.push_back(std::async(std::launch::async, askEngine, curl, engine.base() + row.target));
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const PlayerAnswer answer = answers[i].get();
    std::printf("  %-40s %d in %5.2f s: %s\n", row.what, answer.status, answer.seconds, answer.body.c_str());
    SCOPED_TRACE(row.what);
    EXPECT_EQ(answer.status, row.status) << answer.body << answer.errors;
    EXPECT_EQ(answer.body.rfind(row.text, 0), 0u) << answer.body;
    EXPECT_LT(answer.seconds, 30.0);
    if (row.atOnce) {
      EXPECT_LT(answer.seconds, kAnswerSeconds) << "not answered at once";
    }
  }
  EXPECT_TRUE(rtmpPort.requests().empty()) << rtmpPort.requests().front().target;

  // The origin serves the stream now: the same URL plays, after the channel's
  // next try.
  ASSERT_GT(origin.addDirectory(media.directory, "/later/"), 1u);
  const PlayerAnswer good = askEngine(curl, engine.base() + "/play?" + playQuery(later));
  std::printf("  %-40s %d in %5.2f s\n", "404 playlist, once served", good.status, good.seconds);
  EXPECT_EQ(good.status, 200) << good.body << good.errors;
  const std::vector<std::string> segments = testing_support::segmentLines(good.body);
  ASSERT_EQ(segments.size(), media.segmentNames.size()) << good.body;
  const auto first = testing_support::runProgram(
      {curl, "-s", "--max-time", "30", "-o", dir.file("first.ts"), engine.base() + segments[0]}, 40);
  EXPECT_EQ(first.exitCode, 0) << first.errors;
  EXPECT_TRUE(testing_support::readFile(dir.file("first.ts")) == segmentBytes(0));
}

// "/stream" (HTTP FLV and TS, RTSP DESCRIBE) of real-time sources that do
// not open, beside "/play": 502 with the cause at once for a source that
// cannot be reached, 504 naming what the source waits for at the play answer
// time-out (5 s here) for nginx without a publisher, and an FLV answer that
// began with a scripted source's metadata ends well-formed (its last chunk,
// then the connection closes: curl ends with 0). Every answer has one status
// line.
class StreamFailuresE2E : public EnginePlayer {};

TEST_F(StreamFailuresE2E, EveryFailedStreamIsAnsweredOnceWithItsCause) {
  constexpr int kStreamAnswerSeconds = 5;
  const std::string nginx = testing_support::nginxProgram();
  const std::string module = testing_support::nginxRtmpModule();
  if (nginx.empty() || module.empty()) GTEST_SKIP() << "nginx or its RTMP module (libnginx-mod-rtmp) is not installed";
  testing_support::TempDir nginxWork;
  testing_support::NginxProcess rtmpServer(
      nginx, nginxWork.path(),
      [](int port) {
        return "rtmp {\n  server {\n    listen 127.0.0.1:" + std::to_string(port) +
               ";\n    application live { live on; }\n  }\n}\n";
      },
      "load_module " + module + ";\n");
  ASSERT_NE(rtmpServer.port(), 0) << testing_support::readFile(nginxWork.file("error.log"));
  const std::string nobody = "127.0.0.1:" + std::to_string(rtmpServer.port());
  // Scripted sources: metadata and then nothing, metadata that is not AMF.
  namespace bytes = testing_support::rtmp_bytes;
  testing_support::RtmpFixture metadataOnly;
  testing_support::RtmpFixture::Script script;
  script.afterPlay = bytes::metaData({{"width", bytes::amfNumber(320)}, {"videocodecid", bytes::amfNumber(7)}});
  metadataOnly.setScript(script);
  testing_support::RtmpFixture notAmf;
  script.afterPlay = bytes::message(5, 18, 1, 0, bytes::amfString("onMetaData") + "\x0b\xff\xfe not AMF");
  notAmf.setScript(script);
  const testing_support::ClosedTcpPort closed;
  const std::string refused = "127.0.0.1:" + std::to_string(closed.port());

  testing_support::EngineProcess engine("engine",
                                       settings()
                                           .set("core.envoriment.rtlStreamEnabled", true)
                                           .set("core.entrance.hlsServer.playAnswerTimeout", kStreamAnswerSeconds)
                                           .set("logic.channel.channelCapacity", 10)
                                           .json(),
                                       dir);
  ASSERT_GT(engine.port(), 0) << engine.log();

  const auto query = [](const std::string& source) { return playQuery(source + "?debuglink=1"); };
  struct Row {
    const char* what;
    std::string path;    // FLV and TS: "/stream/live.flv"; RTSP: "/stream/live"
    std::string source;  // the rtmp URL
    int status;
    std::string text;  // the body's start
    bool atOnce;
  };
  const std::string notFound = "rtmp://stream.nosuch.invalid/live/match";
  const std::string noPublisher = "504 - Stream not opened: no stream nobody from " + nobody + " yet (no publisher?)";
  const std::vector<Row> rows = {
      {"refused, FLV", "/stream/live.flv", "rtmp://" + refused + "/live/match", 502,
       "502 - Stream not opened: connection refused by " + refused, true},
      {"refused, RTSP DESCRIBE", "/stream/live", "rtmp://" + refused + "/live/match", 502,
       "502 - Stream not opened: connection refused by " + refused, true},
      {"name not found, TS", "/stream/live.ts", notFound, 502,
       "502 - Stream not opened: host name stream.nosuch.invalid not found", true},
      {"name not found, RTSP DESCRIBE", "/stream/live", notFound, 502,
       "502 - Stream not opened: host name stream.nosuch.invalid not found", true},
      {"no publisher, FLV", "/stream/live.flv", "rtmp://" + nobody + "/live/nobody", 504, noPublisher, false},
      {"no publisher, TS", "/stream/live.ts", "rtmp://" + nobody + "/live/nobody", 504, noPublisher, false},
      {"no publisher, RTSP DESCRIBE", "/stream/live", "rtmp://" + nobody + "/live/nobody", 504, noPublisher, false},
      {"metadata, no media, FLV", "/stream/live.flv", metadataOnly.url("/live/match"), 200, "FLV\x01", false},
      {"metadata not AMF, FLV", "/stream/live.flv", notAmf.url("/live/match"), 502,
       "502 - Stream not opened: metadata that is not AMF from " + notAmf.url("/live/match"), false},
  };
  const auto ask = [&](const Row& row) {
    if (row.path.find('.') != std::string::npos) return askEngine(curl, engine.base() + row.path + "?" + query(row.source));
    // RTSP: the status line's code and the body, with the CSeq heard back.
    const auto start = std::chrono::steady_clock::now();
    stream_test::RtspClient client(engine.port(), row.path + "?" + query(row.source));
    PlayerAnswer answer;
    const std::string status = client.request("DESCRIBE", row.path + "?" + query(row.source), "", std::chrono::seconds(90));
    answer.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    answer.status = status.size() > 12 ? std::atoi(status.substr(9, 3).c_str()) : 0;
    answer.body = client.body;
    answer.exitCode = status.rfind("RTSP/1.0 ", 0) == 0 && stream_test::headerOf(client.head, "CSeq") == "1" ? 0 : 1;
    answer.errors = client.head;
    return answer;
  };
  std::vector<std::future<PlayerAnswer>> answers;
  for (const Row& row : rows) answers.push_back(std::async(std::launch::async, ask, row));
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const PlayerAnswer answer = answers[i].get();
    const std::string shown = answer.body.rfind("FLV", 0) == 0 ? "FLV header and script tag, then the last chunk"
                                                               : answer.body;
    std::printf("  %-40s %d in %5.2f s: %s\n", row.what, answer.status, answer.seconds, shown.c_str());
    SCOPED_TRACE(row.what);
    EXPECT_EQ(answer.status, row.status) << answer.body << answer.errors;
    EXPECT_EQ(answer.body.rfind(row.text, 0), 0u) << answer.body;
    EXPECT_EQ(answer.body.find("HTTP/1.1"), std::string::npos) << answer.body;
    EXPECT_EQ(answer.exitCode, 0) << answer.errors;
    if (row.atOnce) {
      EXPECT_LT(answer.seconds, kStreamAnswerSeconds) << "not answered at once";
    } else {
      EXPECT_GE(answer.seconds, kStreamAnswerSeconds - 0.5);
    }
    EXPECT_LT(answer.seconds, 30.0);
  }
}

class PlayLogE2E : public EnginePlayer {
 protected:
  PlayLogE2E() : EnginePlayer(30) {}
};

TEST_F(PlayLogE2E, AThirtySecondPlayLogsItsStartItsStopAndOneLinePerSegment) {
  const std::string ffmpeg = testing_support::findProgram("ffmpeg");
  ASSERT_FALSE(ffmpeg.empty());  // it made the stream
  ASSERT_GT(origin.addDirectory(media.directory, "/match/"), 1u);
  // A report service that takes the reports.
  testing_support::CdnFixture reports;
  reports.setFile("/ClientStageInfo", "");
  reports.setFile("/ClientTrafficInfo", "");
  // The default level: every level but trace.
  testing_support::EngineProcess engine(
      "engine", settings().set("core.envoriment.serviceHost.report", "127.0.0.1:" + std::to_string(reports.port())).json(),
      dir);
  ASSERT_GT(engine.port(), 0) << engine.log();
  // The start asks the time service and logs its answer, on a busy machine
  // after the engine listens: the play's lines are those after it.
  const std::string timeAnswer = "Get server time completed";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (engine.log().find(timeAnswer) == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string started = engine.log();
  ASSERT_NE(started.find(timeAnswer), std::string::npos) << started;

  const std::string query = playQuery(localhostUrl(origin, "/match/index.m3u8"));
  const auto played = testing_support::runProgram(
      {ffmpeg, "-v", "error", "-i", engine.base() + "/play?" + query, "-c", "copy", "-f", "null", "-"}, 120);
  ASSERT_EQ(played.exitCode, 0) << played.errors;
  const auto stopped = testing_support::runProgram({curl, "-s", engine.base() + "/play/stop?" + query}, 60);
  EXPECT_EQ(stopped.output, "Stop OK");
  engine.stop();

  const std::string log = engine.log().substr(started.size());
  std::vector<std::string> lines;
  for (size_t at = 0; at < log.size();) {
    const size_t end = log.find('\n', at);
    lines.push_back(log.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? log.size() : end + 1;
  }
  size_t play = 0;
  const std::regex heads("Send request:|response headers:|Request detail|^(Host|User-Agent|Accept|Content-[A-Za-z]+):");
  for (const std::string& line : lines) {
    if (line.find("Stopping the engine") != std::string::npos) break;
    ++play;
    EXPECT_FALSE(std::regex_search(line, heads)) << line;
  }
  // What a play must write: its start (the channel opened, the playlist read,
  // the answer), a line per segment the player asks for, its stop (the
  // channel closed, the route's answer). A busy machine may add a few: a
  // segment the player asks for again when an answer is slow, a download
  // tried again; never a line per request or answer head.
  const size_t must = 3 + media.segmentNames.size() + 2;
  constexpr size_t kBusyMachine = 3;
  std::printf("  a %d s play of %zu segments wrote %zu log lines at the default level (it must write %zu, a busy "
              "machine may add %zu; %zu with the engine's stop):\n",
              30, media.segmentNames.size(), play, must, kBusyMachine, lines.size());
  for (size_t i = 0; i < play; ++i) std::printf("    | %s\n", lines[i].c_str());
  EXPECT_TRUE(reports.waitForRequests(1)) << "the reports went unheard";
  EXPECT_GE(play, must);
  EXPECT_LE(play, must + kBusyMachine);
}

class EngineStopE2E : public EnginePlayer {};

TEST_F(EngineStopE2E, CtrlCDuringAPlayStopsTheEngineWithoutWaitingForItsReports) {
  ASSERT_GT(origin.addDirectory(media.directory, "/match/"), 1u);
  // The second segment never comes whole: the play is still going on.
  testing_support::CdnFault stall;
  stall.kind = testing_support::CdnFault::kStall;
  stall.times = -1;
  origin.addFault("/match/" + media.segmentNames[1], stall);
  // A report service that never answers: the channel's last reports would
  // wait for it.
  testing_support::SportsFixture reports;
  testing_support::FixtureReply silent;
  silent.noAnswer = true;
  reports.setReply("/ClientStageInfo", silent);
  reports.setReply("/ClientTrafficInfo", silent);
  testing_support::EngineProcess engine(
      "engine", settings().set("core.envoriment.serviceHost.report", "127.0.0.1:" + std::to_string(reports.port())).json(),
      dir);
  ASSERT_GT(engine.port(), 0) << engine.log();

  const std::string query = playQuery(localhostUrl(origin, "/match/index.m3u8"));
  const auto playlist = testing_support::runProgram({curl, "-s", "--max-time", "30", engine.base() + "/play?" + query}, 40);
  const std::vector<std::string> segments = testing_support::segmentLines(playlist.output);
  ASSERT_GE(segments.size(), 2u) << playlist.output;
  testing_support::ChildProcess player({curl, "-s", "--max-time", "60", "-o", "/dev/null", engine.base() + segments[1]});
  ASSERT_TRUE(origin.waitForRequests(2));
  ASSERT_TRUE(reports.waitForRequests(1));

  const auto start = std::chrono::steady_clock::now();
  const int status = engine.interrupt(30);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("  Ctrl-C during a play: the engine ended with status %d in %.2f s\n", status, seconds);
  EXPECT_EQ(status, 0) << engine.log();
  // Well within the 10 s a closed channel's reports may take.
  EXPECT_LT(seconds, 8.0) << engine.log();
  EXPECT_NE(engine.log().find("Stopping the engine (SIGINT)"), std::string::npos);
}

}  // namespace

// The engine program meets a load-balancing service and a meta server that
// answer far beyond what real ones send: an answer of 1,000,000 nodes
// (78 MB of JSON), a gzip bomb that inflates to 256 MiB, a playlist that
// deflates to 256 MiB of blank lines, heads of 100,000 lines or of one 1 MB
// line, a Content-Length of -1 or of 26 digits, a chunk extension of 200 KB,
// and a redirect to one of them. Each is refused while it arrives and
// "/play" answers 502 with the cause at once; the event loop keeps answering
// "/state/ok" and the engine's memory stays near its idle size, during the
// play and after "/play/stop". An answer of 12,000 nodes within the byte
// bound plays, read off the loop, from the first nodes it lists. The figures
// (answer times, the slowest "/state/ok", the memory) are printed.
#include <zlib.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/entrance/api/engine_process_test_util.h"
#include "engine/core/entrance/api/loop_watch_test_util.h"
#include "testing/cdn_fixture.h"
#include "testing/http_fixture.h"
#include "testing/media.h"
#include "testing/process.h"
#include "testing/service_fixtures.h"
#include "testing/sports_fixture.h"
#include "testing/temp_dir.h"

// Named apart: the test files of this folder are compiled together.
namespace service_answers_e2e {

using testing_support::Answer;
using testing_support::ask;
using testing_support::kAnswerSeconds;
using testing_support::kSlowestStateOkMillis;
using testing_support::LoopWatch;
using testing_support::logTail;
using testing_support::playQuery;
using testing_support::residentKib;
using testing_support::restingKib;
using testing_support::stateOk;

// That many copies of one byte, compressed a mebibyte at a time: in gzip
// form, or in zlib form (what servers send as "deflate").
std::string packedRun(size_t bytes, char byte, bool gzip) {
  z_stream stream{};
  if (deflateInit2(&stream, 9, Z_DEFLATED, gzip ? 31 : 15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return std::string();
  const std::string run(1 << 20, byte);
  std::string out;
  std::string buffer(1 << 16, '\0');
  for (size_t left = bytes; left > 0;) {
    const size_t piece = std::min(left, run.size());
    left -= piece;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(run.data()));
    stream.avail_in = static_cast<uInt>(piece);
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
      stream.avail_out = static_cast<uInt>(buffer.size());
      deflate(&stream, flush);
      out.append(buffer.data(), buffer.size() - stream.avail_out);
    } while (stream.avail_out == 0);
  }
  deflateEnd(&stream);
  return out;
}

// A load-balancing answer naming location, and listing it with count - 1
// further nodes of the origin.
std::string answerOf(const std::string& location, const std::string& nodeBase, int count) {
  std::string text = "{\"ercode\":0,\"errinfo\":\"\",\"location\":\"" + location + "\",\"forcegslb\":120,\"geo\":\"CN.1.1.1\","
                     "\"desc\":\"test\",\"remote\":\"127.0.0.1\",\"nodelist\":[{\"name\":\"node-1\",\"location\":\"" +
                     location + "\"}";
  text.reserve(text.size() + static_cast<size_t>(count) * 64);
  char node[160];
  for (int i = 2; i <= count; ++i) {
    const int written =
        std::snprintf(node, sizeof node, ",{\"name\":\"node-%d\",\"location\":\"%s/n%d/index.m3u8\"}", i, nodeBase.c_str(), i);
    text.append(node, static_cast<size_t>(written));
  }
  return text + "]}";
}

// A 200 JSON answer of a body held once and sent from where it is: copying
// 78 MB for each request (twice, reply and head) took a busy machine past
// the engine's 5 s for the head, try after try.
testing_support::FixtureReply heldAnswer(std::string body) {
  auto held = std::make_shared<const std::string>(std::move(body));
  testing_support::FixtureReply reply;
  reply.writer = [held](testing_support::HttpFixtureConnection& connection) {
    if (connection.send(testing_support::answerHead(200, {{"Content-Type", "application/json"}}, held->size())))
      connection.send(*held);
  };
  return reply;
}

// An answer of these bytes, head included, on a connection then held open
// (as a server that means to send more would).
testing_support::FixtureReply rawAnswer(std::string bytes) {
  testing_support::FixtureReply reply;
  reply.writer = [bytes = std::move(bytes)](testing_support::HttpFixtureConnection& connection) {
    if (connection.send(bytes)) connection.waitIdle(-1);
  };
  return reply;
}

// A head of count header lines, or of one line of lineBytes.
testing_support::FixtureReply bigHead(int count, size_t lineBytes) {
  testing_support::FixtureReply reply;
  reply.body = "{}";
  if (lineBytes > 0) reply.headers.emplace_back("X-Long", std::string(lineBytes, 'h'));
  for (int i = 0; i < count; ++i) reply.headers.emplace_back("X-Line", std::to_string(i));
  return reply;
}

// What the engine may take beyond its idle memory for a refused answer, and
// keep after the stop (before the bounds, 1,000,000 nodes took an optimised
// engine to 752 MB and left 701 MB after the stop). With the sanitizers the
// allocator also keeps freed memory aside for a while (the deflate bomb's
// 16 MB, inflated, showed as +48 MB after the stop).
#if defined(__SANITIZE_ADDRESS__) || !defined(NDEBUG)
constexpr long kMostGrowthKib = 120 * 1024;
#else
constexpr long kMostGrowthKib = 40 * 1024;
#endif

class ServiceAnswersE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    curl = testing_support::findProgram("curl");
    if (curl.empty()) GTEST_SKIP() << "curl is not installed";
    engine = std::make_unique<testing_support::EngineProcess>(
        "engine", testing_support::attackedEngineSettings(time.host()), dir);
    ASSERT_GT(engine->port(), 0) << engine->log();
    ASSERT_TRUE(stateOk(engine->port()));
    idleKib = residentKib(engine->pid());
    ASSERT_GT(idleKib, 0);
    std::printf("  engine idle: %ld MB resident\n", idleKib / 1024);
  }

  // The load balancer by name, so that its URL is not taken for the
  // engine's own data cache.
  std::string gslbUrl(const std::string& path) {
    return "http://localhost:" + std::to_string(gslb.server().port()) + path;
  }
  std::string originBase() const { return "http://localhost:" + std::to_string(origin.port()); }

  std::string curl;
  testing_support::TempDir dir;
  testing_support::TimeFixture time{static_cast<int64_t>(std::time(nullptr))};
  testing_support::GslbFixture gslb;
  testing_support::CdnFixture origin;
  std::unique_ptr<testing_support::EngineProcess> engine;
  long idleKib = 0;
};

TEST_F(ServiceAnswersE2E, AnswersBeyondTheirBoundsAreAnsweredWithTheirCauseAtOnce) {
  const std::string location = originBase() + "/vod/index.m3u8";
  gslb.server().setReply("/gslb/nodes", heldAnswer(answerOf(location, originBase(), 1000000)));
  testing_support::FixtureReply bomb;
  bomb.headers = {{"Content-Encoding", "gzip"}};
  bomb.body = packedRun(size_t{256} << 20, '\0', true);
  gslb.server().setReply("/gslb/bomb", bomb);
  testing_support::FixtureReply playlistBomb;
  playlistBomb.headers = {{"Content-Encoding", "deflate"}};
  playlistBomb.body = packedRun(size_t{256} << 20, '\n', false);
  gslb.server().setReply("/meta/bomb.m3u8", playlistBomb);
  gslb.setBody("/gslb/playlist-bomb", 200, answerOf(gslbUrl("/meta/bomb.m3u8"), originBase(), 1), "application/json");
  gslb.server().setReply("/gslb/lines", bigHead(100000, 0));
  gslb.server().setReply("/meta/line.m3u8", bigHead(0, 1 << 20));
  gslb.setBody("/gslb/line", 200, answerOf(gslbUrl("/meta/line.m3u8"), originBase(), 1), "application/json");
  // Answers whose end cannot be read from their framing: a length that is
  // no number or beyond any body, a chunk line of 200 KB. Each would be
  // whole with its bytes sent if the length or the line were read.
  const std::string answer = answerOf(location, originBase(), 1);
  const std::string jsonHead = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  gslb.server().setReply("/gslb/minus", rawAnswer(jsonHead + "Content-Length: -1\r\n\r\n" + answer));
  gslb.server().setReply("/gslb/digits",
                         rawAnswer(jsonHead + "Content-Length: 12345678901234567890123456\r\n\r\n" + answer));
  char chunkSize[16];
  std::snprintf(chunkSize, sizeof chunkSize, "%zx", answer.size());
  gslb.server().setReply("/gslb/extension", rawAnswer(jsonHead + "Transfer-Encoding: chunked\r\n\r\n" + chunkSize +
                                                      ";x=" + std::string(200 * 1024, 'x') + "\r\n" + answer +
                                                      "\r\n0\r\n\r\n"));
  // A redirect is followed, as the origin's are, and the cause names it.
  testing_support::FixtureReply moved;
  moved.status = 302;
  moved.headers = {{"Location", gslbUrl("/gslb/minus")}};
  gslb.server().setReply("/gslb/moved", moved);

  const std::string refused = "answer from 127.0.0.1:" + std::to_string(gslb.server().port()) + " refused: ";
  const std::string refusedHead = refused + "a head longer than 102400 bytes";
  struct Row {
    const char* what;
    const char* path;  // asked of the load balancer
    const char* asked;  // the path whose requests are counted
    std::string body;
  };
  const Row rows[] = {
      {"1,000,000 nodes (78 MB)", "/gslb/nodes", "/gslb/nodes",
       "502 - Stream not opened: load-balancing answer too large: more than 1048576 bytes"},
      {"gzip bomb (256 MiB inflated)", "/gslb/bomb", "/gslb/bomb",
       "502 - Stream not opened: load-balancing answer too large: more than 1048576 bytes"},
      {"head of 100,000 lines", "/gslb/lines", "/gslb/lines", "502 - Stream not opened: " + refusedHead},
      {"meta head line of 1 MB", "/gslb/line", "/meta/line.m3u8", "502 - Stream not opened: " + refusedHead},
      {"meta deflate bomb (256 MiB)", "/gslb/playlist-bomb", "/meta/bomb.m3u8",
       "502 - Stream not opened: playlist too large: more than 16777216 bytes"},
      {"Content-Length -1", "/gslb/minus", "/gslb/minus",
       "502 - Stream not opened: " + refused + "a Content-Length that is not a number (-1)"},
      {"Content-Length of 26 digits", "/gslb/digits", "/gslb/digits",
       "502 - Stream not opened: load-balancing answer too large: Content-Length 12345678901234567890123456, more "
       "than 1048576 bytes"},
      {"chunk extension of 200 KB", "/gslb/extension", "/gslb/extension",
       "502 - Stream not opened: " + refused + "a chunk line longer than 4096 bytes"},
      {"302 to Content-Length -1", "/gslb/moved", "/gslb/moved",
       "502 - Stream not opened: " + refused + "a Content-Length that is not a number (-1), after a redirect to " +
           gslbUrl("/gslb/minus")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string query = playQuery(gslbUrl(row.path));
    LoopWatch watch(engine->port(), engine->pid());
    const Answer answer = ask(curl, engine->base() + "/play?" + query);
    const Answer stopped = ask(curl, engine->base() + "/play/stop?" + query);
    watch.stop();
    const long afterKib = restingKib(engine->pid());
    // More than one request means a try timed out before the refusal and
    // the channel asked again.
    const size_t asked = gslb.requestsFor(row.asked).size();
    std::printf("  %-28s %d in %5.2f s (asked %zu time(s)): \"%s\"; slowest /state/ok %.1f ms (%d asked, %d failed), "
                "most memory +%ld MB, after /play/stop +%ld MB\n",
                row.what, answer.status, answer.seconds, asked, answer.body.c_str(), watch.slowestMillis(),
                watch.samples(), watch.failures(), (watch.mostKib() - idleKib) / 1024, (afterKib - idleKib) / 1024);
    EXPECT_EQ(answer.status, 502) << answer.body;
    EXPECT_EQ(answer.body, row.body);
    EXPECT_LT(answer.seconds, kAnswerSeconds);
    if (answer.status != 502) std::printf("  the engine's log:\n%s\n", logTail(engine->log(), 60).c_str());
    EXPECT_EQ(stopped.body, "Stop OK");
    EXPECT_LT(watch.slowestMillis(), kSlowestStateOkMillis);
    EXPECT_EQ(watch.failures(), 0);
    EXPECT_LT(watch.mostKib() - idleKib, kMostGrowthKib);
    EXPECT_LT(afterKib - idleKib, kMostGrowthKib);
  }
  // One line for a node list, never one per node.
  EXPECT_EQ(engine->log().find("Gslb cdn node(2)"), std::string::npos);
}

TEST_F(ServiceAnswersE2E, ALongNodeListWithinTheBoundPlaysFromItsFirstNodes) {
  std::string segment(188 * 500, '\0');
  for (size_t i = 0; i < segment.size(); ++i) segment[i] = static_cast<char>(i % 188 == 0 ? 0x47 : i % 251);
  origin.setFile("/vod/index.m3u8",
                 "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.000,\nseg0.ts\n#EXTINF:2.000,\nseg1.ts\n#EXT-X-ENDLIST\n");
  origin.setFile("/vod/seg0.ts", segment, "video/mp2t");
  origin.setFile("/vod/seg1.ts", segment, "video/mp2t");
  const std::string answer = answerOf(originBase() + "/vod/index.m3u8", originBase(), 12000);
  ASSERT_LT(answer.size(), size_t{1} << 20);
  gslb.setBody("/gslb/many", 200, answer, "application/json");

  const std::string query = playQuery(gslbUrl("/gslb/many"));
  LoopWatch watch(engine->port(), engine->pid());
  const Answer playlist = ask(curl, engine->base() + "/play?" + query);
  const std::vector<std::string> segments = testing_support::segmentLines(playlist.body);
  const Answer first =
      ask(curl, engine->base() + (segments.empty() ? "/play/slices/0.ts" : segments[0]), dir.file("first.ts"));
  const Answer state = ask(curl, engine->base() + "/state/play?" + query + "&ozm=1&gslb=1");
  const Answer stopped = ask(curl, engine->base() + "/play/stop?" + query);
  watch.stop();
  const long afterKib = restingKib(engine->pid());
  size_t kept = 0;
  const nlohmann::json reply = nlohmann::json::parse(state.body, nullptr, false);
  const nlohmann::json::json_pointer nodes("/data/gslbData/nodelist");
  if (!reply.is_discarded() && reply.contains(nodes)) kept = reply.at(nodes).size();
  std::printf("  12,000 nodes (%zu KB): %d in %5.2f s, %zu segments, first segment %d, %zu node(s) kept; slowest "
              "/state/ok %.1f ms (%d asked), most memory +%ld MB, after /play/stop +%ld MB\n",
              answer.size() / 1024, playlist.status, playlist.seconds, segments.size(), first.status, kept,
              watch.slowestMillis(), watch.samples(), (watch.mostKib() - idleKib) / 1024, (afterKib - idleKib) / 1024);
  ASSERT_EQ(playlist.status, 200) << playlist.body.substr(0, 200) << logTail(engine->log(), 60);
  EXPECT_EQ(segments.size(), 2u);
  EXPECT_EQ(first.status, 200);
  EXPECT_TRUE(testing_support::readFile(dir.file("first.ts")) == segment);
  EXPECT_EQ(kept, 32u) << state.body.substr(0, 300);
  EXPECT_NE(engine->log().find("Gslb cdn node(s) 12000, kept 32"), std::string::npos);
  EXPECT_EQ(stopped.body, "Stop OK");
  EXPECT_LT(watch.slowestMillis(), kSlowestStateOkMillis);
  EXPECT_EQ(watch.failures(), 0);
  EXPECT_LT(watch.mostKib() - idleKib, kMostGrowthKib);
  EXPECT_LT(afterKib - idleKib, kMostGrowthKib);
}

}  // namespace service_answers_e2e

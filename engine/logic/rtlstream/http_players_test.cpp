// HTTP FLV and MPEG-TS players of a real-time stream channel on a local
// server (127.0.0.1), the stream fed as its source would on simulated time:
// players that never read are dropped (each at its own bound, or the
// slowest first at the bound of all of them) while players that read keep
// their whole stream, the bytes they queue are shared and bounded, and the
// memory they held is given back when they go.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/common/global_configure.h"
#include "engine/core/common/timer.h"
#include "engine/core/supernode/http_connection.h"
#include "engine/core/supernode/http_server.h"
#include "engine/logic/rtlstream/http_out.h"
#include "engine/logic/rtlstream/output_budget.h"
#include "engine/logic/rtlstream/stream_channel_test_util.h"
#include "testing/flv_reader.h"
#include "testing/temp_dir.h"

namespace logic::rtlstream {
namespace {

using core::supernode::HttpConnection;

// Bytes the process has allocated and not freed.
uint64_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// Resident memory of this process.
uint64_t residentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

double mib(uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// The body of a chunked answer after its head (as far as it arrived).
std::string dechunk(const std::string& answer) {
  std::string body;
  size_t at = answer.find("\r\n\r\n");
  if (at == std::string::npos) return body;
  at += 4;
  for (;;) {
    const size_t line = answer.find("\r\n", at);
    if (line == std::string::npos) break;
    const size_t size = std::stoul(answer.substr(at, line - at), nullptr, 16);
    if (size == 0 || line + 2 + size + 2 > answer.size()) break;
    body.append(answer, line + 2, size);
    at = line + 2 + size + 2;
  }
  return body;
}

// The first MPEG-TS packets' PIDs, the first video PES: its time (ms, from
// its PTS) and whether it is a random access point, and the times of the
// audio PES.
struct TsStart {
  std::vector<uint16_t> pids;  // of the first three packets
  bool video = false;
  bool randomAccess = false;
  uint64_t videoMs = 0;
  std::vector<uint64_t> audioMs;
};

TsStart tsStart(const std::string& ts) {
  TsStart start;
  for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
    const auto* p = reinterpret_cast<const uint8_t*>(ts.data() + at);
    const uint16_t pid = static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
    if (start.pids.size() < 3) start.pids.push_back(pid);
    if ((pid != core::media::kTsVideoPid && pid != core::media::kTsAudioPid) || (p[1] & 0x40) == 0) continue;
    size_t pes = 4;
    const bool randomAccess = (p[3] & 0x20) != 0 && p[4] > 0 && (p[5] & 0x40) != 0;
    if ((p[3] & 0x20) != 0) pes += 1 + p[4];
    const uint8_t* pts = p + pes + 9;
    const uint64_t value = (uint64_t{pts[0] & 0x0Eu} << 29) | (uint64_t{pts[1]} << 22) | (uint64_t{pts[2] & 0xFEu} << 14) |
                           (uint64_t{pts[3]} << 7) | (pts[4] >> 1);
    if (pid == core::media::kTsAudioPid) {
      start.audioMs.push_back(value / 90);
    } else if (!start.video) {
      start.video = true;
      start.randomAccess = randomAccess;
      start.videoMs = value / 90;
    }
  }
  return start;
}

// A player: sends its request, then reads nothing, with a small receive
// buffer, ever; or reads everything into a file (its bytes are not the
// engine's memory).
class Player {
 public:
  Player(uint32_t port, const std::string& path, const std::string& file) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    if (file.empty()) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (!file.empty()) file_ = std::fopen(file.c_str(), "wb");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ok_ = (file.empty() || file_ != nullptr) &&
          ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  }
  ~Player() {
    if (fd_ >= 0) ::close(fd_);
    if (file_ != nullptr) std::fclose(file_);
  }
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  bool ok() const { return ok_; }
  // A reader takes what arrived.
  void read() {
    if (file_ == nullptr) return;
    char bytes[65536];
    for (;;) {
      const ssize_t got = ::recv(fd_, bytes, sizeof bytes, MSG_DONTWAIT);
      if (got <= 0) return;
      std::fwrite(bytes, 1, static_cast<size_t>(got), file_);
    }
  }

 private:
  int fd_ = -1;
  std::FILE* file_ = nullptr;
  bool ok_ = false;
};

class HttpPlayersTest : public test::StreamChannelFixture {
 protected:
  // Answers "/stream.flv" and "/stream.ts" with an output of the channel,
  // as the local server's "/stream" front does.
  class Routes : public core::supernode::HttpConnectionListener {
   public:
    bool onRequest(HttpConnection* connection) override {
      std::shared_ptr<HttpPDOut> output;
      logic::base::Media* sink = nullptr;
      if (connection->path == "/stream.ts") {
        auto ts = std::make_shared<TSHttpOut>();
        sink = ts.get();
        output = ts;
      } else if (connection->path == "/stream.flv") {
        auto flv = std::make_shared<FLVHttpOut>();
        sink = flv.get();
        output = flv;
      } else {
        return false;
      }
      const std::shared_ptr<Channel> stream = channel;
      output->attach([stream, sink] { stream->attachOutput(sink, true); }, connection->shared_from_this());
      stream->attachOutput(sink, false);
      outputs.push_back(output);
      return true;
    }
    size_t alive() const {
      size_t count = 0;
      for (const auto& output : outputs) count += output.expired() ? 0 : 1;
      return count;
    }

    std::shared_ptr<Channel> channel;
    std::vector<std::weak_ptr<HttpPDOut>> outputs;
  };

  void SetUp() override {
    server_ = std::make_unique<core::supernode::HttpServer>("HLS", io, &routes_);
    ASSERT_TRUE(server_->start("127.0.0.1", port_, false, true));
  }
  void TearDown() override {
    players_.clear();
    if (routes_.channel) routes_.channel->close();
    io.restart();
    io.poll();
    server_.reset();
    routes_.channel.reset();
    io.restart();
    io.poll();
  }

  // Media as an encoder at 8.5 Mbit/s sends it: video at 25 frames a
  // second from 40 ms on (a 150 KB key frame every keyEvery_ ms, or only
  // the first when 0; 38 KB frames between), audio every 23 ms (400 bytes),
  // up to the next frame's time with every audioBatch_-th frame.
  void stream(uint32_t from, uint32_t to, const std::function<void()>& step) {
    for (uint32_t t = from; t < to; t += 40) {
      const auto began = std::chrono::steady_clock::now();
      const bool key = keyEvery_ == 0 ? t == 40 : (t - 40) % keyEvery_ == 0;
      push(*routes_.channel, 0, t,
           test::avcFrameTag(key, 0, {std::string(key ? 150000 / scale_ : 38000 / scale_, key ? 'k' : 'p')}));
      for (; (t - 40) / 40 % audioBatch_ == 0 && audioTime_ < t + 40; audioTime_ += 23)
        push(*routes_.channel, 1, audioTime_, test::aacFrameTag(std::string(400, 'a')));
      clock->advanceMillis(40);
      io.restart();
      io.poll();
      longestStep_ = std::max(longestStep_, std::chrono::steady_clock::now() - began);
      for (const auto& player : players_) player->read();
      step();
    }
  }

  Routes routes_;
  std::unique_ptr<core::supernode::HttpServer> server_;
  uint32_t port_ = 0;
  uint32_t audioTime_ = 0;
  uint32_t keyEvery_ = 1000;
  uint32_t audioBatch_ = 1;
  uint32_t scale_ = 1;  // frames this many times smaller
  // The longest the event loop took for one frame (its fan-out and writes).
  std::chrono::steady_clock::duration longestStep_{};
  testing_support::TempDir dir_;
  std::vector<std::unique_ptr<Player>> players_;
};

TEST_F(HttpPlayersTest, PlayersThatNeverReadAreDroppedAndWhatTheyHeldIsGivenBack) {
  struct Row {
    const char* name;
    uint64_t bound;  // of all players together
    const char* dropLine;
  };
  const Row rows[] = {
      {"each at its own bound", OutputBudget::kDefaultMaxBytes, "too slow"},
      {"the slowest first at the bound of all players", 8u << 20, "is dropped"},
  };
  constexpr int kSilent = 100;  // of each kind
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OutputBudget& budget = OutputBudget::instance();
    const int dropsBefore = logged(row.dropLine);
    routes_.channel = openDebug();
    start(*routes_.channel);
    audioTime_ = 40;
    longestStep_ = {};
    // Two players read; kSilent FLV and kSilent TS players read nothing.
    // Each is taken before the next comes (the listener's backlog is short).
    const size_t first = routes_.outputs.size();
    for (int i = 0; i < 2 + 2 * kSilent; ++i) {
      players_.push_back(std::make_unique<Player>(port_, i % 2 == 0 ? "/stream.flv" : "/stream.ts",
                                                  i < 2 ? dir_.file("reader" + std::to_string(i)) : ""));
      ASSERT_TRUE(players_.back()->ok());
      ASSERT_TRUE(runUntil([&] { return routes_.outputs.size() == first + players_.size(); }));
    }
    ASSERT_EQ(routes_.channel->outputCount(), players_.size());
    // The bound as the setting gives it at the next attach.
    budget.setMaxBytes(row.bound);
    const uint64_t heapBefore = heapInUse();
    const uint64_t residentBefore = residentBytes();

    // 14 s of media: every silent player is dropped on the way.
    uint64_t heapPeak = heapBefore, residentPeak = residentBefore, totalPeak = 0, sharedPeak = 0, unsentPeak = 0;
    stream(40, 14000, [&] {
      heapPeak = std::max(heapPeak, heapInUse());
      residentPeak = std::max(residentPeak, residentBytes());
      totalPeak = std::max(totalPeak, budget.totalBytes());
      sharedPeak = std::max(sharedPeak, budget.sharedBytes());
      uint64_t unsent = 0;
      for (const auto& weak : routes_.outputs)
        if (const auto output = weak.lock()) unsent += output->unsentBytes();
      unsentPeak = std::max(unsentPeak, unsent);
      ASSERT_LE(budget.totalBytes(), row.bound) << "all players hold more than their bound";
    });
    ASSERT_TRUE(runUntil([&] { return routes_.alive() == 2; })) << routes_.alive() << " players left";
    EXPECT_EQ(logged(row.dropLine) - dropsBefore, 2 * kSilent);
    const uint64_t heapWith = heapPeak - heapBefore;

    // The stream ends; the readers go.
    routes_.channel->close();
    players_.clear();
    ASSERT_TRUE(runUntil([&] { return routes_.alive() == 0 && budget.outputCount() == 0; }));
    ASSERT_TRUE(runUntil([&] { return manager->playlistWorker().pending() == 0; }));
    EXPECT_EQ(budget.sharedBytes(), 0u);
    EXPECT_EQ(budget.ownBytes(), 0u);
    const uint64_t heapAfter = heapInUse();
    const uint64_t residentAfter = residentBytes();
    std::printf(
        "[ memory   ] %s: %d silent FLV and %d silent TS players, 2 readers of 8 Mbit/s: %.0f MiB unsent at most "
        "held in %.1f MiB (%.1f MiB of it shared); heap +%.1f MiB with them, %+.1f MiB after them; resident %.1f MiB "
        "before, %.1f MiB at most, %.1f MiB after; a frame took the loop %.1f ms at most\n",
        row.name, kSilent, kSilent, mib(unsentPeak), mib(totalPeak), mib(sharedPeak), mib(heapWith),
        (static_cast<double>(heapAfter) - static_cast<double>(heapBefore)) / (1 << 20), mib(residentBefore),
        mib(residentPeak), mib(residentAfter),
        std::chrono::duration<double, std::milli>(longestStep_).count());
    // Each silent player held up to 8 MiB of its own before (1.6 GB for
    // 200): what the players hold is bounded as a whole, the bound counts
    // what the engine holds for them (the rest is the channel's 1.8 s of
    // media and the slack of its buffers), and it goes with them.
    EXPECT_LE(heapWith, totalPeak + (24u << 20));
    EXPECT_GE(unsentPeak, 20 * totalPeak) << "the players' bytes are not shared";
    EXPECT_LE(static_cast<int64_t>(heapAfter) - static_cast<int64_t>(heapBefore), 4 << 20);

    // The readers got their whole stream, each from its start.
    for (int reader = 0; reader < 2; ++reader) {
      const std::string body = dechunk(testing_support::readFile(dir_.file("reader" + std::to_string(reader))));
      if (reader == 0) {
        testing_support::FlvFile file;
        std::string error;
        ASSERT_TRUE(testing_support::parseFlv(body, file, error)) << error;
        size_t video = 0;
        for (const auto& tag : file.tags) video += tag.type == 9 ? 1 : 0;
        // Every frame the channel let out (those 1.8 s before the newest
        // stay held), the sequence header and the first key frame.
        EXPECT_GE(video, (14000 - 40 - Channel::kHoldMillis) / 40);
      } else {
        ASSERT_GE(body.size(), 188u * 100);
        EXPECT_EQ(body.compare(0, 4, std::string("\x47\x40\x00\x10", 4)), 0);
        bool aligned = true;
        for (size_t at = 0; at + 188 <= body.size(); at += 188) aligned = aligned && body[at] == 0x47;
        EXPECT_TRUE(aligned);
        EXPECT_GE(body.size(), 12u * 1000 * 1000) << "the TS reader got less than 12 s at 8 Mbit/s";
      }
    }

    routes_.channel.reset();
  }
}

TEST_F(HttpPlayersTest, ATsPlayerThatJoinsLaterStartsWithTheTablesAtAKeyFrameOrAtTheBound) {
  struct Row {
    const char* name;
    uint32_t keyEvery;
    uint32_t firstFrame;  // ms of the media, the joiner's first video frame at most
    bool randomAccess;
  };
  // The joiner comes at 2.5 s, when the channel has let out the media up to
  // 0.7 s (it holds 1.8 s).
  const Row rows[] = {
      {"key frames every second: the next one", 1000, 1040, true},
      {"one key frame: the frame at the bound", 0, 700 + kDefaultKeyFrameWaitMillis + 40, false},
  };
  scale_ = 20;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    keyEvery_ = row.keyEvery;
    audioTime_ = 40;
    routes_.channel = openDebug();
    start(*routes_.channel);
    players_.clear();
    const size_t first = routes_.outputs.size();
    for (int i = 0; i < 2; ++i) {
      if (i == 1) stream(40, 2500, [] {});
      players_.push_back(std::make_unique<Player>(port_, "/stream.ts", dir_.file("ts" + std::to_string(i))));
      ASSERT_TRUE(runUntil([&] { return routes_.outputs.size() == first + players_.size(); }));
    }
    stream(2500, 8000, [] {});
    routes_.channel->close();
    players_.clear();
    ASSERT_TRUE(runUntil([&] { return routes_.alive() == 0; }));

    const TsStart early = tsStart(dechunk(testing_support::readFile(dir_.file("ts0"))));
    const TsStart joiner = tsStart(dechunk(testing_support::readFile(dir_.file("ts1"))));
    // Both begin with the tables, the first at the stream's first key frame
    // (the writer's clock starts there, 40 ms into the media).
    for (const TsStart* start : {&early, &joiner}) {
      EXPECT_EQ(start->pids, (std::vector<uint16_t>{0, core::media::kTsPmtPid, core::media::kTsVideoPid}));
      ASSERT_TRUE(start->video);
    }
    EXPECT_TRUE(early.randomAccess);
    const uint64_t joinedAt = joiner.videoMs - early.videoMs + 40;
    EXPECT_EQ(joiner.randomAccess, row.randomAccess);
    EXPECT_LE(joinedAt, row.firstFrame);
    EXPECT_GE(joinedAt, row.firstFrame - 40);
    EXPECT_EQ(logged("::No key frame came in "), row.randomAccess ? 0 : 1);
    routes_.channel.reset();
  }
}

// Audio that comes in batches reaches the outputs behind the video (the
// channel hands each track on as its own payloads come): a player that
// joins gets no audio older than the key frame it starts at, in either
// form, and the audio from that frame's time on.
TEST_F(HttpPlayersTest, AJoiningPlayerGetsNoAudioOlderThanTheKeyFrameItStartsAt) {
  scale_ = 20;
  audioBatch_ = 4;
  audioTime_ = 40;
  routes_.channel = openDebug();
  start(*routes_.channel);
  stream(40, 2500, [] {});
  players_.push_back(std::make_unique<Player>(port_, "/stream.ts", dir_.file("ts")));
  players_.push_back(std::make_unique<Player>(port_, "/stream.flv", dir_.file("flv")));
  ASSERT_TRUE(runUntil([&] { return routes_.outputs.size() == 2; }));
  stream(2500, 6000, [] {});
  routes_.channel->close();
  players_.clear();
  ASSERT_TRUE(runUntil([&] { return routes_.alive() == 0; }));

  const TsStart ts = tsStart(dechunk(testing_support::readFile(dir_.file("ts"))));
  ASSERT_TRUE(ts.video);
  EXPECT_TRUE(ts.randomAccess);
  ASSERT_FALSE(ts.audioMs.empty());
  EXPECT_GE(ts.audioMs.front(), ts.videoMs) << "TS audio before the key frame's time";
  EXPECT_LT(ts.audioMs.front(), ts.videoMs + 23) << "TS audio from the key frame's time on";

  testing_support::FlvFile flv;
  std::string error;
  ASSERT_TRUE(testing_support::parseFlv(dechunk(testing_support::readFile(dir_.file("flv"))), flv, error)) << error;
  const auto picture = [](const testing_support::FlvTagRecord& tag) {
    return tag.type == 9 && tag.body.size() > 1 && tag.body[1] == 1;
  };
  const auto key = std::find_if(flv.tags.begin(), flv.tags.end(), picture);
  ASSERT_NE(key, flv.tags.end());
  EXPECT_EQ(static_cast<uint8_t>(key->body[0]) >> 4, 1);
  std::vector<uint32_t> audio;
  for (const auto& tag : flv.tags)
    if (tag.type == 8 && tag.body.size() > 1 && tag.body[1] == 1) audio.push_back(tag.timestamp);
  ASSERT_FALSE(audio.empty());
  EXPECT_GE(audio.front(), key->timestamp) << "FLV audio before the key frame's time";
  EXPECT_LT(audio.front(), key->timestamp + 23) << "FLV audio from the key frame's time on";
  // One line each, when audio was left out.
  EXPECT_LE(logged("audio frames before the start at "), 1);
  EXPECT_LE(logged("audio tags before key frame "), 1);
  routes_.channel.reset();
}

TEST_F(HttpPlayersTest, TheBoundsComeFromTheSettingsHeldToTheirRanges) {
  struct Row {
    json::Value value;  // null: not set
    uint64_t queueBytes;
    uint32_t keyFrameWaitMillis;
  };
  const Row rows[] = {
      {json::Value(), OutputBudget::kDefaultMaxBytes, kDefaultKeyFrameWaitMillis},
      {json::Value(0), OutputBudget::kLowestMaxBytes, 0},
      {json::Value("5"), OutputBudget::kLowestMaxBytes, 5000},
      {json::Value(-7), OutputBudget::kLowestMaxBytes, 0},
      {json::Value(int64_t{100} << 20), uint64_t{100} << 20, kHighestKeyFrameWaitMillis},
      {json::Value(int64_t{1} << 40), OutputBudget::kHighestMaxBytes, kHighestKeyFrameWaitMillis},
  };
  json::Value& settings = core::common::GlobalConfigure::instance()->configuration;
  const json::Value original = settings;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value.toStyledString());
    settings = original;
    if (!row.value.isNull()) {
      settings[OutputBudget::kMaxBytesKey] = row.value;
      settings[kKeyFrameWaitKey] = row.value;
    }
    EXPECT_EQ(OutputBudget::configuredMaxBytes(), row.queueBytes);
    EXPECT_EQ(FLVHttpOut().keyFrameWaitMillis(), row.keyFrameWaitMillis);
  }
  settings = original;
}

}  // namespace
}  // namespace logic::rtlstream

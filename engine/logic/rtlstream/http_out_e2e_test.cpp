// The HTTP progressive outputs on a real local HTTP server: curl and
// ffprobe as clients of an FLV file played through the fan-out, clients
// that leave, and clients that stop reading.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/common/timer.h"
#include "engine/core/supernode/http_connection.h"
#include "engine/core/supernode/http_server.h"
#include "engine/logic/rtlstream/http_out.h"
#include "engine/logic/rtlstream/multi_media_adapter.h"
#include "engine/logic/rtlstream/probe_test_util.h"
#include "engine/logic/rtlstream/rtlstream_test_util.h"
#include "testing/flv_reader.h"
#include "testing/log_capture.h"
#include "testing/media.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace logic::rtlstream {
namespace {

using core::supernode::HttpConnection;

// Answers "/stream.ts" and "/stream.flv" with an output on the fan-out.
class OutputRoutes : public core::supernode::HttpConnectionListener {
 public:
  explicit OutputRoutes(RTMPSourceForMultiMediaAdapter& adapter) : adapter_(adapter) {}

  bool onRequest(HttpConnection* connection) override {
    std::shared_ptr<HttpPDOut> output;
    logic::base::Media* sink = nullptr;
    if (connection->path.find(".ts") != std::string::npos) {
      auto ts = std::make_shared<TSHttpOut>();
      sink = ts.get();
      output = ts;
    } else if (connection->path.find(".flv") != std::string::npos) {
      auto flv = std::make_shared<FLVHttpOut>();
      sink = flv.get();
      output = flv;
    } else {
      return false;
    }
    RTMPSourceForMultiMediaAdapter* adapter = &adapter_;
    output->attach([adapter, sink] { adapter->removeSink(sink); }, connection->shared_from_this());
    adapter_.addSink(sink);
    outputs.push_back(output);
    return true;
  }

  std::vector<std::weak_ptr<HttpPDOut>> outputs;

 private:
  RTMPSourceForMultiMediaAdapter& adapter_;
};

// A client that sends its request and then does what the test says.
class RawClient {
 public:
  RawClient(int port, const std::string& path, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (connected_) connected_ = ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  }
  ~RawClient() { close(); }
  bool connected() const { return connected_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class HttpOutputE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    curl_ = testing_support::findProgram("curl");
    if (curl_.empty() || testing_support::findProgram("ffprobe").empty() ||
        testing_support::findProgram("ffmpeg").empty())
      GTEST_SKIP() << "curl, ffmpeg or ffprobe is not installed";
    std::string path, error;
    ASSERT_TRUE(testing_support::makeFlvFile(testing_support::FlvFileSpec(), path, error)) << error;
    ASSERT_TRUE(testing_support::readFlvFile(path, file_, error)) << error;
    server_ = std::make_unique<core::supernode::HttpServer>("HLS", io_, &routes_);
    ASSERT_TRUE(server_->start("127.0.0.1", port_, false, true));
  }
  void TearDown() override {
    for (const auto& weak : routes_.outputs)
      if (auto output = weak.lock()) output->stop();
    io_.restart();
    io_.poll();
    server_.reset();
    io_.restart();
    io_.poll();
  }

  bool runUntil(const std::function<bool()>& done, int seconds = 30) {
    return core::common::runUntil(io_, done, std::chrono::seconds(seconds));
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::shared_ptr<HttpPDOut> output(size_t index) const {
    return index < routes_.outputs.size() ? routes_.outputs[index].lock() : nullptr;
  }
  // The tags of the file as the channel would send them, looped with their
  // timestamps moved on by the file's length.
  void feedTags(int rounds) {
    const uint32_t length = file_.tags.empty() ? 0 : file_.tags.back().timestamp + 40;
    for (int round = 0; round < rounds; ++round) {
      for (const testing_support::FlvTagRecord& tag : file_.tags)
        test::pushTag(adapter_, tag.type == 9 ? 0 : 1, tag.timestamp + round * length, tag.body);
    }
  }
  void startStream() {
    test::setStreamChannels(adapter_);
    adapter_.updateMeta(reinterpret_cast<const uint8_t*>(file_.metadataValues.data()),
                        static_cast<uint32_t>(file_.metadataValues.size()));
  }

  testing_support::LogCapture log_;
  testing_support::TempDir dir_;
  testing_support::FlvFile file_;
  std::string curl_;
  boost::asio::io_context io_;
  RTMPSourceForMultiMediaAdapter adapter_;
  OutputRoutes routes_{adapter_};
  std::unique_ptr<core::supernode::HttpServer> server_;
  uint32_t port_ = 0;
};

TEST_F(HttpOutputE2E, CurlReceivesAChunkedStreamThatFfprobeReads) {
  struct Row {
    const char* path;
    std::string start;
    double timeBaseMs;
  };
  const Row rows[] = {
      {"/stream.flv", std::string("FLV\x01\x05\x00\x00\x00\x09", 9), 1.0},
      {"/stream.ts", std::string("\x47\x40\x00\x10", 4), 1.0 / 90},
  };
  startStream();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const size_t index = routes_.outputs.size();
    const std::string head = dir_.file(std::string("head") + (row.path + 8));
    const std::string body = dir_.file(std::string("body") + (row.path + 8));
    testing_support::ChildProcess client({curl_, "-s", "-S", "--max-time", "60", "-D", head, "-o", body, url(row.path)},
                                         dir_.file("curl.log"));
    ASSERT_TRUE(runUntil([&] { return output(index) != nullptr; }));
    // The stream arrives, and then ends.
    feedTags(1);
    output(index)->stop();
    ASSERT_TRUE(runUntil([&] { return !client.running(); })) << testing_support::readFile(dir_.file("curl.log"));

    const std::string headers = testing_support::readFile(head);
    EXPECT_EQ(headers.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << headers;
    for (const char* line : {"Transfer-Encoding: chunked\r\n", "Content-Type: application/octet-stream\r\n",
                             "Pragma: no-cache\r\n", "Connection: close\r\n"})
      EXPECT_NE(headers.find(line), std::string::npos) << line << headers;
    const std::string bytes = testing_support::readFile(body);
    EXPECT_EQ(bytes.substr(0, row.start.size()), row.start);
    const test::Probe probe = test::probeFile(body, row.timeBaseMs);
    EXPECT_EQ(probe.codecs, (std::vector<std::string>{"h264", "aac"})) << probe.errors;
    const test::ExpectedTimes expected = test::expectedTimes(file_, std::string(row.path) == "/stream.ts");
    EXPECT_EQ(probe.videoPtsMs.size(), expected.videoPtsMs.size());
    EXPECT_EQ(probe.audioPtsMs.size(), expected.audioPtsMs.size());
  }
  EXPECT_TRUE(log_.contains("INF logic::rtlstream::HttpPDOut("));
  EXPECT_EQ(log_.count("::Start response to http request"), 2);
}

TEST_F(HttpOutputE2E, ATsOutputOfAStreamItCannotCarrySendsNothing) {
  testing_support::FlvFileSpec flv1;
  flv1.videoCodec = "flv1";
  std::string path, error;
  ASSERT_TRUE(testing_support::makeFlvFile(flv1, path, error)) << error;
  ASSERT_TRUE(testing_support::readFlvFile(path, file_, error)) << error;
  startStream();
  RawClient client(port_, "/stream.ts");
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(runUntil([&] { return output(0) != nullptr; }));
  feedTags(1);
  io_.poll();
  EXPECT_FALSE(output(0)->responseStarted());
  EXPECT_FALSE(log_.contains("::Start response to http request"));
}

TEST_F(HttpOutputE2E, AClientThatLeftIsNoticedOnceAndItsOutputGoes) {
  startStream();
  auto client = std::make_unique<RawClient>(port_, "/live/stream.flv");
  ASSERT_TRUE(client->connected());
  ASSERT_TRUE(runUntil([&] { return output(0) != nullptr; }));
  EXPECT_EQ(adapter_.sinkCount(), 1u);
  feedTags(1);
  client->close();
  // Writes find the client gone after a while; keep the stream coming.
  ASSERT_TRUE(runUntil([&] {
    feedTags(1);
    return log_.contains("::Deleteing HttpPDOut ...");
  }))
      << log_.all();
  EXPECT_EQ(adapter_.sinkCount(), 0u);
  EXPECT_EQ(output(0), nullptr);
  feedTags(1);
  EXPECT_EQ(log_.count("::Http disconnect ..."), 1);
  EXPECT_EQ(log_.count("::Deleteing HttpPDOut ..."), 1);
  const std::vector<std::string> lines = log_.lines();
  size_t disconnect = lines.size(), deleting = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("::Http disconnect ...") != std::string::npos) disconnect = i;
    if (lines[i].find("::Deleteing HttpPDOut ...") != std::string::npos) deleting = i;
  }
  EXPECT_LT(disconnect, deleting);
}

TEST_F(HttpOutputE2E, AClientThatStopsReadingIsDroppedAtTheCap) {
  startStream();
  RawClient client(port_, "/stream.flv", 4096);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(runUntil([&] { return output(0) != nullptr; }));
  // Large frames after a key frame: the connection fills up while the
  // client reads nothing.
  const std::string key = test::avcFrameTag(true, 0, {std::string(512 * 1024, 'x')});
  const std::string big = test::avcFrameTag(false, 0, {std::string(512 * 1024, 'x')});
  uint32_t timestamp = 0;
  ASSERT_TRUE(runUntil([&] {
    timestamp += 40;
    test::pushTag(adapter_, 0, timestamp, timestamp == 40 ? key : big);
    io_.poll();
    return log_.contains("too slow");
  }))
      << log_.all();
  EXPECT_TRUE(log_.contains("ERR logic::rtlstream::HttpPDOut("));
  ASSERT_TRUE(runUntil([&] { return output(0) == nullptr; }));
  EXPECT_EQ(adapter_.sinkCount(), 0u);
  EXPECT_EQ(log_.count("too slow"), 1);
}

}  // namespace
}  // namespace logic::rtlstream

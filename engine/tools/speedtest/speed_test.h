#pragma once
// Measures how fast the content-delivery nodes serve this client. A test asks
// the load-balancing service (its speed-test role, "speedTestGslb") for a node
// list in XML, downloads each node's test file in turn with a time limit, and
// keeps per node the speed, size and time, reported as JSON or XML.
//
// The node list:
//
//   <root><host/><geo/><ipstart/><ipend/><desc/>
//     <nodelist><node gone=".." name=".." a3=".." a4=".." a5="..">http://node/file</node>...</nodelist>
//   </root>
//
// (the node elements' names do not matter; their first five attributes are
// taken in document order). A node is "OK" when its file arrived whole with a
// 2xx status, "Failed" when the download failed or answered anything else,
// and "Timeout" when its time ran out first (failed then only below
// 2 bytes/s). Node URLs come from a remote answer: a loopback, multicast or
// broadcast node is refused unless the list itself came from such a host (or
// loopback peers are allowed, see protocol/base/peer_address.h).
//
// The local server owns one test and drives it from "/speed/start",
// "/speed/result" and "/speed/stop". Held by a std::shared_ptr; everything
// runs on the engine's event-loop thread.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/common/timer.h"
#include "engine/core/supernode/http_downloader.h"

namespace core::supernode {
class Enviroment;
}

namespace tools::speedtest {

struct NodeRecord {
  // The first five attribute values of the node element, in document order.
  std::string gone;
  std::string name;
  std::string attribute3;
  std::string attribute4;
  std::string attribute5;
  std::string spare;  // left empty
  std::string url;    // the element's text
  int64_t speed = 0;  // bytes per second
  bool failed = false;
  bool finished = false;
  int32_t size = -1;  // the announced content length, -1 when none
  int32_t utime = 0;  // µs
  std::string result;  // "Testing", "OK", "Failed" or "Timeout"
};

class SpeedTest : public core::supernode::HttpDownloaderListener, public std::enable_shared_from_this<SpeedTest> {
 public:
  static constexpr int32_t kListTimeoutMillis = 10'000;
  static constexpr const char* kListTag = "speedtest::download::k7";
  static constexpr const char* kNodeTag = "speedtest::download::node";
  // A longer node list fails.
  static constexpr size_t kMaxListSize = 1 << 20;

  // Status of the last node list.
  static constexpr int32_t kStatusNeverAsked = -2;
  static constexpr int32_t kStatusTimedOut = -1;
  static constexpr int32_t kStatusUnreadable = 0;
  static constexpr int32_t kStatusReceived = 1;

  SpeedTest(boost::asio::io_context& io, core::supernode::Enviroment& environment);
  // Runs stop().
  ~SpeedTest() override;
  SpeedTest(const SpeedTest&) = delete;
  SpeedTest& operator=(const SpeedTest&) = delete;

  // Starts a test of at most nodeCount nodes, timeout seconds each, asking
  // for test files of the given size. A test with the same three values
  // already running goes on untouched; another one is stopped first. False,
  // with nothing sent, while the speed-test role is not configured.
  bool start(int32_t size, int32_t timeout, int32_t nodeCount);
  // Ends the test; what was measured stays. Always true.
  bool stop();
  // The results: JSON for "json", XML for anything else.
  std::string result(const std::string& format) const;
  std::string resultJson() const;
  std::string resultXml() const;

  // Reads a node-list answer into the list values and the node records
  // (status 1), or sets status 0 and logs why it cannot be read.
  bool loadNodeList(const std::string& body);

  int32_t onHttpDownloadData(core::supernode::HttpDownloader* downloader) override;
  void onHttpDownloadCompleted(core::supernode::HttpDownloader* downloader) override;

  bool testing() const { return testing_; }
  int32_t status() const { return status_; }
  int32_t current() const { return current_; }
  const std::string& listUrl() const { return listUrl_; }
  const std::vector<NodeRecord>& nodes() const { return nodes_; }
  std::vector<NodeRecord>& nodes() { return nodes_; }

 private:
  enum class Waiting { kNothing, kList, kNode };

  void startNextTest(int32_t index);
  void dropDownloader(const char* reason);
  void armTimer(int64_t micros, Waiting what);
  void onTimer(uint64_t generation);
  void onListTimeout();
  void onNodeTimeout();
  // The downloader's figures into the node under test.
  void takeFigures(NodeRecord& node, const core::supernode::HttpDownloader& downloader, int64_t duration);
  bool currentIsNode() const { return current_ >= 0 && static_cast<size_t>(current_) < nodes_.size(); }

  boost::asio::io_context& io_;
  core::supernode::Enviroment& environment_;
  core::common::EngineTimer timer_;
  uint64_t timerGeneration_ = 0;
  Waiting waiting_ = Waiting::kNothing;
  std::shared_ptr<core::supernode::HttpDownloader> downloader_;
  std::vector<NodeRecord> nodes_;
  std::string host_;
  std::string geo_;
  std::string ipstart_;
  std::string ipend_;
  std::string desc_;
  int32_t status_ = kStatusNeverAsked;
  int32_t size_ = 0;
  int32_t nodeCount_ = 1;
  int32_t current_ = 0;
  int32_t timeout_ = 0;
  bool testing_ = false;
  std::string listUrl_;
};

}  // namespace tools::speedtest

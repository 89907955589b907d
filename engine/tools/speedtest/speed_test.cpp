/*
 * Runs a speed test as a chain of callbacks: start() requests the node list, its completion fills
 * the records and hands over to startNextTest(), and each node's completion or timeout records the
 * figures and moves on to the next index. One downloader and one timer serve whichever step is
 * under way. Callbacks from an earlier step are told apart by the downloader's pointer and by the
 * timer generation, so a step that ends must replace or clear both. The chain ends when
 * startNextTest() runs out of nodes, when the list fails or when stop() is called; the records
 * stay readable until the next start().
 */
#include "engine/tools/speedtest/speed_test.h"

#include <tinyxml.h>

#include <chrono>
#include <limits>

#include "engine/core/common/log.h"
#include "engine/core/common/text.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/core/supernode/xml_guard.h"
#include "engine/json/value.h"
#include "engine/protocol/base/peer_address.h"
#include "engine/tools/xml/tinyxml_element.h"

namespace tools::speedtest {
namespace {

namespace xml = tools::upnp::tinyxml_element;
using core::supernode::HttpDownloader;

// Durations are 64-bit microseconds but a record keeps 32 bits: anything above 2,147,483,647 µs,
// about 35 minutes, is stored as that maximum instead of wrapping to a negative time.
int32_t clampToInt32(int64_t value) {
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

// The first five attribute values of a node element, in document order.
void readNodeAttributes(const TiXmlElement* element, NodeRecord& node) {
  // Matched by position, not by attribute name: <node name="a" gone="1"> puts "a" into gone. With
  // fewer than five attributes the remaining fields stay empty.
  std::string* const fields[] = {&node.gone, &node.name, &node.attribute3, &node.attribute4, &node.attribute5};
  const TiXmlAttribute* attribute = element->FirstAttribute();
  for (std::string* field : fields) {
    if (attribute == nullptr) break;
    *field = attribute->Value();
    attribute = attribute->Next();
  }
}

}  // namespace

// Both references are kept, so the context and the environment must outlive this object.
SpeedTest::SpeedTest(boost::asio::io_context& io, core::supernode::Enviroment& environment)
    : io_(io), environment_(environment), timer_(io) {}

// The downloader was given a raw pointer to this object as its listener, so it has to be closed
// before the members go. Timer and posted callbacks hold weak pointers, which can no longer be
// locked by now.
SpeedTest::~SpeedTest() { stop(); }

bool SpeedTest::start(int32_t size, int32_t timeout, int32_t nodeCount) {
  using core::supernode::Enviroment;
  if (!environment_.isConfigured(Enviroment::kSpeedTestGslbRole)) {
    ENGINE_LOG(error, "tool::speedtest::start(%d)::no speed test service configured (%s%s), not started",
               __LINE__, Enviroment::kServiceHostKeyPrefix, Enviroment::serviceRoleName(Enviroment::kSpeedTestGslbRole));
    return false;
  }
  // Repeating a start with equal values is harmless to the running test: no second request goes
  // out and no figure is lost. A difference in one value is enough to abandon it.
  if (testing_) {
    if (size == size_ && timeout == timeout_ && nodeCount == nodeCount_) {
      ENGINE_LOG(info, "tool::speedtest::start(%d)::has a testing now", __LINE__);
      return true;
    }
    stop();
    ENGINE_LOG(info, "tool::speedtest::start(%d)::has a testing now,stop first", __LINE__);
  }
  // status_ is left alone, so until the new list arrives or times out the results carry the status
  // of the previous one.
  testing_ = true;
  nodes_.clear();
  nodeCount_ = nodeCount;
  current_ = 0;
  timeout_ = timeout;
  size_ = size;
  ENGINE_LOG(info, "tool::SpeedTest::start(%d)::timeout(%d),size(%d),node(%d)", __LINE__, timeout, size, nodeCount);

  listUrl_ = "http://" + environment_.serviceHost(Enviroment::kSpeedTestGslbRole) +
             "/recommend?format=2&mode=1&random=0&size=" + std::to_string(size);
  dropDownloader("cancel");
  // The downloader's options are set before start(), which begins the transfer.
  downloader_ = std::make_shared<HttpDownloader>(io_, this);
  downloader_->engineService = true;
  downloader_->tag = kListTag;
  downloader_->maxBodyLength = kMaxListSize;
  downloader_->start(listUrl_);
  // 10,000 ms become 10,000,000 µs. Arming after start() relies on the completion not arriving
  // inside that call: it would cancel a timer that is not set yet, and the one armed here would
  // then outlive its request.
  armTimer(int64_t{kListTimeoutMillis} * 1000, Waiting::kList);
  return true;
}

bool SpeedTest::stop() {
  // Cancelling cannot recall a wait that has already expired and sits in the queue. The new
  // generation makes onTimer() ignore it.
  ++timerGeneration_;
  waiting_ = Waiting::kNothing;
  timer_.cancel();
  if (downloader_) {
    downloader_->close();
    downloader_.reset();
  }
  // Also makes the step posted for a refused node return without going on.
  testing_ = false;
  ENGINE_LOG(info, "tool::speedtest::SpeedTest(%d)::stop", __LINE__);
  return true;
}

// Does nothing when no download is under way. Afterwards downloader_ is empty, so a late callback
// from the dropped download fails the pointer comparison and is only logged.
void SpeedTest::dropDownloader(const char* reason) {
  if (!downloader_) return;
  downloader_->logSummary(reason);
  downloader_->close();
  downloader_.reset();
}

void SpeedTest::armTimer(int64_t micros, Waiting what) {
  // The handler carries the generation it was armed with, and any later arm, stop or completion
  // raises the counter past it. Its weak pointer keeps a pending wait from prolonging the object's
  // life.
  const uint64_t generation = ++timerGeneration_;
  waiting_ = what;
  timer_.expires_after(std::chrono::microseconds(micros));
  std::weak_ptr<SpeedTest> weak = weak_from_this();
  timer_.async_wait([weak, generation](const boost::system::error_code& error) {
    if (error) return;
    if (auto self = weak.lock()) self->onTimer(generation);
  });
}

void SpeedTest::onTimer(uint64_t generation) {
  if (generation != timerGeneration_) return;
  // Copied and cleared before the handlers run, because onNodeTimeout() may start the next node
  // and arm the timer again; clearing afterwards would wipe the new kNode value.
  const Waiting what = waiting_;
  waiting_ = Waiting::kNothing;
  if (what == Waiting::kList) onListTimeout();
  if (what == Waiting::kNode) onNodeTimeout();
}

// start() emptied the node records, so the results then show status -1 and no items.
void SpeedTest::onListTimeout() {
  dropDownloader("timeout");
  ENGINE_LOG(info, "tool::speedtest::SpeedTest(%d)::downLoad K7 url(%s) is timeout ", __LINE__, listUrl_.c_str());
  status_ = kStatusTimedOut;
  testing_ = false;
}

void SpeedTest::onNodeTimeout() {
  if (!testing_ || !currentIsNode()) return;
  NodeRecord& node = nodes_[static_cast<size_t>(current_)];
  if (downloader_) {
    // Figures are read before dropDownloader(), which releases the object they come from.
    takeFigures(node, *downloader_, downloader_->transferDuration);
  } else {
    node.speed = -1;
  }
  node.finished = true;
  // A speed of -1, 0 or 1 counts as failed, 2 or more does not; the result text is "Timeout"
  // either way.
  node.failed = node.speed < 2;
  node.result = "Timeout";
  ENGINE_LOG(info, "tool::speedtest::SpeedTest(%d)::Test case(%d), url(%s) is timeout ", __LINE__, current_,
             node.url.c_str());
  dropDownloader("timeout");
  ++current_;
  startNextTest(current_);
}

// The caller picks the duration: the transfer time while data arrives or at a timeout, the total
// time once the download has completed.
void SpeedTest::takeFigures(NodeRecord& node, const HttpDownloader& downloader, int64_t duration) {
  node.speed = downloader.speed;
  node.size = downloader.response.contentLength;
  node.utime = clampToInt32(duration);
}

bool SpeedTest::loadNodeList(const std::string& body) {
  std::string problem;
  TiXmlDocument document;
  // Runs before TinyXML sees the text, because its parser recurses for each nested element and
  // deep nesting would eat the stack.
  if (!core::supernode::checkXmlMarkup(body, core::supernode::kMaxXmlDepth, &problem)) {
    status_ = kStatusUnreadable;
    ENGINE_LOG(info, "tool::speedtest::SpeedTest(%d)::parse xml failed %s (%s)", __LINE__, body.c_str(),
               problem.c_str());
    return false;
  }
  document.Parse(body.c_str());
  if (document.Error()) {
    status_ = kStatusUnreadable;
    ENGINE_LOG(info, "tool::speedtest::SpeedTest(%d)::parse xml failed %s", __LINE__, body.c_str());
    return false;
  }
  const TiXmlElement* root = document.RootElement();
  // A text that holds only a declaration or comments can parse without error and still have no
  // root element.
  if (root == nullptr) {
    status_ = kStatusUnreadable;
    ENGINE_LOG(info, "tool::speedtest::SpeedTest(%d)::get xml root failed %s", __LINE__, body.c_str());
    return false;
  }
  // The list values and records are replaced only from here on, so an unreadable answer leaves
  // them as they were.
  host_ = xml::childText(root, "host");
  geo_ = xml::childText(root, "geo");
  ipstart_ = xml::childText(root, "ipstart");
  ipend_ = xml::childText(root, "ipend");
  desc_ = xml::childText(root, "desc");
  nodes_.clear();
  // Without a nodelist the answer still counts as received: status 1, no records, and
  // startNextTest() ends the test at once.
  if (const TiXmlElement* list = root->FirstChildElement("nodelist")) {
    for (const TiXmlElement* element = list->FirstChildElement(); element != nullptr;
         element = element->NextSiblingElement()) {
      NodeRecord node;
      readNodeAttributes(element, node);
      // GetText() is null when the element does not begin with text; the URL then stays empty.
      if (const char* text = element->GetText()) node.url = text;
      nodes_.push_back(std::move(node));
    }
  }
  status_ = kStatusReceived;
  return true;
}

void SpeedTest::startNextTest(int32_t index) {
  // The single place where a test runs to its end. With three nodes listed and nodeCount 2, index
  // 2 stops it; a nodeCount of 0 or less stops it at index 0, before any download.
  if (index < 0 || static_cast<size_t>(index) >= nodes_.size() || index >= nodeCount_) {
    testing_ = false;
    return;
  }
  NodeRecord& node = nodes_[static_cast<size_t>(index)];
  ENGINE_LOG(info, "tool::SpeedTest::startNextTest(%d)::start test, case(%d), url(%s)", __LINE__, index,
             node.url.c_str());
  dropDownloader("cancel");
  const std::string listHost = protocol::base::hostOfUrl(listUrl_);
  if (protocol::base::refusesRemoteHost(protocol::base::hostOfUrl(node.url), listHost)) {
    ENGINE_LOG(error, "tool::SpeedTest::startNextTest(%d)::node url(%s) names a local address, refused", __LINE__,
               node.url.c_str());
    node.finished = true;
    node.failed = true;
    node.speed = -1;
    node.result = "Failed";
    // Posted, like a download that fails before it sends anything.
    ++timerGeneration_;
    waiting_ = Waiting::kNothing;
    timer_.cancel();
    // Calling startNextTest() directly would nest one call per refused node, as deep as the list
    // is long. The posted step gives up when the test was stopped or has moved to another index.
    boost::asio::post(io_, [weak = weak_from_this(), index] {
      auto self = weak.lock();
      if (!self || !self->testing_ || self->current_ != index) return;
      self->current_ = index + 1;
      self->startNextTest(self->current_);
    });
    return;
  }
  downloader_ = std::make_shared<HttpDownloader>(io_, this);
  downloader_->engineService = true;
  downloader_->tag = kNodeTag;
  // Derived from the list's host like the check above, and handed over before start() so that it
  // covers this download.
  downloader_->refuseRestrictedAddresses = protocol::base::refusesLocalAddresses(listHost);
  downloader_->start(node.url);
  // Widened first: in 32 bits the product would overflow for timeouts above 2,147 seconds.
  armTimer(int64_t{timeout_} * core::common::kMicrosPerSecond, Waiting::kNode);
}

int32_t SpeedTest::onHttpDownloadData(HttpDownloader* downloader) {
  if (downloader == nullptr || downloader != downloader_.get()) {
    ENGINE_LOG(info, "tool::speedtest::SpeedTest::onHttpDownloadData(%d)::Expired http complete for tag(%s), ignore",
               __LINE__, downloader != nullptr ? downloader->tag.c_str() : "");
    return 0;
  }
  // The node is marked finished while still downloading, so that the results show its running
  // figures under "Testing". If stop() comes now, the record keeps that text.
  if (downloader->tag == kNodeTag && currentIsNode()) {
    NodeRecord& node = nodes_[static_cast<size_t>(current_)];
    takeFigures(node, *downloader, downloader->transferDuration);
    node.finished = true;
    node.failed = false;
    node.result = "Testing";
    return 1;
  }
  return 0;
}

void SpeedTest::onHttpDownloadCompleted(HttpDownloader* downloader) {
  if (downloader == nullptr || downloader != downloader_.get()) {
    ENGINE_LOG(info,
               "tool::speedtest::SpeedTest:onHttpDownloadCompleted(%d)::Expired http complete for tag(%s), ignore",
               __LINE__, downloader != nullptr ? downloader->tag.c_str() : "");
    return;
  }
  // Moving the pointer out keeps the downloader alive until this function returns, as it is the
  // caller, and leaves the member empty for the next download.
  const std::shared_ptr<HttpDownloader> done = std::move(downloader_);
  ENGINE_LOG(info, "tool::speedtest::SpeedTest(%d)::Http complete for tag(%s),  response code(%d), details(%s), size(%d)",
             __LINE__, done->tag.c_str(), done->response.statusCode, done->response.statusText.c_str(),
             static_cast<int>(done->response.body.size()));
  if (done->tag == kListTag) {
    // Retires the list timer first, so that a timeout already queued cannot overwrite the outcome.
    ++timerGeneration_;
    waiting_ = Waiting::kNothing;
    timer_.cancel();
    if (!loadNodeList(done->response.body)) {
      testing_ = false;
      return;
    }
    // current_ is still 0 from start(), so testing begins with the first node listed.
    startNextTest(current_);
    return;
  }
  if (done->tag != kNodeTag) return;
  ++timerGeneration_;
  waiting_ = Waiting::kNothing;
  timer_.cancel();
  if (!currentIsNode()) return;
  NodeRecord& node = nodes_[static_cast<size_t>(current_)];
  takeFigures(node, *done, done->totalDuration);
  node.finished = true;
  // A download that broke off, or a node that answered with an error
  // status, measured nothing worth reporting as a speed.
  node.failed = !done->succeeded();
  node.result = node.failed ? "Failed" : "OK";
  ENGINE_LOG(info, "tool::speedtest::SpeedTest(%d)::url(%s) speed = %ld", __LINE__, node.url.c_str(),
             static_cast<long>(node.speed));
  ++current_;
  startNextTest(current_);
}

std::string SpeedTest::result(const std::string& format) const {
  return format == "json" ? resultJson() : resultXml();
}

std::string SpeedTest::resultJson() const {
  json::Value root(json::objectValue);
  json::Value& items = root["items"];
  // Made an array up front, so that no finished node gives [] and not null.
  items = json::Value(json::arrayValue);
  for (size_t i = 0; i < nodes_.size(); ++i) {
    const NodeRecord& node = nodes_[i];
    if (!node.finished) continue;
    // Nodes are tested in list order, so the finished ones come first and index i leaves no gaps.
    json::Value& item = items[static_cast<int>(i)];
    item["failed"] = node.failed;
    item["gone"] = node.gone;
    item["speed"] = node.speed;
    item["utime"] = node.utime;
    item["size"] = node.size;
    item["url"] = node.url;
    item["name"] = node.name;
    item["result"] = node.result;
  }
  root["host"] = host_;
  root["ipstart"] = ipstart_;
  root["ipend"] = ipend_;
  root["geo"] = geo_;
  root["desc"] = desc_;
  root["status"] = status_;
  // Once no test runs, whatever the number of nodes: pollers wait for it.
  root["allfinish"] = testing_ ? 0 : 1;
  return root.toFastString();
}

std::string SpeedTest::resultXml() const {
  // The document declares UTF-8; the list's texts may hold any bytes.
  using core::common::validUtf8Copy;
  TiXmlDocument document;
  xml::addDeclaration(&document);
  TiXmlElement* root = xml::addElement(&document, "root");
  // The same five list values go under the root and are repeated in every nodeinfo element.
  const auto addListValues = [this](TiXmlElement* parent) {
    xml::addTextElement(parent, "host", validUtf8Copy(host_));
    xml::addTextElement(parent, "ipstart", validUtf8Copy(ipstart_));
    xml::addTextElement(parent, "ipend", validUtf8Copy(ipend_));
    xml::addTextElement(parent, "geo", validUtf8Copy(geo_));
    xml::addTextElement(parent, "desc", validUtf8Copy(desc_));
  };
  xml::addTextElement(root, "type", "testspeed");
  addListValues(root);
  xml::add_numeric_element(root, "status", status_);
  xml::add_numeric_element(root, "allfinish", testing_ ? 0 : 1);
  for (const NodeRecord& node : nodes_) {
    if (!node.finished) continue;
    TiXmlElement* info = xml::addChildElement(root, "nodeinfo");
    addListValues(info);
    TiXmlElement* element = xml::addChildElement(info, "node");
    if (element == nullptr) continue;
    element->SetAttribute("failed", node.failed ? "1" : "0");
    element->SetAttribute("gone", validUtf8Copy(node.gone));
    // Whole units of 1,024 bytes per second, unlike the JSON form: 5,000 becomes 4. A speed of -1
    // becomes 0, so only the failed and result attributes tell it from a slow node.
    element->SetAttribute("speed", std::to_string(node.speed / 1024));
    element->SetAttribute("utime", std::to_string(node.utime));
    element->SetAttribute("size", std::to_string(node.size));
    element->SetAttribute("url", validUtf8Copy(node.url));
    element->SetAttribute("name", validUtf8Copy(node.name));
    element->SetAttribute("result", validUtf8Copy(node.result));
  }
  std::string text;
  xml::toText(document, text);
  return text;
}

}  // namespace tools::speedtest

#include "testing/tracker_fixture.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

namespace testing_support {
namespace {

std::string queryItem(const RecordedRequest& request, const std::string& key) {
  auto it = request.queryParameters.find(key);
  return it == request.queryParameters.end() ? std::string() : it->second;
}

// "33-<peer id>-<share port>-<port>" split at its dashes.
std::vector<std::string> splitPid(const std::string& pid) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t dash = pid.find('-', start);
    parts.push_back(pid.substr(start, dash == std::string::npos ? std::string::npos : dash - start));
    if (dash == std::string::npos) return parts;
    start = dash + 1;
  }
}

}  // namespace

TrackerFixture::TrackerFixture(const std::string& userIp) : userIp_(userIp) {
  server_.setHandler("/ozm", [this](const RecordedRequest& request) { return answer(request); });
}

std::string TrackerFixture::host() const { return "127.0.0.1:" + std::to_string(server_.port()); }

void TrackerFixture::setUserIp(const std::string& userIp) {
  std::lock_guard<std::mutex> lock(mutex_);
  userIp_ = userIp;
}

void TrackerFixture::setPublicHost(const std::string& host) {
  std::lock_guard<std::mutex> lock(mutex_);
  publicHost_ = host;
}

void TrackerFixture::setReply(int status, const std::string& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  canned_ = true;
  reply_ = FixtureReply();
  reply_.status = status;
  reply_.body = body;
}

void TrackerFixture::clearReply() {
  std::lock_guard<std::mutex> lock(mutex_);
  canned_ = false;
}

std::vector<std::string> TrackerFixture::peerIds(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> ids;
  auto it = peers_.find(key);
  if (it == peers_.end()) return ids;
  for (const Registered& peer : it->second) ids.push_back(peer.peerId);
  return ids;
}

FixtureReply TrackerFixture::answer(const RecordedRequest& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string key = queryItem(request, "ckey");
  const std::vector<std::string> pid = splitPid(queryItem(request, "pid"));
  std::string self;
  if (pid.size() == 4 && pid[0] == "33" && !pid[1].empty()) {
    self = pid[1];
    std::vector<Registered>& list = peers_[key];
    Registered* known = nullptr;
    for (Registered& peer : list) known = peer.peerId == self ? &peer : known;
    if (known == nullptr) known = &list.emplace_back();
    known->peerId = self;
    known->innerIp = queryItem(request, "inip");
    known->sharePort = std::atoi(pid[2].c_str());
    known->port = std::atoi(pid[3].c_str());
  }
  if (canned_) return reply_;

  nlohmann::json peerList = nlohmann::json::array();
  for (const Registered& peer : peers_[key]) {
    if (peer.peerId == self) continue;
    peerList.push_back({{"peerid", peer.peerId},
                        {"userip", userIp_},
                        {"pport", peer.port},
                        {"inip", peer.innerIp},
                        {"inport", peer.sharePort},
                        {"protocol", 33},
                        {"weight", 1},
                        {"termid", 2}});
  }
  FixtureReply reply;
  reply.body = nlohmann::json{{"status", 200}, {"host", publicHost_}, {"peerlist", peerList}}.dump();
  return reply;
}

}  // namespace testing_support

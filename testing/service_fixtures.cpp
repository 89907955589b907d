#include "testing/service_fixtures.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace testing_support {

TimeFixture::TimeFixture(int64_t unixSeconds) : time_(unixSeconds) { apply(); }

std::string TimeFixture::host() const { return "127.0.0.1:" + std::to_string(server_.port()); }

void TimeFixture::setTime(int64_t unixSeconds) {
  time_ = unixSeconds;
  apply();
}

void TimeFixture::setSilent(bool silent) {
  silent_ = silent;
  apply();
}

void TimeFixture::apply() {
  FixtureReply reply;
  reply.noAnswer = silent_;
  reply.body = nlohmann::json{{"stime", time_}}.dump();
  server_.setReply("/time", reply);
}

GslbAnswer GslbAnswer::to(const std::string& location) {
  GslbAnswer answer;
  answer.location = location;
  answer.nodes.push_back({"node-1", location});
  return answer;
}

std::string GslbAnswer::toJson() const {
  nlohmann::json nodeList = nlohmann::json::array();
  for (const GslbNode& node : nodes) nodeList.push_back({{"name", node.name}, {"location", node.location}});
  return nlohmann::json{{"ercode", ercode},       {"errinfo", errinfo}, {"location", location}, {"nodelist", nodeList},
                        {"forcegslb", forcegslb}, {"geo", geo},         {"desc", desc},         {"remote", remote}}
      .dump();
}

std::string GslbFixture::host() const { return "127.0.0.1:" + std::to_string(server_.port()); }

std::string GslbFixture::url(const std::string& path) const { return server_.baseUrl() + path; }

void GslbFixture::setAnswer(const std::string& path, const GslbAnswer& answer) {
  server_.setJson(path, answer.toJson());
}

void GslbFixture::setBody(const std::string& path, int status, const std::string& body,
                          const std::string& contentType) {
  FixtureReply reply;
  reply.status = status;
  reply.contentType = contentType;
  reply.body = body;
  server_.setReply(path, reply);
}

void GslbFixture::setSilent(const std::string& path) {
  FixtureReply reply;
  reply.noAnswer = true;
  server_.setReply(path, reply);
}

std::string SelectorFixture::host() const { return "127.0.0.1:" + std::to_string(server_.port()); }

std::string SelectorFixture::successAnswer(const std::string& rtmfpId, const std::string& proxyId, int maxPeers) {
  return nlohmann::json{{"result", "success"},
                        {"value",
                         {{"rtmfpId", rtmfpId},
                          {"proxyId", proxyId},
                          {"maxPeers", maxPeers},
                          {"urgentSize", 10},
                          {"fetchRate", 0.5}}}}
      .dump();
}

void SelectorFixture::setBody(int status, const std::string& body) {
  FixtureReply reply;
  reply.status = status;
  reply.body = body;
  server_.setReply("/query", reply);
}

void SelectorFixture::setSilent() {
  FixtureReply reply;
  reply.noAnswer = true;
  server_.setReply("/query", reply);
}

GatherFixture::GatherFixture() {
  server_.setHandler("/heartBeat", [this](const RecordedRequest& request) { return answer(request); });
}

std::string GatherFixture::host() const { return "127.0.0.1:" + std::to_string(server_.port()); }

void GatherFixture::setReply(int status, const std::string& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  canned_ = true;
  reply_ = FixtureReply();
  reply_.status = status;
  reply_.body = body;
}

void GatherFixture::clearReply() {
  std::lock_guard<std::mutex> lock(mutex_);
  canned_ = false;
}

std::vector<std::string> GatherFixture::peerIds(const std::string& groupId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = groups_.find(groupId);
  return it == groups_.end() ? std::vector<std::string>() : it->second;
}

FixtureReply GatherFixture::answer(const RecordedRequest& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto item = [&](const char* key) {
    auto it = request.queryParameters.find(key);
    return it == request.queryParameters.end() ? std::string() : it->second;
  };
  const std::string self = item("peerId");
  std::vector<std::string>& group = groups_[item("groupId")];
  if (!self.empty() && std::find(group.begin(), group.end(), self) == group.end()) group.push_back(self);
  if (canned_) return reply_;
  nlohmann::json others = nlohmann::json::array();
  for (const std::string& id : group) {
    if (id != self) others.push_back(id);
  }
  FixtureReply reply;
  reply.body = nlohmann::json{{"result", "success"}, {"value", others}}.dump();
  return reply;
}

}  // namespace testing_support

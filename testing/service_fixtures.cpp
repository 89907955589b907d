#include "testing/service_fixtures.h"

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

}  // namespace testing_support

#include "testing/answer_fixture.h"

#include <chrono>

namespace testing_support {
namespace {

// A silent answer holds the connection until the client has sent nothing for
// this long.
constexpr int kAnswerSilentIdleMillis = 10000;

}  // namespace

AnswerFixture::AnswerFixture()
    : server_([this](const RecordedRequest& request, HttpFixtureConnection& connection) { answer(request, connection); }) {}

AnswerFixture::~AnswerFixture() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  server_.stop();
}

void AnswerFixture::setJson(const std::string& path, const std::string& jsonText) {
  FixtureAnswer answer;
  answer.body = jsonText;
  setAnswer(path, std::move(answer));
}

void AnswerFixture::setJsonFor(const std::string& path, const std::string& parameter, const std::string& value,
                                 const std::string& jsonText) {
  FixtureAnswer answer;
  answer.body = jsonText;
  setAnswer(path, std::move(answer), std::make_pair(parameter, value));
}

void AnswerFixture::setAnswer(const std::string& path, FixtureAnswer answer,
                                const std::optional<std::pair<std::string, std::string>>& when) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& rules = rules_[path];
  for (auto& rule : rules) {
    if (rule.when == when) {
      rule.answer = std::move(answer);
      return;
    }
  }
  // Rules tied to a parameter value are looked at first.
  Rule rule{when, std::move(answer)};
  if (when) rules.insert(rules.begin(), std::move(rule));
  else rules.push_back(std::move(rule));
}

void AnswerFixture::releaseHeld() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++releases_;
  }
  changed_.notify_all();
}

bool AnswerFixture::waitForHeld(size_t count, double seconds) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return held_ >= count; });
}

std::map<std::string, std::string> AnswerFixture::parameters(const RecordedRequest& request) {
  std::map<std::string, std::string> all = request.queryParameters;
  for (const auto& [key, value] : request.formParameters) all[key] = value;
  return all;
}

FixtureAnswer AnswerFixture::answerFor(const RecordedRequest& request) {
  const auto given = parameters(request);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = rules_.find(request.path);
  if (it != rules_.end()) {
    for (const auto& rule : it->second) {
      if (!rule.when) return rule.answer;
      auto found = given.find(rule.when->first);
      if (found != given.end() && found->second == rule.when->second) return rule.answer;
    }
  }
  FixtureAnswer missing;
  missing.status = 404;
  missing.contentType = "text/plain";
  missing.body = "no answer set for " + request.path;
  return missing;
}

void AnswerFixture::answer(const RecordedRequest& request, HttpFixtureConnection& connection) {
  const FixtureAnswer reply = answerFor(request);
  if (reply.silent) {
    while (connection.readSome(kAnswerSilentIdleMillis)) {
    }
    return;
  }
  if (reply.held) {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t arrivedAt = releases_;
    ++held_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return stopping_ || releases_ > arrivedAt; });
    --held_;
    if (stopping_) return;
  }
  HttpHeaders headers;
  if (!reply.contentType.empty()) headers.emplace_back("Content-Type", reply.contentType);
  connection.send(answerHead(reply.status, headers, reply.body.size()) + reply.body);
}

}  // namespace testing_support

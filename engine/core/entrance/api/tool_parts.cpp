#include "engine/core/entrance/api/tool_parts.h"

#include <memory>
#include <string>

#include "engine/core/common/log.h"
#include "engine/core/entrance/hls_server.h"
#include "engine/core/entrance/server_parts.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/tools/collector/support_session.h"
#include "engine/tools/speedtest/speed_test.h"

namespace core::entrance {
namespace {

class SpeedTestPart : public SpeedTestInterface {
 public:
  explicit SpeedTestPart(std::shared_ptr<tools::speedtest::SpeedTest> test) : test_(std::move(test)) {}
  bool start(int32_t size, int32_t timeout, int32_t nodeCount) override {
    return test_->start(size, timeout, nodeCount);
  }
  bool stop() override { return test_->stop(); }
  std::string result(const std::string& format) override { return test_->result(format); }

 private:
  std::shared_ptr<tools::speedtest::SpeedTest> test_;
};

class SupportSessionPart : public SupportSessionInterface {
 public:
  explicit SupportSessionPart(std::shared_ptr<tools::collector::SupportSession> session)
      : session_(std::move(session)) {}
  bool open(core::supernode::HttpConnection* connection, const json::Value& params) override {
    return session_->open(connection->shared_from_this(), params);
  }
  void stop(bool clearLogs) override { session_->stop(clearLogs); }
  void status(json::Value& out) override { session_->status(out); }

 private:
  std::shared_ptr<tools::collector::SupportSession> session_;
};

}  // namespace

void installToolParts(HlsServer& server) {
  core::supernode::Enviroment* environment = core::supernode::Enviroment::instance();
  if (environment == nullptr) {
    ENGINE_LOG(error, "core::entrance::ToolParts(%d)::No environment, no speed test and no support session",
               __LINE__);
    return;
  }
  server.setSpeedTest(
      std::make_shared<SpeedTestPart>(std::make_shared<tools::speedtest::SpeedTest>(server.ioContext(), *environment)));
  server.setSupportSession(std::make_shared<SupportSessionPart>(
      std::make_shared<tools::collector::SupportSession>(server.ioContext(), *environment, &server)));
}

}  // namespace core::entrance

/*
 * Pins down the byte layout of a support frame, two strings each behind its own length, and the
 * state of a session that has no service to talk to. The frame test encodes one message and feeds
 * whole and damaged variants to the decoder. The session test opens a session on an empty
 * configuration, then reads back its status, error code and report options.
 */
#include "engine/tools/collector/support_session.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/core/supernode/enviroment.h"
#include "testing/log_capture.h"

namespace tools::collector {
namespace {

// Most significant byte first: 100 becomes 00 00 00 64.
std::string bigEndian(uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

TEST(SupportFrame, FramesMustFillTheMessageExactly) {
  // 4 + 2 + 4 + 3 = 13 bytes; each length counts only the string behind it.
  const std::string whole = bigEndian(2) + "{}" + bigEndian(3) + "abc";
  EXPECT_EQ(encodeSupportFrame("{}", "abc"), whole);
  struct Case {
    const char* what;
    std::string bytes;
    bool decodes;
  };
  // "three bytes" ends inside the first length and "seven bytes" inside the second. A length of
  // 0xFFFFFFFF plus 4 wraps to 3 in 32-bit arithmetic, so a bounds check built on such a sum would
  // let it through.
  const Case cases[] = {
      {"a whole frame", whole, true},
      {"no data", bigEndian(2) + "{}" + bigEndian(0), true},
      {"empty json and data", bigEndian(0) + bigEndian(0), true},
      {"two trailing bytes", whole + "zz", false},
      {"one byte short", whole.substr(0, whole.size() - 1), false},
      {"three bytes", std::string("\0\0\0", 3), false},
      {"seven bytes", bigEndian(0) + std::string("\0\0\0", 3), false},
      {"json length beyond the message", bigEndian(100) + "{}" + bigEndian(0), false},
      {"json length at the 32-bit limit", bigEndian(0xFFFFFFFFu) + bigEndian(0), false},
      {"data length at the 32-bit limit", bigEndian(2) + "{}" + bigEndian(0xFFFFFFFFu), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    std::string json, data;
    EXPECT_EQ(decodeSupportFrame(c.bytes.data(), c.bytes.size(), json, data), c.decodes) << c.what;
  }
  std::string json, data;
  ASSERT_TRUE(decodeSupportFrame(whole.data(), whole.size(), json, data));
  EXPECT_EQ(json, "{}");
  EXPECT_EQ(data, "abc");
}

TEST(SupportSessionState, StartsStoppedAndNeverAsksAnUnconfiguredService) {
  testing_support::LogCapture log;
  boost::asio::io_context io;
  core::supernode::Enviroment environment;
  environment.load(json::Value(json::objectValue));
  auto session = std::make_shared<SupportSession>(io, environment, nullptr);
  json::Value status;
  session->status(status);
  // Compared as text, so the order of the keys counts too.
  EXPECT_EQ(status.toFastString(),
            "{\"errorCode\":14,\"lastPipeLogTime\":0,\"lastSubmitTime\":0,\"reportInterval\":5,"
            "\"serviceNumber\":\"\",\"sessionActiveTime\":0,\"sessionExpireTime\":0,\"sessionServerTime\":0,"
            "\"totalSubmitTimes\":0}");

  json::Value arguments(json::objectValue);
  arguments["contact"] = "me";
  arguments["npl"] = "1";
  // open() still returns true here; that no session came about shows only in the error code.
  EXPECT_TRUE(session->open(nullptr, arguments));
  EXPECT_EQ(session->errorCode(), SupportSession::kClosedBeforeSession);
  EXPECT_EQ(session->serviceUrl(), "ws://support.service.invalid/ozm-console-connection");
  EXPECT_TRUE(log.contains("ERR tools::collector::SupportSession("));
  // poll() returns the number of handlers it ran, so open() left none ready to run.
  EXPECT_EQ(io.poll(), 0u);
  // The report options follow the request, with their defaults.
  const json::Value& params = session->collectParams();
  EXPECT_TRUE(params.get("needNetworkList").asBool());
  EXPECT_TRUE(params.get("needProcessList").asBool());
  EXPECT_TRUE(params.get("segmentStartWithPlayer").asBool());
  EXPECT_TRUE(params.get("needLogPipe").asBool());
  EXPECT_EQ(params.get("logPipeLimit").asInt(), 10000);
}

}  // namespace
}  // namespace tools::collector

/*
 * Lets a test run a ReportClient against a local service instead of the real one. The fixture's
 * constructor installs a signing table in the process-wide configuration, points the report host
 * at the port of its own service member, and fills in fixed channel data. A test then calls
 * makeClient, triggers reports, and drives the shared io context through awaitRequests or settle.
 * The destructor puts the configuration back, so changes do not leak into the next test.
 */
#pragma once
// Test support for the reports: a channel's environment, context and meta,
// and a report service stand-in on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdarg>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/common/clock.h"
#include "engine/core/common/global_configure.h"
#include "engine/core/common/log.h"
#include "engine/core/common/text.h"
#include "engine/core/common/timer.h"
#include "engine/core/supernode/context.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/core/supernode/meta.h"
#include "engine/tools/collector/report_client.h"
#include "testing/sports_fixture.h"
#include "testing/log_capture.h"

namespace tools::collector::test {

using LogCapture = testing_support::LogCapture;

// A signing table for tests: entry i is i * 0x1021 + 7 (16 bits).
inline std::string testSigningTableText() {
  // The text is 1024 characters, four hex digits for each of 256 entries. Entry 1 is "1028"; entry
  // 16 is 0x10217 before the mask and "0217" after it.
  std::string text;
  for (uint32_t i = 0; i < 256; ++i) text += core::common::format("%04x", (i * 0x1021u + 7u) & 0xFFFFu);
  return text;
}

class ReportTestBase : public ::testing::Test {
 protected:
  ReportTestBase() {
    // The result is kept because the destructor may destroy the instance only when this fixture
    // created it.
    ownsConfigure_ = core::common::GlobalConfigure::createInstance();
    auto& configuration = core::common::GlobalConfigure::instance()->configuration;
    // The copy must be taken before the signing table is written, or the destructor would restore
    // the test's own value.
    savedConfiguration_ = configuration;
    configuration[kReportSigningTableKey] = testSigningTableText();

    json::Value config(json::objectValue);
    config["core.envoriment.serviceHost.report"] = "127.0.0.1:" + std::to_string(service.port());
    config["core.envoriment.externalAppId"] = "3003";
    config["core.envoriment.externalAppPackageName"] = "com.example.sports";
    environment.load(config);
    environment.moduleId = "0123456789abcdef0123456789abcdef";

    meta.channelId = "channel-9";
    meta.p2pGroupId = "group-9";
    meta.type = core::common::ChannelKind::kVod;
    meta.totalDuration = 7500;
    context.selectorType = "vod";
    context.termid = 2;
    context.platid = "10";
    context.splatid = "1001";
    context.vtype = "mp4";
    context.metaType = "m3u8";
    context.geo = "CN.1.2.3";
    context.streamId = "stream-9";
  }
  ~ReportTestBase() override {
    // The client goes first, while the configuration it was created under is still in place.
    client.reset();
    core::common::GlobalConfigure::instance()->configuration = savedConfiguration_;
    if (ownsConfigure_) core::common::GlobalConfigure::destroyInstance();
  }

  std::shared_ptr<ReportClient> makeClient() {
    client = std::make_shared<ReportClient>(io, environment, context, meta);
    return client;
  }
  bool awaitRequests(size_t count) {
    // More requests than count also satisfy the wait, so an exact number needs its own check
    // afterwards.
    return core::common::runUntil(io, [&] { return service.requestCount() >= count; });
  }
  void settle() { io.run_for(std::chrono::milliseconds(50)); }

  core::common::ScopedManualClock clock;
  LogCapture log;
  testing_support::SportsFixture service;
  boost::asio::io_context io;
  core::supernode::Enviroment environment;
  core::supernode::Context context;
  core::supernode::MetaData meta;
  std::shared_ptr<ReportClient> client;

 private:
  bool ownsConfigure_ = false;
  json::Value savedConfiguration_;
};

}  // namespace tools::collector::test

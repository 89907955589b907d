#pragma once
// Test support for playing through the engine: ffmpeg's 10 s HLS stream
// (testing/media: five 2 s segments), made once per test program and served
// by nginx by host name at "/index.m3u8" and, as a second quality,
// "/low/index.m3u8"; and the engine started in this process the way the
// application starts it (its port picked by the system, its time service a
// fixture, no system proxy, reachable flags).
//
// A suite calls EngineStream::setUpSuite() (or makeStream() for the stream
// alone) and tearDownSuite() from its own SetUpTestSuite and
// TearDownTestSuite and skips its tests with EngineStream::skipReason() when
// the stream or nginx is missing.
#include <filesystem>
#include <string>
#include <vector>

#include "app/playback/ozm_service.h"
#include "platform/foundation/environment.h"
#include "platform/foundation/value.h"
#include "platform/net/reachability.h"
#include "platform/net/system_proxy.h"
#include "testing/engine_settings.h"
#include "testing/media.h"
#include "testing/nginx.h"
#include "testing/service_fixtures.h"
#include "testing/temp_dir.h"

namespace playback_test {

class EngineStream {
 public:
  // Makes the stream (or finds the one made before); false when ffmpeg
  // cannot.
  static bool makeStream() {
    testing_support::HlsStreamSpec spec;
    spec.seconds = 10;
    spec.segmentSeconds = 2;
    skipReason_.clear();
    return testing_support::makeHlsStream(spec, stream_, skipReason_);
  }
  // Makes the stream and serves it on nginx.
  static void setUpSuite() {
    if (!makeStream()) return;
    const std::string program = testing_support::nginxProgram();
    if (program.empty()) {
      skipReason_ = "nginx is not installed";
      return;
    }
    www_ = new testing_support::TempDir();
    work_ = new testing_support::TempDir();
    std::filesystem::create_directories(www_->file("low"));
    for (const std::string& folder : {std::string(), std::string("low/")}) {
      testing_support::writeFile(www_->file(folder + "index.m3u8"), playlist(true));
      for (const std::string& name : stream_.segmentNames) {
        testing_support::writeFile(www_->file(folder + name), testing_support::readFile(stream_.directory + "/" + name));
      }
    }
    nginx_ = new testing_support::NginxFileServer(program, www_->path(), work_->path());
    if (nginx_->port() == 0) skipReason_ = "nginx did not start: " + testing_support::readFile(work_->file("error.log"));
  }
  static void tearDownSuite() {
    delete nginx_;
    delete work_;
    delete www_;
    nginx_ = nullptr;
    work_ = nullptr;
    www_ = nullptr;
  }
  // Empty when the stream is served.
  static const std::string& skipReason() { return skipReason_; }
  static const testing_support::HlsStream& stream() { return stream_; }
  // A path of the nginx server, by host name.
  static std::string url(const std::string& path) { return nginx_->url(path); }

  // The stream's media playlist, with or without its end.
  static std::string playlist(bool withEnd) {
    std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n";
    for (const std::string& name : stream_.segmentNames) text += "#EXTINF:2.000000,\n" + name + "\n";
    return withEnd ? text + "#EXT-X-ENDLIST\n" : text;
  }

  // Starts the engine with the bundle's settings in info (the play-URL
  // service and the rest) plus its own; stops it and empties the bundle's
  // settings on destruction.
  class Engine {
   public:
    explicit Engine(platform::Value info) {
      platform::SystemProxy::setOverride(std::vector<platform::ProxyEntry>{});
      platform::ReachabilityReference::setFlagsOverride(platform::kReachabilityFlagsReachable);
      testing_support::EngineSettings settings;
      settings.set("core.envoriment.serviceHost.api", timeService_.host());
      // A closed local port fails at once where the default host would be
      // looked up first.
      settings.set("core.envoriment.serviceHost.gslb", "127.0.0.1:1");
      info.set(OzmService::kEnginePortKey, 0);
      info.set(OzmService::kEngineSettingsKey, *platform::Value::parseJson(settings.json()));
      platform::Bundle::mainBundle().setInfoDictionary(info);
      JPOzmService::sharedPlayerOzmService().startOzm();
    }
    ~Engine() {
      JPOzmService::sharedPlayerOzmService().resetForTesting();
      platform::Bundle::mainBundle().setInfoDictionary(platform::Value::object());
      platform::SystemProxy::setOverride(std::nullopt);
      platform::ReachabilityReference::setFlagsOverride(std::nullopt);
    }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

   private:
    testing_support::TimeFixture timeService_{1433160000};
  };

 private:
  static inline testing_support::HlsStream stream_;
  static inline std::string skipReason_;
  static inline testing_support::TempDir* www_ = nullptr;
  static inline testing_support::TempDir* work_ = nullptr;
  static inline testing_support::NginxFileServer* nginx_ = nullptr;
};

}  // namespace playback_test

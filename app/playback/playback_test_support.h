#pragma once
// Test support for the playback folder: a home directory of its own, the main
// loop on simulated time (2015-06-01 12:00:00 UTC by default, 20:00 in the
// play log's GMT+08:00 zone), a phone for a device, and the machine's system
// tables and interfaces put back afterwards.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/environment.h"
#include "platform/foundation/files.h"
#include "platform/foundation/log.h"
#include "platform/foundation/network_interfaces.h"
#include "platform/foundation/system_control.h"
#include "platform/runloop/run_loop.h"
#include "testing/temp_dir.h"

namespace playback_test {

// The application log's lines for one test.
class AppLogLines {
 public:
  AppLogLines() {
    platform::setLogSink([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
    });
  }
  ~AppLogLines() { platform::setLogSink(nullptr); }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  int count(const std::string& text) const {
    int n = 0;
    for (const auto& line : lines()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class PlaybackTest : public ::testing::Test {
 protected:
  PlaybackTest() { platform::Device::setCurrentDevice(platform::DeviceInfo{"iPhone", "iPhone OS", "8.4", "iPhone"}); }
  ~PlaybackTest() override {
    platform::Device::resetCurrentDevice();
    platform::Screen::setMainScreen(platform::ScreenInfo{});
    platform::SystemControl::resetOverrides();
    platform::NetworkInterfaces::setAddresses(std::nullopt);
  }

  static platform::InterfaceAddress ipv4(const std::string& name, const std::string& address) {
    platform::InterfaceAddress a;
    a.name = name;
    a.ipv4 = address;
    return a;
  }
  static platform::InterfaceAddress loopback() {
    platform::InterfaceAddress a = ipv4("lo0", "127.0.0.1");
    a.loopback = true;
    return a;
  }
  static platform::InterfaceAddress link(const std::string& name, std::vector<uint8_t> hardware) {
    platform::InterfaceAddress a;
    a.name = name;
    a.family = platform::InterfaceAddress::Family::Link;
    a.hardware = std::move(hardware);
    return a;
  }

  testing_support::TempDir dir_;
  platform::ScopedHomeDirectory home_{dir_.path()};
  platform::ScopedSimulatedTime time_{1433160000.0};
};

}  // namespace playback_test

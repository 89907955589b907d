/*
 * Checks the machine's figures, the network interface list and the device orientation, partly
 * against the real machine and partly against answers the tests install. Overrides, interface
 * addresses and the bundle's info dictionary are shared by the whole process, so the fixture puts
 * them back after each test. Within a test the order of steps matters, since later checks build on
 * the addresses, settings and observers left by earlier ones.
 */
#include <sys/utsname.h>

#include <gtest/gtest.h>

#include "platform/foundation/environment.h"
#include "platform/foundation/network_interfaces.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/system_control.h"

namespace {

using platform::InterfaceAddress;
using platform::NetworkInterfaces;
using platform::SystemControl;

class SystemFactsTest : public ::testing::Test {
 protected:
  // Also runs after a failed ASSERT has ended the test early, so installed answers do not reach
  // the next test.
  void TearDown() override {
    SystemControl::resetOverrides();
    NetworkInterfaces::setAddresses(std::nullopt);
    platform::Bundle::mainBundle().setInfoDictionary(platform::Value::object());
  }

  static InterfaceAddress ipv4(const std::string& name, const std::string& address, bool up = true,
                               bool loopback = false) {
    InterfaceAddress a;
    a.name = name;
    a.ipv4 = address;
    a.up = up;
    a.loopback = loopback;
    return a;
  }
  static InterfaceAddress link(const std::string& name, std::vector<uint8_t> hardware) {
    InterfaceAddress a;
    a.name = name;
    a.family = InterfaceAddress::Family::Link;
    a.hardware = std::move(hardware);
    return a;
  }
  // One name per address, in list order: an interface with a link and an IPv4 entry appears twice.
  static std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& a : NetworkInterfaces::addresses()) out.push_back(a.name);
    return out;
  }
};

TEST_F(SystemFactsTest, MachineAnswersUntilOverridden) {
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(SystemControl::text("hw.machine"), std::string(u.machine));
  EXPECT_EQ(SystemControl::text("hw.nothing"), std::nullopt);
  // value_or(0) turns a missing answer into a failed check instead of an access to an empty
  // optional.
  EXPECT_GT(SystemControl::figure(SystemControl::Figure::CpuCount).value_or(0), 0u);
  EXPECT_GT(SystemControl::figure(SystemControl::Figure::PhysicalMemory).value_or(0), 0u);
  EXPECT_EQ(SystemControl::figure(SystemControl::Figure::BusFrequency), std::nullopt);
  auto disk = SystemControl::homeFileSystemSize();
  // disk is dereferenced below, so the test has to stop here when there is no answer.
  ASSERT_TRUE(disk);
  EXPECT_GE(disk->total, disk->free);

  SystemControl::overrideText("hw.machine", "iPhone5,2");
  // An override of nothing must win over the firmware's product name, on machines that report one.
  SystemControl::overrideText("hw.model", std::nullopt);
  SystemControl::overrideFigure(SystemControl::Figure::CpuCount, 2);
  SystemControl::overrideHomeFileSystemSize(SystemControl::FileSystemSize{100, 40});
  EXPECT_EQ(SystemControl::text("hw.machine"), "iPhone5,2");
  EXPECT_EQ(SystemControl::text("hw.model"), std::nullopt);
  EXPECT_EQ(SystemControl::figure(SystemControl::Figure::CpuCount), 2u);
  EXPECT_EQ(SystemControl::homeFileSystemSize()->free, 40u);
  SystemControl::resetOverrides();
  EXPECT_EQ(SystemControl::text("hw.machine"), std::string(u.machine));
}

TEST_F(SystemFactsTest, MachineListHasLoopback) {
  bool loopback = false;
  for (const auto& a : NetworkInterfaces::addresses()) {
    loopback = loopback || (a.loopback && a.family == InterfaceAddress::Family::IPv4 && a.ipv4 == "127.0.0.1");
  }
  EXPECT_TRUE(loopback);
}

TEST_F(SystemFactsTest, WiFiInterfaceIsListedAsEn0) {
  // lo is loopback and the IPv4 entry of eth0 is down, so wlan0 is the first to qualify. Both of
  // its entries, IPv4 and link, are then listed as en0.
  const std::vector<InterfaceAddress> machine = {
      ipv4("lo", "127.0.0.1", true, true), link("eth0", {1, 2, 3, 4, 5, 6}), ipv4("eth0", "10.0.0.2", false),
      ipv4("wlan0", "192.168.1.5"),        link("wlan0", {0xa, 0xb, 0xc, 0xd, 0xe, 0xf}),
  };
  NetworkInterfaces::setAddresses(machine);
  // By default: the first interface that is up, not loopback, with IPv4.
  EXPECT_EQ(names(), (std::vector<std::string>{"lo", "eth0", "eth0", "en0", "en0"}));
  const unsigned en0 = NetworkInterfaces::indexOfName("en0");
  // Index 0 means that no interface has the name, as for wlan0 below, which is known only as en0
  // now.
  EXPECT_NE(en0, 0u);
  EXPECT_EQ(NetworkInterfaces::hardwareAddressOfIndex(en0), (std::vector<uint8_t>{0xa, 0xb, 0xc, 0xd, 0xe, 0xf}));
  EXPECT_NE(NetworkInterfaces::indexOfName("eth0"), en0);
  EXPECT_EQ(NetworkInterfaces::indexOfName("wlan0"), 0u);

  // The bundle setting names another one.
  auto info = platform::Value::object();
  // The setting wins over the default choice even though the IPv4 entry of eth0 is down; wlan0
  // gets its own name back.
  info.set("PlatformWiFiInterface", "eth0");
  platform::Bundle::mainBundle().setInfoDictionary(info);
  EXPECT_EQ(names(), (std::vector<std::string>{"lo", "en0", "en0", "wlan0", "wlan0"}));

  // A machine with its own en0 keeps its names.
  NetworkInterfaces::setAddresses(std::vector<InterfaceAddress>{ipv4("eth0", "10.0.0.2"), ipv4("en0", "10.0.0.3")});
  // The setting still names eth0, yet eth0 is not renamed, because that would make two interfaces
  // called en0.
  EXPECT_EQ(names(), (std::vector<std::string>{"eth0", "en0"}));
}

TEST_F(SystemFactsTest, OrientationChangesArePostedAndEachRunStartsUnknown) {
  using platform::Device;
  using platform::DeviceOrientation;
  int posted = 0;
  {
    // The scope of this object stands for one run: the orientation set inside it is Unknown again
    // under the next one.
    platform::ScopedSimulatedTime time;
    EXPECT_EQ(Device::orientation(), DeviceOrientation::Unknown);
    // The address of posted serves as the observer's identity, by which removeObserver finds it
    // below.
    platform::NotificationCenter::defaultCenter().addObserver(
        &posted, Device::kOrientationDidChangeNotification, nullptr, [&](const platform::Notification&) {
          // Observers read the new value.
          EXPECT_EQ(Device::orientation(), DeviceOrientation::LandscapeLeft);
          ++posted;
        });
    Device::setOrientation(DeviceOrientation::LandscapeLeft);
    // Setting the same orientation again posts nothing, so the count stays at 1.
    Device::setOrientation(DeviceOrientation::LandscapeLeft);
    EXPECT_EQ(posted, 1);
    // Removed before the next change, because the observer expects LandscapeLeft and would fail on
    // FaceDown.
    platform::NotificationCenter::defaultCenter().removeObserver(&posted);
    Device::setOrientation(DeviceOrientation::FaceDown);
    // Pins the numeric value of FaceDown, not just the enumerator.
    EXPECT_EQ(static_cast<int64_t>(Device::orientation()), 6);
  }
  platform::ScopedSimulatedTime next;
  EXPECT_EQ(Device::orientation(), DeviceOrientation::Unknown);
  // Neither FaceDown nor the start of the new run reached the removed observer.
  EXPECT_EQ(posted, 1);
}

}  // namespace

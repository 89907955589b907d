/*
 * Checks the device answers of Hardware, and the free functions for the machine name and the en0
 * addresses, against readings that the tests put in place themselves. Each test first overrides
 * the model text, figures, disk size, screen or interface table and then calls the functions that
 * read them. Two tests walk through tables of cases, replacing the overrides for each row, so a
 * row does not depend on the one before.
 */
#include "app/playback/hardware.h"

#include <gtest/gtest.h>

#include "app/playback/play_log.h"
#include "app/playback/playback_test_support.h"

namespace {

using platform::SystemControl;

class HardwareTest : public playback_test::PlaybackTest {};

TEST_F(HardwareTest, ModelIdentifiersGiveTypesNamesAndFamilies) {
  struct Case {
    const char* model;
    double screenWidth;
    unsigned long type;
    const char* name;
    int family;
  };
  // The rows cover exact models, long prefixes that must win over shorter ones ("iPhone5S1,1"
  // gives 11, not 10), models known only by family, and both sides of the simulator's width limit
  // of 768. Simulators have family 4 because their model text begins with no device name.
  const Case cases[] = {
      {"iPhone5,2", 320, 10, "iPhone 5", 0},
      {"iPad4,1", 768, 21, "iPad 4G", 2},
      {"iPhone5S1,1", 320, 11, "iPhone 5S", 0},
      {"iPhone6S,1", 320, 13, "iPhone 6S", 0},
      {"iPhone1,1", 320, 5, "iPhone 1G", 0},
      {"iPhone1,2", 320, 6, "iPhone 3G", 0},
      {"iPhone9,1", 320, 25, "Unknown iPhone", 0},
      {"iPod4,1", 320, 17, "iPod touch 4G", 1},
      {"AppleTV3,1", 1920, 23, "Apple TV 3G", 3},
      {"AppleTV5,3", 1920, 28, "Unknown Apple TV", 3},
      {"iFPGA", 320, 29, "iFPGA", 4},
      {"x86_64", 320, 2, "iPhone Simulator", 4},
      {"x86_64", 768, 3, "iPad Simulator", 4},
      {"i386", 375, 2, "iPhone Simulator", 4},
      {"Watch1,1", 320, 0, "Unknown iOS device", 4},
      {"", 320, 0, "Unknown iOS device", 4},
  };
  for (const auto& c : cases) {
    // platformType() reads both the model and the screen width, so both are set before any check.
    SystemControl::overrideText("hw.machine", c.model);
    platform::Screen::setMainScreen(platform::ScreenInfo{c.screenWidth, 568, 2});
    EXPECT_EQ(Hardware::platform(), c.model);
    EXPECT_EQ(Hardware::platformType(), c.type) << c.model;
    EXPECT_EQ(Hardware::platformString(), c.name) << c.model;
    EXPECT_EQ(Hardware::deviceFamily(), c.family) << c.model;
    EXPECT_EQ(hw_machine_name(), c.model);
  }
  // The name table has 30 entries, so 30 is the first type past its end and falls back to entry 0.
  EXPECT_EQ(Hardware::platformNameOfType(30), "Unknown iOS device");
}

TEST_F(HardwareTest, FiguresAndDiskSpaceComeFromTheSystemTables) {
  SystemControl::overrideText("hw.model", "N51AP");
  SystemControl::overrideFigure(SystemControl::Figure::CpuCount, 2);
  // The ull suffix makes the shift 64 bits wide; 8 GiB would not fit in an int.
  SystemControl::overrideFigure(SystemControl::Figure::PhysicalMemory, 8ull << 30);
  SystemControl::overrideFigure(SystemControl::Figure::UserMemory, 1ull << 30);
  // An empty override plays the unreadable figure, which has to come out as 0 below.
  SystemControl::overrideFigure(SystemControl::Figure::BusFrequency, std::nullopt);
  SystemControl::overrideHomeFileSystemSize(SystemControl::FileSystemSize{64ull << 30, 10ull << 30});
  EXPECT_EQ(Hardware::hwmodel(), "N51AP");
  EXPECT_EQ(Hardware::cpuCount(), 2u);
  EXPECT_EQ(Hardware::totalMemory(), 8ull << 30);
  EXPECT_EQ(Hardware::userMemory(), 1ull << 30);
  EXPECT_EQ(Hardware::busFrequency(), 0u);
  EXPECT_EQ(Hardware::maxSocketBufferSize(), 0u);
  EXPECT_EQ(Hardware::totalDiskSpace(), platform::Value(64ull << 30));
  EXPECT_EQ(Hardware::freeDiskSpace(), platform::Value(10ull << 30));

  SystemControl::overrideText("hw.model", std::nullopt);
  SystemControl::overrideHomeFileSystemSize(std::nullopt);
  EXPECT_EQ(Hardware::hwmodel(), "");
  EXPECT_TRUE(Hardware::totalDiskSpace().isAbsent());

  platform::Screen::setMainScreen(platform::ScreenInfo{320, 568, 2});
  EXPECT_TRUE(Hardware::hasRetinaDisplay());
  // A scale of 3 is sharper still, yet answers false because the scale is compared with exactly 2.
  platform::Screen::setMainScreen(platform::ScreenInfo{414, 736, 3});
  EXPECT_FALSE(Hardware::hasRetinaDisplay());
}

TEST_F(HardwareTest, En0AddressesFromTheInterfaceTable) {
  // en0 has two IPv4 entries with one of en1 between them: the later en0 entry is expected, and
  // en1 must not be taken. The link bytes below 0x10 check the leading zeros, and the letters
  // check the upper case.
  platform::NetworkInterfaces::setAddresses(std::vector<platform::InterfaceAddress>{
      loopback(), ipv4("en0", "192.168.1.5"), link("en0", {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0xff}),
      ipv4("en1", "10.0.0.9"), ipv4("en0", "192.168.1.6")});
  EXPECT_EQ(en0_ipv4_address(), "192.168.1.6");
  EXPECT_EQ(en0_mac_address(), "0A:0B:0C:0D:0E:FF");
  EXPECT_EQ(Hardware::macAddress(), "0A:0B:0C:0D:0E:FF");
}

TEST_F(HardwareTest, MissingEn0GivesNothingWithTheFailureLine) {
  struct Case {
    std::vector<platform::InterfaceAddress> table;
    const char* hardwareLine;
    const char* playLogLine;
  };
  // Each row gets one check further than the row before: no en0 at all, en0 without a link
  // address, and a link address of two bytes where six are needed.
  const Case cases[] = {
      {{loopback()}, "OZM: Error, if_nametoindex error\n", "Error: if_nametoindex error/n\n"},
      {{ipv4("en0", "192.168.1.5")}, "OZM: Error, sysctl, take 1\n", "Error: sysctl, take 1/n\n"},
      {{ipv4("en0", "192.168.1.5"), link("en0", {1, 2})}, "OZM: Error, sysctl, take 2\n", "Error: sysctl, take 2\n"},
  };
  for (const auto& c : cases) {
    platform::NetworkInterfaces::setAddresses(c.table);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Hardware::macAddress(), std::nullopt);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.hardwareLine);
    // Reading the captured text ends the capture, so it is started again to compare the second
    // function's line by itself.
    testing::internal::CaptureStdout();
    EXPECT_EQ(en0_mac_address(), std::nullopt);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.playLogLine);
  }
  platform::NetworkInterfaces::setAddresses(std::vector<platform::InterfaceAddress>{loopback()});
  EXPECT_EQ(en0_ipv4_address(), std::nullopt);
}

}  // namespace

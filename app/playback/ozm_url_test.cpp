/*
 * Checks the loopback URLs and the Base64 helper against literal expected text. The device text in
 * the URLs comes from the shared current device, which the fixture sets to an iPhone with version
 * 8.4 before a test and resets after it, so a test may change the device or the network interfaces
 * without putting them back. The last test builds URLs on two threads at once and checks that each
 * keeps its own stream.
 */
#include "app/playback/ozm_url.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/playback/playback_test_support.h"
#include "platform/net/url.h"

namespace {

// Base64 of "product=iPhone OS&platform=iPhone&version=8.4", percent-encoded.
const std::string kDeviceParams = "cHJvZHVjdD1pUGhvbmUgT1MmcGxhdGZvcm09aVBob25lJnZlcnNpb249OC40";

class OzmUrlTest : public playback_test::PlaybackTest {};

TEST_F(OzmUrlTest, Base64OfTexts) {
  // The last text needs its explicit length, since a plain literal would end at the zero byte.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {"中", "5Lit"}, {std::string("\0\xff", 2), "AP8="},
  };
  for (const auto& [text, base64] : cases) EXPECT_EQ(base64_text(text), base64) << text;
}

TEST_F(OzmUrlTest, EveryCommandWrapsTheStreamAndTheDevice) {
  const OzmUrl url("abc", 6990, "");
  // An empty extra part still keeps the "&" on both sides, hence "&&".
  const std::string tail = "?enc=base64&url=YWJj&&params=" + kDeviceParams;
  EXPECT_EQ(url.play(), "http://127.0.0.1:6990/play" + tail);
  EXPECT_EQ(url.stop(), "http://127.0.0.1:6990/play/stop" + tail);
  EXPECT_EQ(url.pause(), "http://127.0.0.1:6990/play/pause" + tail);
  EXPECT_EQ(url.resume(), "http://127.0.0.1:6990/play/resume" + tail);
  EXPECT_EQ(url.createUrl(), "http://127.0.0.1:6990/%@" + tail);
  // The raw text equals the percent-encoded one here: 45 bytes make 15 groups of three, so there
  // is no "=" padding, and the result holds no "+" or "/".
  EXPECT_EQ(OzmUrl::getDeviceParams(), kDeviceParams);

  const OzmUrl state("abc", 7001, "ozm=1&simple=1&maxDuration=1000");
  EXPECT_EQ(state.statePlay(),
            "http://127.0.0.1:7001/state/play?enc=base64&url=YWJj&ozm=1&simple=1&maxDuration=1000&params=" +
                kDeviceParams);
}

TEST_F(OzmUrlTest, Base64SignsArePercentEncoded) {
  // Base64 "aHR0cDovL2gvfn5+Pz8/YQ==" holds "+", "/" and "=".
  const OzmUrl url("http://h/~~~???a", 6990, "");
  EXPECT_EQ(url.play(), "http://127.0.0.1:6990/play?enc=base64&url=aHR0cDovL2gvfn5%2BPz8%2FYQ%3D%3D&&params=" +
                            kDeviceParams);

  platform::Device::setCurrentDevice(platform::DeviceInfo{"iPad", "iPhone OS", "9.0.2", "iPad"});
  EXPECT_EQ(OzmUrl::getDeviceParams(), base64_text("product=iPhone OS&platform=iPad&version=9.0.2"));
}

TEST_F(OzmUrlTest, SecondDeviceTextCarriesTheEn0Address) {
  platform::NetworkInterfaces::setAddresses(std::vector<platform::InterfaceAddress>{
      loopback(), ipv4("en0", "192.168.1.5"), link("en0", {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0xff})});
  EXPECT_EQ(OzmUrl::getDeviceParams1(), base64_text("model=iPhone&version=8.4&mac=0A:0B:0C:0D:0E:FF"));
  platform::NetworkInterfaces::setAddresses(std::vector<platform::InterfaceAddress>{loopback()});
  // Keeps whatever the failed lookup prints out of the test output; the text is not checked.
  testing::internal::CaptureStdout();
  EXPECT_EQ(OzmUrl::getDeviceParams1(), base64_text("model=iPhone&version=8.4&mac=(null)"));
  testing::internal::GetCapturedStdout();
}

TEST_F(OzmUrlTest, UrlsBuiltOnTwoThreadsKeepTheirOwnStream) {
  auto build = [](const std::string& stream, bool* ok) {
    // The closing "&&" pins the end of the value, so a longer value with the same start does not
    // match.
    const std::string expected = "url=" + platform::percentEncode(base64_text(stream)) + "&&";
    for (int i = 0; i < 200; ++i) {
      const OzmUrl url(stream, 6990, "");
      if (url.play().find(expected) == std::string::npos) *ok = false;
    }
  };
  bool firstOk = true, secondOk = true;
  std::thread first(build, "http://cdn.example/first.m3u8", &firstOk);
  std::thread second(build, "http://cdn.example/second.m3u8", &secondOk);
  first.join();
  second.join();
  EXPECT_TRUE(firstOk);
  EXPECT_TRUE(secondOk);
}

}  // namespace

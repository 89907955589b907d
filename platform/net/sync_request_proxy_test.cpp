#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/foundation/log.h"
#include "platform/net/http_session.h"
#include "platform/net/system_proxy.h"
#include "testing/sports_fixture.h"

namespace platform {
namespace {

HttpRequest getRequest(const std::string& url) {
  HttpRequest r;
  r.url = url;
  return r;
}

TEST(SynchronousRequestTest, AnswersOnTheCallingThreadWithoutTheMainLoop) {
  ScopedSimulatedTime time;  // nothing drives the loop while the request runs
  testing_support::SportsFixture fixture;
  testing_support::FixtureReply ok200;
  ok200.contentType = "text/plain";
  ok200.body = "OK";
  fixture.setReply("/state/ok", ok200);
  testing_support::FixtureReply silent;
  silent.noAnswer = true;
  fixture.setReply("/silent", silent);

  auto ok = sendSynchronousRequest(getRequest(fixture.baseUrl() + "/state/ok"), 2.0);
  ASSERT_TRUE(ok.response);
  EXPECT_EQ(ok.response->statusCode, 200);
  EXPECT_EQ(ok.body, "OK");
  EXPECT_FALSE(ok.error);

  auto missing = sendSynchronousRequest(getRequest(fixture.baseUrl() + "/nothing"), 2.0);
  ASSERT_TRUE(missing.response);
  EXPECT_EQ(missing.response->statusCode, 404);

  auto silentReply = sendSynchronousRequest(getRequest(fixture.baseUrl() + "/silent"), 0.2);
  EXPECT_FALSE(silentReply.response);
  ASSERT_TRUE(silentReply.error);
  EXPECT_EQ(silentReply.error->code, kHttpErrorTimedOut);

  std::vector<std::string> lines;
  setLogSink([&](const std::string& line) { lines.push_back(line); });
  auto invalid = sendSynchronousRequest(getRequest("http://time.service.invalid/time"), 2.0);
  auto other = sendSynchronousRequest(getRequest("file:///etc/passwd"), 2.0);
  setLogSink(nullptr);
  EXPECT_EQ(invalid.error->code, kHttpErrorCannotFindHost);
  EXPECT_EQ(other.error->code, kHttpErrorUnsupportedURL);
  EXPECT_EQ(lines.size(), 2u);
}

class SystemProxyTest : public ::testing::Test {
 protected:
  ~SystemProxyTest() override {
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                             "ALL_PROXY", "NO_PROXY"}) {
      ::unsetenv(name);
    }
    SystemProxy::setOverride(std::nullopt);
  }
  void SetUp() override {
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                             "ALL_PROXY", "NO_PROXY"}) {
      ::unsetenv(name);
    }
  }
  static ProxyEntry entry(ProxyEntry::Type type, const std::string& host, int port,
                          std::optional<std::string> user = std::nullopt,
                          std::optional<std::string> password = std::nullopt) {
    return ProxyEntry{type, host, port, std::move(user), std::move(password)};
  }
};

TEST_F(SystemProxyTest, EnvironmentNamesTheProxies) {
  EXPECT_EQ(SystemProxy::settings(), std::nullopt);
  EXPECT_EQ(SystemProxy::proxiesForURL("http://example.com/"), std::vector<ProxyEntry>{ProxyEntry{}});

  ::setenv("http_proxy", "http://abc:p%40ss@proxy.lan:3128/", 1);
  ::setenv("HTTPS_PROXY", "secure.lan", 1);
  ::setenv("all_proxy", "socks5://socks.lan", 1);
  ::setenv("no_proxy", "localhost, .internal.lan", 1);
  const ProxyEntry http = entry(ProxyEntry::Type::HTTP, "proxy.lan", 3128, "abc", "p@ss");
  const ProxyEntry https = entry(ProxyEntry::Type::HTTPS, "secure.lan", 8080);
  const ProxyEntry socks = entry(ProxyEntry::Type::SOCKS, "socks.lan", 1080);
  EXPECT_EQ(SystemProxy::settings(), (std::vector<ProxyEntry>{http, https, socks}));
  EXPECT_EQ(SystemProxy::proxiesForURL("http://example.com/"), (std::vector<ProxyEntry>{http, socks, ProxyEntry{}}));
  EXPECT_EQ(SystemProxy::proxiesForURL("https://example.com/"), (std::vector<ProxyEntry>{https, socks, ProxyEntry{}}));
  EXPECT_EQ(SystemProxy::proxiesForURL("http://a.internal.lan/"), std::vector<ProxyEntry>{ProxyEntry{}});
  EXPECT_EQ(SystemProxy::proxiesForURL("http://localhost:80/"), std::vector<ProxyEntry>{ProxyEntry{}});
}

TEST_F(SystemProxyTest, OverrideIsTheListForEveryUrl) {
  ::setenv("http_proxy", "http://proxy.lan:3128", 1);
  const std::vector<ProxyEntry> list = {entry(ProxyEntry::Type::SOCKS, "s", 1080),
                                        entry(ProxyEntry::Type::HTTP, "h", 8080, "abc")};
  SystemProxy::setOverride(list);
  EXPECT_EQ(SystemProxy::settings(), list);
  EXPECT_EQ(SystemProxy::proxiesForURL("http://x/"), list);
  SystemProxy::setOverride(std::vector<ProxyEntry>{});
  EXPECT_EQ(SystemProxy::settings(), std::nullopt);
  EXPECT_EQ(SystemProxy::proxiesForURL("http://x/"), std::vector<ProxyEntry>{ProxyEntry{}});
}

}  // namespace
}  // namespace platform

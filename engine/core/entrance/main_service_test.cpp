/*
 * Tests the engine's process-wide object at two levels. The StartParams cases work on text: they
 * complete a start string, hide its secrets, and parse it into configuration keys on a MainService
 * that is not initialized. The MainServiceTest cases run real starts in a temporary directory,
 * then look at the shared singletons, the log pipe and the files left on disk. Singletons, hooks
 * and environment variables belong to the process, so what one test sets up must be gone before
 * the next: exit() or the destructor takes the services down, and the fixture forgets the hooks.
 */
#include "engine/core/common/encoding.h"
#include "engine/core/entrance/main_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/core/common/global_configure.h"
#include "engine/core/common/log.h"
#include "engine/core/storage/pool.h"
#include "engine/core/supernode/enviroment.h"
#include "testing/temp_dir.h"

namespace core::entrance {
namespace {

// The whole completed string is compared, so the order in which defaults are appended counts too.
// "http_port=8080" gets no "&port=6990" because its key contains the text "port"; the given port
// therefore stays the one that decides. A string that has all five keys comes back unchanged.
TEST(StartParams, DefaultsAreAppendedWhenTheirKeyTextIsAbsent) {
  struct Case {
    std::string given, completed;
  };
  const std::vector<Case> cases = {
      {"", "&app_id=4000&port=6990&ostype=ios&hwtype=iPhone&log_type=3"},
      {"http_port=8080", "http_port=8080&app_id=4000&ostype=ios&hwtype=iPhone&log_type=3"},
      {"log_type=1&data_dir=/d", "log_type=1&data_dir=/d&app_id=4000&port=6990&ostype=ios&hwtype=iPhone"},
      {"hwtype=iPad3,1&ostype=ios&osversion=9.1&port=6990&app_id=3003&auto_active=0&data_dir=/c&log_type=4",
       "hwtype=iPad3,1&ostype=ios&osversion=9.1&port=6990&app_id=3003&auto_active=0&data_dir=/c&log_type=4"},
      // A plain substring test: the key text inside another key counts.
      {"my_app_id=1&xport=2", "my_app_id=1&xport=2&ostype=ios&hwtype=iPhone&log_type=3"},
  };
  for (const Case& c : cases) EXPECT_EQ(completeStartParams(c.given), c.completed) << c.given;
}

TEST(StartParams, DisplayFormHidesSecrets) {
  // The key stays readable and the whole value becomes "***", whatever its length. The proxy is
  // hidden because its URL can carry a user and a password, here in percent-encoded form.
  EXPECT_EQ(startParamsForDisplay("port=1&proxy=http%3A%2F%2Fu%3Apw%40h%3A8080&token=abc&data_dir=/d"),
            "port=1&proxy=***&token=***&data_dir=/d");
  // The settings object is hidden as a whole and not key by key, since a signing secret may sit
  // under any key inside it.
  EXPECT_EQ(startParamsForDisplay("settings={\"core.keystore.defaultSecret\":\"s\"}&port=2"),
            "settings=***&port=2");
}

// Each row is one start string with the keys to look for afterwards. Rows check just the keys they
// list, so further keys that the parser writes do not fail them.
TEST(StartParams, ParsedIntoConfigurationKeys) {
  struct Case {
    const char* name;
    std::string params;
    // A null value asks that the key be missing altogether, which differs from a key present with
    // an empty or zero value.
    std::vector<std::pair<std::string, json::Value>> expected;  // null: absent
  };
  const json::Value absent;
  // Items are split before they are decoded: "%26" in "/a%26b" becomes an ampersand inside the
  // path instead of ending the item. A missing or unreadable port still writes its key, with 0. In
  // "/a//b/./c/../d/" the ".." removes "c" and the last slash goes, giving "/a/b/d"; "/../x.log"
  // stays at the root and is accepted. A relative path is refused for any "..", even "logs/..",
  // which would not climb out, and its key is then not written.
  const std::vector<Case> cases = {
      {"port", "port=7001", {{"core.entrance.hlsServer.port", 7001}}},
      {"port from http_port", "http_port=8080", {{"core.entrance.hlsServer.port", 8080}}},
      {"port wins over http_port", "http_port=8080&port=7", {{"core.entrance.hlsServer.port", 7}}},
      {"port absent", "data_dir=/d", {{"core.entrance.hlsServer.port", 0}}},
      {"port not a number", "port=abc", {{"core.entrance.hlsServer.port", 0}}},
      {"keys lower-cased and trimmed, values trimmed and decoded",
       " LOG_File = %2Ftmp%2Fozm+1.log &DATA_DIR=/a%26b",
       {{"log.file", "/tmp/ozm 1.log"}, {"core.data.directory", "/a&b"}}},
      {"last duplicate wins", "app_id=1&app_id=3003", {{"core.envoriment.externalAppId", "3003"}}},
      {"booleans stay text", "auto_active=true&lsmonly=1",
       {{"core.entrance.hlsServer.autoActive", "true"}, {"core.envoriment.liveStorageMemoryOnly", "1"}}},
      {"every log key", "log_level=30&log_type=3&log_tag=t&log_backup_mode=1&log_time_capacity=9&log_size_capacity=99",
       {{"log.level", "30"},
        {"log.type", "3"},
        {"log.tag", "t"},
        {"log.backupMode", "1"},
        {"log.timeCapacity", "9"},
        {"log.sizeCapacity", "99"}}},
      {"environment keys",
       "hwtype=iPhone&ostype=ios&proxy=http://p:1&tss=ios&m3v=2&expect=3&vsmonly=0&cdn_keepalive=1&app_version=2.1&"
       "app_channel=store&enable_rtl_stream=1&disable_rtmfp=1&disable_websocket=0&disable_webrtc=1&mmdsize=20",
       {{"core.envoriment.deviceType", "iPhone"},
        {"core.envoriment.osType", "ios"},
        {"core.envoriment.globalProxyUrl", "http://p:1"},
        {"core.envoriment.defaultGslbTss", "ios"},
        {"core.envoriment.defaultGslbM3v", "2"},
        {"core.envoriment.defaultGslbExpect", "3"},
        {"core.envoriment.vodStorageMemoryOnly", "0"},
        {"core.envoriment.cdnKeepAlive", "1"},
        {"core.envoriment.externalAppVersion", "2.1"},
        {"core.envoriment.externalAppChannel", "store"},
        {"core.envoriment.rtlStreamEnabled", "1"},
        {"core.envoriment.protocolRtmfpDisabled", "1"},
        {"core.envoriment.protocolWebsocketDisabled", "0"},
        {"core.envoriment.protocolWebrtcDisabled", "1"},
        {"core.storage.maxMemoryDataSize", "20"}}},
      {"channel and storage keys",
       "channel_max_count=5&channel_default_multi=1&uuid=u1&sdk=s&dcache_enabled=1&dcache_dir=/c&dcache_capacity=100&"
       "dcache_maxcount=9&dcache_maxtime=3",
       {{"logic.channel.channelCapacity", "5"},
        {"logic.channel.defaultMultiMode", "1"},
        {"core.uuid", "u1"},
        {"core.sdk", "s"},
        {"core.data.cacheEnabled", "1"},
        {"core.data.cacheDirectory", "/c"},
        {"core.data.cacheDataCapacity", "100"},
        {"core.data.cacheMaxItemCount", "9"},
        {"core.data.cacheMaxReserveTime", "3"}}},
      {"file paths normalised", "data_dir=/a//b/./c/../d/&dcache_dir=cache/./dir&log_file=/../x.log",
       {{"core.data.directory", "/a/b/d"}, {"core.data.cacheDirectory", "cache/dir"}, {"log.file", "/x.log"}}},
      {"relative paths with .. refused", "data_dir=../etc&dcache_dir=a/../../b&log_file=logs/..",
       {{"core.data.directory", absent}, {"core.data.cacheDirectory", absent}, {"log.file", absent}}},
      {"other keys ignored", "osversion=9.1&empty&=x", {{"osversion", absent}, {"core.envoriment.osVersion", absent}}},
      {"partner switch", "partner_dns=1", {{"core.envoriment.rootDomain", "family-a.invalid"}}},
      {"second partner switch decides", "partner_dns=1&partner_dns2=0", {{"core.envoriment.rootDomain", absent}}},
      {"partner switch must be exactly 1", "partner_dns=true", {{"core.envoriment.rootDomain", absent}}},
      {"root_domain overrides the switches", "partner_dns2=1&root_domain=family-b.invalid",
       {{"core.envoriment.rootDomain", "family-b.invalid"}}},
      {"settings carry deployment keys",
       "settings=" + common::urlEncode(R"({"core.envoriment.serviceHost.api":"127.0.0.1:81","logic.x":5})"),
       {{"core.envoriment.serviceHost.api", "127.0.0.1:81"}, {"logic.x", 5}}},
      {"start keys win over settings",
       "port=9&settings=" + common::urlEncode(R"({"core.entrance.hlsServer.port":1})"),
       {{"core.entrance.hlsServer.port", 9}}},
      {"settings that are not an object are ignored", "settings=%5B1%5D", {{"settings", absent}}},
  };
  for (const Case& c : cases) {
    // A new object for each row, because parsed keys stay in the service: "port wins over
    // http_port" would otherwise leave its values to the rows that expect a key to be absent.
    MainService service;
    service.parseParams(c.params);
    const json::Value& params = service.parameters();
    for (const auto& [key, value] : c.expected) {
      if (value.isNull()) {
        EXPECT_FALSE(params.isMember(key)) << c.name << ": " << key;
      } else {
        // Both sides are compared in their text form, so one check serves rows that hold numbers
        // and rows that hold strings.
        EXPECT_EQ(params.get(key).toFastString(), value.toFastString()) << c.name << ": " << key;
      }
    }
  }
}

// The parser keeps a switch as the text it was given, and the meaning is settled where it is read
// with asBool(). Text that does not begin with a number reads as false, so "auto_active=true"
// leaves the switch off, while "2" reads as true just like "1".
TEST(StartParams, BooleansReadOnlyNonZeroNumbersAsTrue) {
  MainService service;
  service.parseParams("auto_active=true&lsmonly=1&vsmonly=0&channel_default_multi=2");
  const json::Value& params = service.parameters();
  EXPECT_FALSE(params.get("core.entrance.hlsServer.autoActive").asBool());
  EXPECT_TRUE(params.get("core.envoriment.liveStorageMemoryOnly").asBool());
  EXPECT_FALSE(params.get("core.envoriment.vodStorageMemoryOnly").asBool());
  EXPECT_TRUE(params.get("logic.channel.defaultMultiMode").asBool());
}

// What replaces an unusable number depends on the item. channel_max_count goes to the nearer bound
// when out of range (50 gives 10, -2 gives 1) and to 3 when it is no whole number; 4.5 is not cut
// to 4. port falls back to 0 in both cases, and log_level=-1 gives 254, not the lower bound.
// mmdsize writes no key at all, so the default of its reader stands.
TEST(StartParams, NumbersTheEngineCannotTakeAsGivenAreTakenOtherwiseWithOneWarningEach) {
  struct Case {
    std::string item;
    const char* key;
    json::Value taken;    // null: absent
    std::string warning;  // "": none
  };
  const json::Value absent;
  // The control byte in "log_type=3%01" appears as "?" in the warning, which keeps the line
  // printable. The twenty nines of dcache_capacity do not fit in 64 bits, so the parser has to
  // notice the overflow and take the upper bound instead of a wrapped value. "1yes" is taken as on
  // because its leading 1 is read, yet it still earns a warning.
  const std::vector<Case> cases = {
      {"channel_max_count=10", "logic.channel.channelCapacity", "10", ""},
      {"channel_max_count=50", "logic.channel.channelCapacity", "10",
       "Start item(channel_max_count=50) is out of range (1 to 10), taken as 10"},
      {"channel_max_count=-2", "logic.channel.channelCapacity", "1",
       "Start item(channel_max_count=-2) is out of range (1 to 10), taken as 1"},
      {"channel_max_count=abc", "logic.channel.channelCapacity", "3",
       "Start item(channel_max_count=abc) is not a whole number, taken as 3"},
      {"channel_max_count=4.5", "logic.channel.channelCapacity", "3",
       "Start item(channel_max_count=4.5) is not a whole number, taken as 3"},
      {"port=70000", "core.entrance.hlsServer.port", 0, "Start item(port=70000) is out of range (0 to 65535), taken as 0"},
      {"port=7001x", "core.entrance.hlsServer.port", 0, "Start item(port=7001x) is not a whole number, taken as 0"},
      {"log_level=-1", "log.level", "254", "Start item(log_level=-1) is out of range (0 to 255), taken as 254"},
      {"log_type=3%01", "log.type", "3", "Start item(log_type=3?) is not a whole number, taken as 3"},
      {"mmdsize=lots", "core.storage.maxMemoryDataSize", absent,
       "Start item(mmdsize=lots) is not a whole number, ignored: the default stands"},
      {"dcache_maxtime=99999", "core.data.cacheMaxReserveTime", "24855",
       "Start item(dcache_maxtime=99999) is out of range (0 to 24855), taken as 24855"},
      {"dcache_capacity=99999999999999999999", "core.data.cacheDataCapacity", "8796093022207",
       "Start item(dcache_capacity=99999999999999999999) is out of range (0 to 8796093022207), taken as "
       "8796093022207"},
      // Switches keep their text (its reading is the switch's) and say how it
      // reads.
      {"auto_active=true", "core.entrance.hlsServer.autoActive", "true",
       "Start item(auto_active=true) is not a whole number, taken as off"},
      {"lsmonly=1yes", "core.envoriment.liveStorageMemoryOnly", "1yes",
       "Start item(lsmonly=1yes) is not a whole number, taken as on"},
      {"dcache_enabled=2", "core.data.cacheEnabled", "2", ""},
  };
  for (const Case& c : cases) {
    MainService service;
    service.parseParams(c.item);
    const json::Value& params = service.parameters();
    if (c.taken.isNull()) {
      EXPECT_FALSE(params.isMember(c.key)) << c.item;
    } else {
      EXPECT_EQ(params.get(c.key).toFastString(), c.taken.toFastString()) << c.item;
    }
    // The complete list is compared, so a second warning for the same item, or one for a value
    // taken as given, fails the row.
    EXPECT_EQ(service.startWarnings(), c.warning.empty() ? std::vector<std::string>{}
                                                         : std::vector<std::string>{c.warning})
        << c.item;
  }
}

// Gives a test its own data directory and a short start string for it. A test that registers hooks
// or plugins should use this fixture, since they are static and would otherwise run in later
// starts.
class MainServiceTest : public ::testing::Test {
 protected:
  // Hooks capture locals of the test body by reference. Left registered, they would be called by
  // the next start after those locals are gone.
  ~MainServiceTest() override { MainService::clearHooks(); }
  // Port 0 lets the system pick a free port, so tests do not collide with a running engine. The
  // extra items come last, and since the last duplicate wins they can also override the base ones.
  // With log_type=0 the lines still reach the log pipe, which is where the tests read them.
  std::string params(const std::string& extra = "") {
    return "port=0&log_type=0&data_dir=" + dir.path() + (extra.empty() ? "" : "&" + extra);
  }
  // A service declared in a test body is destroyed before the fixture's members, so the directory
  // outlives the engine that holds it.
  testing_support::TempDir dir;
};

// Follows one full life: hooks and plugin in their order, the singletons while running, a refused
// second start, and exit. The order vector records what ran when.
TEST_F(MainServiceTest, InitializeBringsUpTheServicesAndExitTakesThemDown) {
  std::vector<std::string> order;
  MainService::addSharedServiceHooks({[&](const json::Value& p) {
                                        order.push_back("create " + p.get("core.data.directory").asString());
                                        // The environment is not loaded yet.
                                        order.push_back(core::supernode::Enviroment::instance()->externalAppId);
                                      },
                                      [&] { order.push_back("destroy"); }});
  // The plugin has to see the server before it listens, because it sets parts that the server uses
  // from its first request on.
  MainService::addServerPlugin([&](HlsServer& server) {
    order.push_back("plugin");
    EXPECT_FALSE(server.isListening());
  });
  {
    MainService service;
    // Set before initialize, this key must survive the parsing of the start string; it is looked
    // up in the global configuration below.
    service.setConfig("core.envoriment.externalAppPackageName", json::Value("pkg"));
    ASSERT_TRUE(service.initialize(params("app_id=3003&log_level=255&auto_active=true")));
    EXPECT_TRUE(MainService::servicesReady());
    EXPECT_GT(MainService::engineStartTime(), 0);
    EXPECT_TRUE(service.threadRunning());
    // The start string asked for port 0, so a positive value shows that the port really bound is
    // reported and not the one requested.
    EXPECT_GT(service.port(), 0);
    EXPECT_EQ(service.server()->address(), "127.0.0.1");  // loopback unless a setting says otherwise
    EXPECT_FALSE(service.server()->autoActive);           // "auto_active=true" reads false
    // The "1" is the application id the environment holds before the configuration is loaded; the
    // given 3003 appears only later. A create hook must therefore take its settings from the
    // parameters it is passed and not from the environment.
    EXPECT_EQ(order, (std::vector<std::string>{"create " + dir.path(), "1", "plugin"}));

    auto* configure = common::GlobalConfigure::instance();
    ASSERT_NE(configure, nullptr);
    EXPECT_EQ(configure->configuration.get("core.envoriment.externalAppPackageName").asString(), "pkg");
    EXPECT_EQ(configure->configuration.get("core.data.directory").asString(), dir.path());
    auto* environment = core::supernode::Enviroment::instance();
    ASSERT_NE(environment, nullptr);
    EXPECT_EQ(environment->externalAppId, "3003");
    // The environment carries the bound port as well, so other parts that build local addresses do
    // not see the requested 0.
    EXPECT_EQ(environment->hlsServerPort.load(), service.port());
    EXPECT_EQ(common::Log::instance()->getLevels(), 255u);
    EXPECT_EQ(common::Log::instance()->tag(), "ozmlog");

    // Every enabled line enters the pipe the server reads.
    json::Value lines;
    int64_t latest = 0;
    service.server()->logPipe()->queryJson(0, 0, 255, "", "]Initialize successfully", 10, latest, lines);
    // Stops the test unless there is exactly one line, as the next check indexes the first.
    ASSERT_EQ(lines.size(), 1u) << lines.toStyledString();
    EXPECT_NE(lines[0]["content"].asString().find("external app id(3003), version(0.9.76)"), std::string::npos);

    // A second initialize on a running service returns false and leaves it running: the exit below
    // still takes down the first start.
    EXPECT_FALSE(service.initialize(params()));  // already initialized
    const int64_t startTime = MainService::engineStartTime();
    EXPECT_EQ(service.exit(), 1);
    EXPECT_EQ(order.back(), "destroy");
    // The start time belongs to the process and not to one run, so exit must not reset it.
    EXPECT_EQ(MainService::engineStartTime(), startTime);
  }
  // These are looked at after the service itself is destroyed, so nothing may depend on its
  // destructor having been skipped or run after exit.
  EXPECT_FALSE(MainService::servicesReady());
  EXPECT_EQ(common::Log::instance(), nullptr);
  EXPECT_EQ(common::GlobalConfigure::instance(), nullptr);
  EXPECT_EQ(core::supernode::Enviroment::instance(), nullptr);
  EXPECT_EQ(core::storage::Pool::instance(), nullptr);
}

// Two levels of the path are missing, so the start has to make the parent as well. The refused
// log_file in the same string does not stop the start: the item is dropped and reported in the
// log.
TEST_F(MainServiceTest, MissingDataDirectoryIsMadePrivate) {
  const std::string data = dir.file("new/deeper");
  MainService service;
  ASSERT_TRUE(service.initialize("port=0&log_type=0&data_dir=" + data + "&log_file=../escape.log"));
  struct stat status {};
  ASSERT_EQ(::stat(data.c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  // The mask keeps the permission bits alone. 0700 means that neither group nor others have
  // access.
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  json::Value lines;
  int64_t latest = 0;
  service.server()->logPipe()->queryJson(0, 0, 255, "", "refused", 10, latest, lines);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0]["content"].asString().find("Start item(log_file) refused"), std::string::npos);
  service.exit();
}

// The warning arises while the start string is parsed, when there is no log yet, so it is kept and
// written later. Exactly one line is expected: none would mean it was lost on the way, two that it
// was written twice.
TEST_F(MainServiceTest, ANumberTakenOtherwiseIsLoggedOnceAtTheStart) {
  MainService service;
  ASSERT_TRUE(service.initialize(params("channel_max_count=50")));
  json::Value lines;
  int64_t latest = 0;
  service.server()->logPipe()->queryJson(0, 0, 255, "", "Start item(", 10, latest, lines);
  ASSERT_EQ(lines.size(), 1u) << lines.toStyledString();
  EXPECT_NE(lines[0]["content"].asString().find(
                "Start item(channel_max_count=50) is out of range (1 to 10), taken as 10"),
            std::string::npos);
  service.exit();
}

TEST_F(MainServiceTest, DataDirectoryThatIsAFileIsRefusedAsSuch) {
  const std::string file = dir.file("plain");
  testing_support::writeFile(file, "a file, not a directory");
  MainService service;
  EXPECT_FALSE(service.initialize("port=0&log_type=0&data_dir=" + file));
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test. The text after "(20:" is left open.
  EXPECT_EQ(MainService::startFailure().rfind("data directory " + file +
                                                   " cannot be used: it exists and is not a directory (20:",
                                               0),
            0u)
      << MainService::startFailure();
}

// The server comes after the shared services, so this failure leaves a half-started engine:
// services and server object exist, the thread does not. The caller still has to run exit(), which
// must work without a thread to join.
TEST_F(MainServiceTest, ServerThatCannotListenLeavesPortZeroAndNoThread) {
  MainService service;
  // URL encoding carries the JSON through the splitting and decoding of the start string
  // unchanged.
  const std::string settings = common::urlEncode(R"({"core.entrance.hlsServer.address":"no-such-address"})");
  EXPECT_FALSE(service.initialize(params("settings=" + settings)));
  // A failed start reports 0 and not the -1 the member begins with, so callers can take any value
  // above 0 as a usable port.
  EXPECT_EQ(service.port(), 0);
  EXPECT_FALSE(service.threadRunning());
  ASSERT_NE(service.server(), nullptr);
  EXPECT_TRUE(MainService::servicesReady());
  EXPECT_EQ(service.exit(), 1);
  EXPECT_FALSE(MainService::servicesReady());
}

TEST_F(MainServiceTest, ChannelManagerThatCannotStartLeavesPortZero) {
  // Stands in for a channel manager whose start fails; the remaining methods do nothing and are
  // there to complete the interface.
  struct FailingManager : ChannelManagerInterface {
    bool start() override { return false; }
    bool stop() override { return true; }
    void checkIdle() override {}
    void setCapacity(int32_t) override {}
    void setDefaultMultiMode(bool) override {}
    void setPlayedHistoryKey(const std::string&) override {}
  };
  // A plugin is the way in for the failing manager, since the server is created inside initialize
  // and is not reachable before it. There is no exit() here: the destructor takes the services
  // down.
  MainService::addServerPlugin([](HlsServer& server) { server.setChannelManager(std::make_shared<FailingManager>()); });
  MainService service;
  EXPECT_FALSE(service.initialize(params()));
  EXPECT_EQ(service.port(), 0);
  EXPECT_FALSE(service.threadRunning());
  EXPECT_FALSE(service.server()->isListening());
}

// A log file in the data directory is one of the engine's files: what is
// left at its name and is not a regular file is not written, nor waited for;
// the engine starts and says why. A second name of a file elsewhere gets a
// file of its own first. Whether it lies there is
// what its folder is, however either path is spelled ("dlink" is a link to
// the data directory "d"); a log elsewhere is whatever its owner chose.
TEST_F(MainServiceTest, ALogFileInTheDataDirectoryIsOnlyAFileOfItsOwn) {
  const std::string outside = dir.file("outside");
  testing_support::writeFile(outside, "outside bytes");
  // Opening a FIFO for writing blocks until something reads it, so an engine that opened this name
  // plainly would hang in its start.
  const auto fifo = [](const std::string& at) { return ::mkfifo(at.c_str(), 0600); };
  // A hard link is a regular file, so a check of the file type alone lets it through; writing to
  // it in place would change the outside file, which shares its bytes.
  const auto secondLink = [&](const std::string& at) { return ::link(outside.c_str(), at.c_str()); };
  const auto symlink = [&](const std::string& at) { return ::symlink(outside.c_str(), at.c_str()); };
  struct Row {
    const char* name;
    const char* dataDir;  // below the row's folder
    const char* logFile;
    std::function<int(const std::string&)> plant;
    const char* cause;  // null: no refusal
    bool throughPlanted;  // what was planted reached
  };
  // The three link rows spell the data directory and the log folder differently, directly or
  // through "dlink", though both lead to the same place; comparing path text would miss them. In
  // the last row "e" is not below the data directory, so the link is followed and the outside file
  // does change.
  const Row rows[] = {
      {"fifo", "d", "d/ozm.log", fifo, "not a regular file", false},
      {"linked", "d", "d/ozm.log", secondLink, nullptr, false},
      {"data directory through a link", "dlink", "d/ozm.log", symlink, "a link", false},
      {"log through a link", "d", "dlink/ozm.log", symlink, "a link", false},
      {"log below, data directory through a link", "dlink", "d/logs/ozm.log", symlink, "a link", false},
      {"log elsewhere", "d", "e/ozm.log", symlink, nullptr, true},
  };
  ::alarm(60);  // an open that waits for a FIFO's reader ends the program
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Restores the known content for every row, so a row's result does not depend on what an
    // earlier one wrote.
    testing_support::writeFile(outside, "outside bytes");
    const std::string base = dir.file(row.name);
    // The empty entry makes the row's own folder first; the order matters because mkdir makes one
    // level at a time.
    for (const char* folder : {"", "/d", "/d/logs", "/e"}) ASSERT_EQ(::mkdir((base + folder).c_str(), 0700), 0);
    ASSERT_EQ(::symlink((base + "/d").c_str(), (base + "/dlink").c_str()), 0);
    const std::string data = base + "/" + row.dataDir;
    const std::string logFile = base + "/" + row.logFile;
    // Planted before the engine starts, so the log's name is already taken when the engine first
    // opens it.
    ASSERT_EQ(row.plant(logFile), 0);
    MainService service;
    // The start succeeds in every row, also where the log file is refused: a log that cannot be
    // opened is reported, not fatal.
    ASSERT_TRUE(service.initialize("port=0&log_type=4&data_dir=" + data + "&log_file=" + logFile));
    json::Value lines;
    int64_t latest = 0;
    service.server()->logPipe()->queryJson(0, 0, 255, "", "Open log file", 10, latest, lines);
    if (row.cause == nullptr) {
      EXPECT_EQ(lines.size(), 0u) << lines.toStyledString();
    } else {
      EXPECT_EQ(lines.size(), 1u) << lines.toStyledString();
      const std::string line = lines.size() > 0 ? lines[0]["content"].asString() : std::string();
      EXPECT_NE(line.find("Open log file(" + logFile + ") failed ("), std::string::npos) << line;
      EXPECT_NE(line.find(std::string(":") + row.cause + ")"), std::string::npos) << line;
    }
    // Exit writes log lines of its own, so the outside file is compared only after it, when the
    // last write has been made.
    service.exit();
    if (row.throughPlanted) {
      EXPECT_NE(testing_support::readFile(outside), "outside bytes");
    } else {
      EXPECT_EQ(testing_support::readFile(outside), "outside bytes");
    }
  }
  ::alarm(0);
}

// The variables give tag, level, file and type, and the start string gives level and type again.
// The level must be 254 and not 30, while the tag and the file, absent from the string, come from
// the variables.
TEST_F(MainServiceTest, LogSettingsComeFromTheEnvironmentUnlessTheParametersSetThem) {
  ::setenv("OZM_LOG_TAG_NAME", "from-env", 1);
  ::setenv("OZM_LOG_LEVEL", "30", 1);
  ::setenv("OZM_LOG_FILE", dir.file("env.log").c_str(), 1);
  ::setenv("OZM_LOG_TYPE", "4", 1);
  {
    MainService service;
    // log_type in the parameters replaces OZM_LOG_TYPE; the file is not
    // written without the file bit.
    ASSERT_TRUE(service.initialize("port=0&log_level=254&data_dir=" + dir.path() + "&log_type=4"));
    EXPECT_EQ(common::Log::instance()->tag(), "from-env");
    EXPECT_EQ(common::Log::instance()->getLevels(), 254u);
    service.exit();
  }
  ::unsetenv("OZM_LOG_TAG_NAME");
  ::unsetenv("OZM_LOG_LEVEL");
  ::unsetenv("OZM_LOG_FILE");
  ::unsetenv("OZM_LOG_TYPE");
  // Read after exit so that the file holds the whole run. The "Initializing" line shows the file
  // was open from the first steps of the start, the "Exiting...." line that it stays open into the
  // stop.
  const std::string written = testing_support::readFile(dir.file("env.log"));
  EXPECT_NE(written.find("Initializing, version(0.9.76)"), std::string::npos);
  EXPECT_NE(written.find("Exiting...."), std::string::npos);
}

}  // namespace
}  // namespace core::entrance

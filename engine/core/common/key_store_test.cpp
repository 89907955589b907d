/*
 * Loads key stores from the configuration singleton and from plain JSON values, then checks
 * lookups, the fallback to the default and what gets logged. The fixture routes log output into a
 * vector, which lets the tests assert both that a message was written and that no secret is in it.
 */
#include "engine/core/common/key_store.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/core/common/global_configure.h"
#include "engine/core/common/log.h"

namespace core::common {
namespace {

// Test secrets only; real ones are deployment settings.
constexpr const char* kSecretA = "0123456789abcdef0123456789abcdef";
constexpr const char* kSecretDefault = "fedcba9876543210fedcba9876543210";

class KeyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // False means that a log already existed; TearDown then leaves it in place and only restores
    // its settings.
    ownsLog_ = Log::createInstance();
    previousTypes_ = Log::instance()->setTypes(0);
    // The log keeps a raw pointer to lines_, which is why TearDown removes the callback before the
    // fixture is destroyed.
    Log::instance()->setOutputCallback(&KeyStoreTest::collect, &lines_);
  }
  void TearDown() override {
    Log::instance()->setOutputCallback(nullptr, nullptr);
    Log::instance()->setTypes(previousTypes_);
    if (ownsLog_) Log::destroyInstance();
    // Runs for every test, including those that never created a configuration store.
    GlobalConfigure::destroyInstance();
  }
  static void collect(void* userData, uint32_t level, const char* format, va_list args) {
    char text[1024];
    vsnprintf(text, sizeof text, format, args);
    // Puts the level name in front, so tests can match on "ERR" followed by the message.
    static_cast<std::vector<std::string>*>(userData)->push_back(std::string(logLevelName(level)) + " " + text);
  }
  std::string allLines() const {
    std::string all;
    for (const std::string& line : lines_) all += line + "\n";
    return all;
  }
  std::vector<std::string> lines_;
  bool ownsLog_ = false;
  uint32_t previousTypes_ = 0;
};

TEST_F(KeyStoreTest, LoadsSecretsFromTheConfigurationStore) {
  ASSERT_TRUE(GlobalConfigure::createInstance());
  json::Value& configuration = GlobalConfigure::instance()->configuration;
  configuration["core.keystore.secret.a"] = kSecretA;
  configuration["core.keystore.secret.b"] = "short";
  configuration["core.keystore.defaultSecret"] = kSecretDefault;
  // This name is exactly the prefix, so the id is empty and the setting is skipped; find("") below
  // stays empty.
  configuration["core.keystore.secret."] = "no id";
  configuration["log.level"] = "254";

  KeyStore store;
  EXPECT_EQ(store.find("a"), "");
  ASSERT_TRUE(store.load());
  EXPECT_EQ(store.find("a"), kSecretA);
  EXPECT_EQ(store.find("a"), kSecretA);  // the same secret every time
  EXPECT_EQ(store.find("b"), "short");
  EXPECT_EQ(store.find("c"), "");
  EXPECT_EQ(store.find(""), "");
  EXPECT_EQ(store.defaultSecret(), kSecretDefault);
  EXPECT_EQ(store.secretFor("a"), kSecretA);
  // "c" has no secret of its own and gets the default, whereas find("c") above returned the empty
  // text.
  EXPECT_EQ(store.secretFor("c"), kSecretDefault);

  EXPECT_TRUE(store.unload());
  EXPECT_EQ(store.find("a"), kSecretA);  // kept until destroyed

  const std::string log = allLines();
  // The whole log is passed on failure, to show which line contained the secret.
  EXPECT_EQ(log.find(kSecretA), std::string::npos) << log;
  EXPECT_EQ(log.find(kSecretDefault), std::string::npos) << log;
}

TEST_F(KeyStoreTest, EmptyByDefaultAndAMissingSecretIsAnError) {
  KeyStore store;
  ASSERT_TRUE(store.load());  // no configuration store at all
  EXPECT_EQ(store.find("a"), "");
  EXPECT_EQ(store.defaultSecret(), "");
  // load has already logged a warning about the missing default. Dropping it lets the count of 1
  // below apply to secretFor alone.
  lines_.clear();
  EXPECT_EQ(store.secretFor("7"), "");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("ERR core::common::KeyStore("), std::string::npos) << lines_[0];
  EXPECT_NE(lines_[0].find("No signing secret for platform(7)"), std::string::npos) << lines_[0];
}

TEST_F(KeyStoreTest, SettingThatIsNotATextIsSkippedAndTheOthersLoad) {
  json::Value configuration;
  configuration["core.keystore.defaultSecret"] = kSecretDefault;
  // A JSON number is not converted to text: the entry is skipped, while the default and "b" around
  // it still load.
  configuration["core.keystore.secret.a"] = 12345;
  configuration["core.keystore.secret.b"] = "bee";
  KeyStore store;
  EXPECT_TRUE(store.load(configuration));
  EXPECT_EQ(store.defaultSecret(), kSecretDefault);
  EXPECT_EQ(store.find("a"), "");
  EXPECT_EQ(store.find("b"), "bee");
  EXPECT_NE(allLines().find("Setting(core.keystore.secret.a) must be a text"), std::string::npos) << allLines();
}

}  // namespace
}  // namespace core::common

#include "platform/foundation/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/foundation/environment.h"
#include "platform/foundation/user_defaults.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace platform {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  testing_support::TempDir dir_;
  ScopedHomeDirectory home_{dir_.path()};

  static size_t entriesIn(const std::string& dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
  }
};

TEST_F(FilesTest, FoldersLiveUnderTheHomeDirectory) {
  EXPECT_EQ(homeDirectory(), dir_.path());
  EXPECT_EQ(documentsDirectory(), dir_.path() + "/Documents");
  EXPECT_EQ(cachesDirectory(), dir_.path() + "/Library/Caches");
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() + "/Documents"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() + "/Library/Caches"));
}

TEST_F(FilesTest, GroupContainersAreOwnerOnlyFoldersUnderTheHome) {
  const auto container = containerDirectoryForApplicationGroup("group.com.example.app");
  ASSERT_TRUE(container);
  EXPECT_EQ(*container, dir_.path() + "/AppGroups/group.com.example.app");
  struct stat st {};
  ASSERT_EQ(::stat(container->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Asking again finds the same folder; names that could leave it are refused.
  EXPECT_EQ(containerDirectoryForApplicationGroup("group.com.example.app"), container);
  for (const char* bad : {"", ".", "..", "group/../../x", "group x"}) {
    EXPECT_FALSE(containerDirectoryForApplicationGroup(bad)) << bad;
  }
}

TEST_F(FilesTest, AtomicWriteReplacesWholeFilesAndLeavesNothingBehind) {
  const std::string path = documentsDirectory() + "/data.bin";
  ASSERT_TRUE(writeFileAtomically(path, "first version"));
  ASSERT_TRUE(writeFileAtomically(path, std::string("sec\0nd", 6)));
  EXPECT_EQ(*readFile(path), std::string("sec\0nd", 6));
  EXPECT_EQ(entriesIn(documentsDirectory()), 1u);  // no temporary file left
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A write that cannot happen keeps the old file.
  std::filesystem::create_directory(documentsDirectory() + "/taken");
  EXPECT_FALSE(writeFileAtomically(documentsDirectory() + "/taken", "x"));
  EXPECT_FALSE(writeFileAtomically(dir_.path() + "/missing/dir/file", "x"));
  EXPECT_EQ(*readFile(path), std::string("sec\0nd", 6));

  EXPECT_FALSE(readFile(dir_.path() + "/nothing"));
  EXPECT_FALSE(readFile(documentsDirectory()));
  EXPECT_FALSE(readFile(path, 3));  // larger than allowed
}

TEST_F(FilesTest, UserDefaultsSuitesKeepTheirOwnValues) {
  auto group = UserDefaults::suite("group.com.example.app");
  auto standard = UserDefaults::standardUserDefaults();
  EXPECT_FALSE(group->boolForKey("launchedApp"));
  group->setBool(true, "launchedApp");
  standard->setObject(Value("2015-06-01 20:30:00.000"), "LaunchTime");
  standard->setInteger(-42, "count");

  EXPECT_TRUE(group->boolForKey("launchedApp"));
  EXPECT_FALSE(standard->boolForKey("launchedApp"));
  EXPECT_EQ(standard->stringForKey("LaunchTime"), "2015-06-01 20:30:00.000");
  EXPECT_EQ(standard->integerForKey("count"), -42);
  EXPECT_FALSE(standard->stringForKey("count"));
  EXPECT_EQ(UserDefaults::suite("group.com.example.app"), group);  // one instance per suite

  standard->removeObjectForKey("count");
  EXPECT_TRUE(standard->objectForKey("count").isAbsent());
  EXPECT_TRUE(standard->synchronize());
}

TEST_F(FilesTest, SuiteNamesNeverLeaveThePreferencesFolder) {
  auto odd = UserDefaults::suite("../../escape/..");
  odd->setBool(true, "flag");
  EXPECT_EQ(std::filesystem::path(odd->path()).parent_path().string(), preferencesDirectory());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/../escape"));
}

TEST_F(FilesTest, DamagedDefaultsFileReadsAsEmpty) {
  createDirectories(preferencesDirectory());
  testing_support::writeFile(preferencesDirectory() + "/group.damaged.json", "{\"flag\": tr");
  auto suite = UserDefaults::suite("group.damaged");
  EXPECT_FALSE(suite->boolForKey("flag"));
  suite->setBool(true, "flag");
  EXPECT_TRUE(Value::parseJson(*readFile(suite->path())));
}

// Runs this test binary again, with the same home directory, to check that a
// flag set here is seen by a new process.
TEST_F(FilesTest, SuiteFlagSurvivesANewProcess) {
  UserDefaults::suite("group.com.example.app")->setBool(true, "launchedApp");
  auto result = testing_support::runProgram(
      {"env", "PLATFORM_HOME=" + dir_.path(), "PLATFORM_EXPECT_SUITE_FLAG=launchedApp",
       testing_support::selfExecutable(), "--gtest_filter=UserDefaultsChildProcess.ExpectedFlagIsSet"},
      60.0);
  EXPECT_EQ(result.exitCode, 0) << result.output << result.errors;
  EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
  EXPECT_EQ(result.output.find("SKIPPED"), std::string::npos) << result.output;
}

// The child half of the test above; skipped when run on its own.
TEST(UserDefaultsChildProcess, ExpectedFlagIsSet) {
  const char* key = std::getenv("PLATFORM_EXPECT_SUITE_FLAG");
  if (!key) GTEST_SKIP() << "runs only as the child of SuiteFlagSurvivesANewProcess";
  EXPECT_TRUE(UserDefaults::suite("group.com.example.app")->boolForKey(key));
  EXPECT_FALSE(UserDefaults::suite("group.other")->boolForKey(key));
}

TEST_F(FilesTest, VendorIdentifierIsMadeOnceAndKept) {
  const std::string id = Device::identifierForVendor();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(Device::identifierForVendor(), id);
  EXPECT_EQ(UserDefaults::standardUserDefaults()->stringForKey("platform.identifierForVendor"), id);
}

TEST_F(FilesTest, BundleInformationComesFromAJsonFile) {
  Bundle& bundle = Bundle::mainBundle();
  const Value saved = bundle.infoDictionary();
  const std::string path = dir_.file("Info.json");
  testing_support::writeFile(path, R"({"CFBundleIdentifier": "com.example.app", "CFBundleVersion": "12"})");
  ASSERT_TRUE(bundle.loadInfoFile(path));
  EXPECT_EQ(bundle.bundleIdentifier(), "com.example.app");
  EXPECT_EQ(bundle.objectForInfoDictionaryKey("CFBundleVersion"), Value("12"));
  EXPECT_TRUE(bundle.objectForInfoDictionaryKey("missing").isAbsent());

  testing_support::writeFile(path, "[1, 2]");
  EXPECT_FALSE(bundle.loadInfoFile(path));
  EXPECT_EQ(bundle.bundleIdentifier(), "");
  bundle.setInfoDictionary(saved);
}

TEST(DeviceTest, FactsComeFromTheMachineUnlessSet) {
  DeviceInfo machine = Device::currentDevice();
  EXPECT_FALSE(machine.systemName.empty());
  EXPECT_EQ(machine.systemVersion, "9.0");
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(machine.name, host);
  Device::setCurrentDevice({"iPhone", "iOS", "9.3", "iPhone", "小王的 iPhone"});
  EXPECT_EQ(Device::currentDevice().systemVersion, "9.3");
  EXPECT_EQ(Device::currentDevice().name, "小王的 iPhone");
  Device::resetCurrentDevice();
  EXPECT_EQ(Device::currentDevice().systemName, machine.systemName);
}

}  // namespace
}  // namespace platform

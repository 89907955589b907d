// An offline download that survives a crash: an engine_main process fetches
// a file from nginx, which sends it slowly (limit_rate), is killed halfway
// with SIGKILL once its state file holds the validator of nginx's file, and a
// new process on the same data directory takes the task up from its state
// file, compares the bytes its validator file does not prove with nginx's,
// and continues from the temporary file's length.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/core/common/encoding.h"
#include "engine/core/common/hash.h"
#include "engine/core/entrance/api/engine_process_test_util.h"
#include "engine/logic/download/state_journal.h"
#include "testing/engine_settings.h"
#include "testing/nginx.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace {

using testing_support::EngineProcess;

constexpr int64_t kFileBytes = 3 * 1024 * 1024 / 2;
// Bytes the first engine has when it is killed: more than nginx sends at
// once (a second's worth), less than a range.
constexpr int64_t kKilledAt = 300'000;

std::string randomBytes(size_t size) {
  std::string out(size, '\0');
  uint32_t state = 12345;
  for (char& c : out) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 16);
  }
  return out;
}

int64_t fileLength(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

class DownloadEngineE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    curl = testing_support::findProgram("curl");
    const std::string nginxProgram = testing_support::nginxProgram();
    if (nginxProgram.empty() || curl.empty()) GTEST_SKIP() << "nginx or curl is not installed";
    source = randomBytes(kFileBytes);
    testing_support::writeFile(www.file("big.bin"), source);
    // A range of 1 MiB takes about three seconds.
    nginx = std::make_unique<testing_support::NginxFileServer>(
        nginxProgram, www.path(), nginxDir.path(), "location /slow/ { alias " + www.path() + "/; limit_rate 256k; }");
    ASSERT_NE(nginx->port(), 0) << testing_support::readFile(nginxDir.file("error.log"));
  }

  std::string get(const EngineProcess& engine, const std::string& target) {
    const auto result = testing_support::runProgram({curl, "-s", "--max-time", "30", engine.base() + target}, 40);
    EXPECT_EQ(result.exitCode, 0) << target << " " << result.errors;
    return result.output;
  }
  // The listed task, or null.
  nlohmann::json task(const EngineProcess& engine) {
    const auto reply = nlohmann::json::parse(get(engine, "/state/downloads"), nullptr, false);
    if (reply.is_discarded() || reply["state"]["resources"].empty()) return nullptr;
    return reply["state"]["resources"][0];
  }

  std::string curl;
  std::string source;
  testing_support::TempDir www;
  testing_support::TempDir nginxDir;
  testing_support::TempDir engines;
  std::unique_ptr<testing_support::NginxFileServer> nginx;
};

TEST_F(DownloadEngineE2E, KilledHalfwayResumesFromTheTemporaryFile) {
  const std::string data = engines.file("data");
  const std::string settings = testing_support::EngineSettings().json();
  std::string temp;
  {
    EngineProcess first(engines.file("first.log"), data, settings);
    ASSERT_NE(first.port(), 0) << first.log();
    const std::string url = nginx->url("/slow/big.bin");
    const auto added = nlohmann::json::parse(
        get(first, "/download/add?enc=base64&url=" + core::common::urlEncode(core::common::base64Encode(url)) +
                       "&filepath=big.bin"),
        nullptr, false);
    ASSERT_EQ(added["state"]["code"], 1) << added.dump();
    temp = task(first)["filepath_tmp"].get<std::string>();
    // Part of the first range is in, and the state file (saved a moment
    // after the first answer) has the task with the file's validator.
    const std::string stateFile = data + "/ozm-download-states.json";
    const auto saved = [&] {
      const std::string text = logic::download::journaledListText(
          testing_support::readFile(stateFile), testing_support::readFile(data + "/" + logic::download::kJournalFileName));
      return text.find("big.bin") != std::string::npos && text.find("\"validator\":\"\\\"") != std::string::npos;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while ((fileLength(temp) < kKilledAt || !saved()) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(fileLength(temp), kKilledAt) << first.log();
    ASSERT_TRUE(saved()) << first.log();
    first.kill();
  }
  const int64_t kept = fileLength(temp);
  ASSERT_LT(kept, kFileBytes);
  // The length the file beside proves (its held mark's): 0 unless the first
  // engine was held up long enough for it to be written again.
  const std::string beside = testing_support::readFile(temp + ".validator");
  long long proven = -1;
  const size_t heldLine = beside.find("\nheld ");
  ASSERT_NE(heldLine, std::string::npos) << beside;
  ASSERT_EQ(std::sscanf(beside.c_str() + heldLine, "\nheld %*u:%lld:", &proven), 1) << beside;
  ASSERT_LT(proven, kept) << beside;

  EngineProcess second(engines.file("second.log"), data, settings);
  ASSERT_NE(second.port(), 0) << second.log();
  nlohmann::json listed;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    listed = task(second);
    if (!listed.is_null() && listed["stateName"] != "started" && listed["stateName"] != "pending") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(listed.is_null()) << second.log();
  EXPECT_EQ(listed["stateName"], "finished") << listed.dump() << second.log();
  EXPECT_EQ(core::common::md5Hex(testing_support::readFile(data + "/downloads/big.bin")), core::common::md5Hex(source));

  // The second engine compared the bytes kept past those the file beside
  // proves (all of them, as a rule: it was written as the download began,
  // and is written again every few MiB or ten seconds), then asked from
  // where the file ended; nothing else asked from byte 0.
  const std::string log = nginx->accessLog();
  const size_t compared = log.find("\"bytes=" + std::to_string(proven) + "-" + std::to_string(kept - 1) + "\"");
  const size_t rest = log.find("\"bytes=" + std::to_string(kept) + "-");
  EXPECT_NE(compared, std::string::npos) << log;
  EXPECT_NE(rest, std::string::npos) << log;
  EXPECT_LT(compared, rest) << log;
  const std::regex fromStart("\"bytes=0-");
  EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), fromStart), std::sregex_iterator()),
            proven == 0 ? 2 : 1)
      << log;
}

}  // namespace

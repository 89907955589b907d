// The README's on-demand walkthrough, run as it is written there: the two
// marked shell blocks are read from README.md itself, so the README cannot
// drift from what is tested. The engine block runs with scripts/run standing
// for this build's engine program; the player block runs in bash with
// "set -e", without its ffplay line (the headless ffmpeg check stays). Ports
// and directories are the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "testing/nginx.h"
#include "testing/process.h"
#include "testing/source_tree.h"
#include "testing/temp_dir.h"

namespace {

// The fenced "sh" block after the marker comment, with its final newline;
// empty when there is none.
std::string walkthroughBlock(const std::string& readme, const std::string& marker) {
  const size_t at = readme.find("<!-- walkthrough: " + marker + " -->");
  if (at == std::string::npos) return std::string();
  const std::string fence = "```sh\n";
  const size_t open = readme.find(fence, at);
  if (open == std::string::npos) return std::string();
  const size_t begin = open + fence.size();
  const size_t close = readme.find("\n```", begin);
  return close == std::string::npos ? std::string() : readme.substr(begin, close + 1 - begin);
}

void replaceEvery(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Polls until the condition holds or the (real-time) budget is spent.
bool waitFor(const std::function<bool()>& done, std::chrono::seconds budget) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

TEST(ReadmeWalkthroughE2E, OnDemandCommandsPlayAsWritten) {
  for (const char* program : {"bash", "ffmpeg", "ffprobe", "curl", "python3", "base64"}) {
    if (testing_support::findProgram(program).empty()) GTEST_SKIP() << program << " is not installed";
  }
  const std::string readme = testing_support::readFile(std::string(testing_support::kSourceRoot) + "/README.md");
  std::string engineBlock = walkthroughBlock(readme, "on-demand, engine");
  std::string playerBlock = walkthroughBlock(readme, "on-demand, player");
  ASSERT_FALSE(engineBlock.empty()) << "README.md has no marked engine block";
  ASSERT_FALSE(playerBlock.empty()) << "README.md has no marked player block";

  testing_support::TempDir work;
  const std::string enginePort = std::to_string(testing_support::freeTcpPort());
  std::string httpPort = std::to_string(testing_support::freeTcpPort());
  while (httpPort == enginePort) httpPort = std::to_string(testing_support::freeTcpPort());
  for (std::string* block : {&engineBlock, &playerBlock}) {
    replaceEvery(*block, "7001", enginePort);
    replaceEvery(*block, "8080", httpPort);
    replaceEvery(*block, "/tmp/sc-engine", work.file("engine"));
    replaceEvery(*block, "/tmp/sc-hls", work.file("hls"));
  }
  // The player block without the line that opens a window.
  std::string headless = "set -euo pipefail\ntrap 'kill $(jobs -p) 2>/dev/null' EXIT\n";
  size_t at = 0;
  while (at < playerBlock.size()) {
    const size_t end = playerBlock.find('\n', at);
    const std::string line = playerBlock.substr(at, end - at + 1);
    if (line.rfind("ffplay ", 0) != 0) headless += line;
    at = end + 1;
  }
  headless += "echo walkthrough-end\n";

  // scripts/run builds and runs the engine program; here it runs this build's.
  const std::string self = testing_support::selfExecutable();
  ASSERT_EQ(::mkdir(work.file("scripts").c_str(), 0755), 0);
  testing_support::writeFile(work.file("scripts/run"),
                             "#!/bin/sh\nexec '" + self.substr(0, self.rfind('/')) + "/engine_main' \"$@\"\n");
  ASSERT_EQ(::chmod(work.file("scripts/run").c_str(), 0755), 0);

  const std::string engineOut = work.file("engine.out");
  testing_support::ChildProcess engine({"bash", "-c", "cd '" + work.path() + "' && " + engineBlock}, engineOut);
  const std::string listening = "listening on http://127.0.0.1:" + enginePort + "/";
  ASSERT_TRUE(waitFor([&] { return testing_support::readFile(engineOut).find(listening) != std::string::npos; },
                      std::chrono::seconds(60)))
      << testing_support::readFile(engineOut);

  const std::string playerOut = work.file("player.out");
  testing_support::ChildProcess player({"bash", "-c", headless}, playerOut);
  const bool ended = waitFor([&] { return !player.running(); }, std::chrono::seconds(300));
  player.stop();
  const std::string output = testing_support::readFile(playerOut);
  EXPECT_TRUE(ended) << output;
  EXPECT_NE(output.find("walkthrough-end"), std::string::npos) << output << testing_support::readFile(engineOut);
  // What the README's comments promise.
  EXPECT_NE(output.find("duration=10.0"), std::string::npos) << output;
  EXPECT_NE(output.find("played"), std::string::npos) << output;
  EXPECT_NE(output.find("Stop OK"), std::string::npos) << output;
  engine.stop();
}

}  // namespace

// For the state file's cost tests: loads the download list of a data
// directory once, as an engine starting there does, and prints
// "loaded <records> <bytes> <µs>": the records listed, how far the
// process's peak resident size rose during the load and the CPU time the
// load took on its thread; then the log's lines. A process of its own, so
// that nothing another test left in memory hides (or adds to) what the
// load takes.
#include <time.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "engine/core/common/asio.h"
#include "engine/logic/download/manager.h"
#include "engine/logic/download/state_tool_util.h"
#include "testing/log_capture.h"

namespace {

// A size of /proc/self/status ("VmRSS", "VmHWM"), bytes; -1 when unknown.
long long statusBytes(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1)) * 1024;
  return -1;
}

long long threadCpuMicros() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <data directory>\n", argv[0]);
    return 2;
  }
  testing_support::LogCapture logs;
  boost::asio::io_context io;
  const std::shared_ptr<logic::download::Manager> manager =
      logic::download::testing::managerOnDataDirectory(argv[1], io);
  // The peak starts again from what is resident now where the kernel lets a
  // process reset it; otherwise the start-up's peak stands, which can only
  // make the figure larger.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long long before = statusBytes("VmRSS");
  const long long cpuBefore = threadCpuMicros();
  manager->initialize();
  const long long cpu = threadCpuMicros() - cpuBefore;
  const long long peak = statusBytes("VmHWM");
  if (before < 0 || peak < 0) return 1;
  std::printf("loaded %zu %lld %lld\n", manager->items().size(), peak - before, cpu);
  manager->stop();
  std::fputs(logs.all().c_str(), stdout);
  return 0;
}

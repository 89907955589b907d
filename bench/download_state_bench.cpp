// Reading a download list's state file of long whole paths against a file of
// plain records of the same size. Whole paths of an older list have a place
// below the download directory for each time its name comes in them, so
// files of such paths are the ones a reading could spend most on. Each
// file is --mib MiB (default 16) and is read with Manager::readState in this
// process, as a start reads it:
//
//   plain          records as a save writes them (relative paths), up to the
//                  list's capacity, their names and URLs as long as it takes
//   wide_folder    records whose path holds a 1 MiB folder name and then 100
//                  times "/downloads" (the download directory's name)
//   deep_names     records whose path is "/downloads" 30,000 times
//   short_deep     records whose path holds "/downloads" 100 times (about
//                  1 KB each), up to the list's capacity
//   damaged        wide_folder cut short: its whole records are looked for
//                  among the damage
//
// Reports the CPU time of a reading and the peak of the bytes allocated
// during it (a counting operator new), then each file's ratios to the plain
// one. The paths name no file: the download directory is a fresh temporary
// directory.
//
//   download_state_bench [--mib=16] [benchmark flags]
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "engine/core/common/text.h"
#include "engine/logic/download/item.h"
#include "engine/logic/download/manager.h"
#include "engine/logic/download/state_file_writer.h"
#include "engine/logic/download/state_tool_util.h"
#include "testing/temp_dir.h"

namespace {

// Bytes allocated through operator new now, and the most since the last
// reset.
std::atomic<size_t> liveBytes{0};
std::atomic<size_t> peakBytes{0};

void counted(void* block) {
  const size_t now = liveBytes.fetch_add(malloc_usable_size(block)) + malloc_usable_size(block);
  size_t peak = peakBytes.load();
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
}

void* allocate(size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  counted(block);
  return block;
}

void release(void* block) {
  if (block == nullptr) return;
  liveBytes.fetch_sub(malloc_usable_size(block));
  std::free(block);
}

}  // namespace

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block != nullptr) counted(block);
  return block;
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, size_t) noexcept { release(block); }
void operator delete[](void* block, size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }

namespace {

using logic::download::Item;
using logic::download::Manager;
using logic::download::StateFileWriter;
using logic::download::testing::plainStateText;

std::string repeated(const std::string& text, size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

// A state file of records whose paths begin with prefix, as many as fill
// bytes (at most the list's capacity).
std::string longPathText(const std::string& prefix, size_t bytes) {
  std::vector<Item> items;
  size_t size = 0;
  while (size < bytes && items.size() < Manager::kCapacity) {
    Item& item = items.emplace_back();
    item.state = Item::kPaused;
    item.id = core::common::format("long-%zu", items.size());
    item.url = "http://media.invalid/x";
    item.protocol = "http";
    item.filePath = prefix + core::common::format("/x%zu.bin", items.size());
    item.tempPath = item.filePath + ".tmp";
    size += 2 * item.filePath.size() + 400;
  }
  return StateFileWriter::render(items, 0);
}

struct StateFile {
  std::string name;
  std::string text;
  // The peak of allocated bytes of the last reading, above what was live
  // before it.
  size_t peak = 0;
};

void readStateFile(benchmark::State& state, StateFile* file, const std::string* root) {
  size_t records = 0;
  for (auto _ : state) {
    const size_t before = liveBytes.load();
    peakBytes = before;
    std::list<std::shared_ptr<Item>> items;
    int64_t lastSaveTime = 0;
    Manager::readState(file->text, *root, items, lastSaveTime);
    file->peak = peakBytes.load() - before;
    records = items.size();
    benchmark::DoNotOptimize(items);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(file->text.size()));
  state.counters["records"] = static_cast<double>(records);
  state.counters["peak_MiB"] = static_cast<double>(file->peak) / (1 << 20);
  state.counters["file_MiB"] = static_cast<double>(file->text.size()) / (1 << 20);
}

// Keeps the table and remembers each run's CPU time for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) cpu_[run.benchmark_name()] = run.GetAdjustedCPUTime();
  }
  void printRatios(const std::vector<StateFile>& files) const {
    const auto plain = cpu_.find("DownloadState/plain");
    if (plain == cpu_.end() || plain->second <= 0 || files.front().peak == 0) return;
    std::printf("\nreading against the plain file of the same size: CPU time, peak of allocated bytes\n");
    for (const StateFile& file : files) {
      const auto found = cpu_.find("DownloadState/" + file.name);
      if (found == cpu_.end()) continue;
      std::printf("  %-12s %6.2f %6.2f\n", file.name.c_str(), found->second / plain->second,
                  static_cast<double>(file.peak) / static_cast<double>(files.front().peak));
    }
  }

 private:
  std::map<std::string, double> cpu_;
};

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 16;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--mib=", 6) == 0) {
      mib = std::strtoul(argv[i] + 6, nullptr, 10);
    } else {
      rest.push_back(argv[i]);
    }
  }
  int restCount = static_cast<int>(rest.size());
  testing_support::TempDir dir;
  const std::string root = dir.file("downloads");
  const size_t bytes = mib << 20;
  const std::string name = "/downloads";
  const std::string wide = "/" + std::string(1 << 20, 'f') + repeated(name, 100);
  std::vector<StateFile> files;
  files.push_back({"plain", plainStateText(bytes)});
  files.push_back({"wide_folder", longPathText(wide, bytes)});
  files.push_back({"deep_names", longPathText("/old" + repeated(name, 30'000), bytes)});
  files.push_back({"short_deep", longPathText("/old" + repeated(name, 100), bytes)});
  files.push_back({"damaged", files[1].text.substr(0, files[1].text.size() - 100)});
  for (StateFile& file : files)
    benchmark::RegisterBenchmark(("DownloadState/" + file.name).c_str(), readStateFile, &file, &root)
        ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&restCount, rest.data());
  if (benchmark::ReportUnrecognizedArguments(restCount, rest.data())) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios(files);
  benchmark::Shutdown();
  return 0;
}

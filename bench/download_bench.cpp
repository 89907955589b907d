// Offline download throughput. nginx (one worker, sendfile on) serves a large
// file on 127.0.0.1; the engine's transfer task (CurlTask: a length probe,
// then ranges of 1 MiB, each on a connection of its own, appended to a file)
// downloads it, against `curl -s -o /dev/null` of the same URL. Prints, after
// the usual table, the time ratio (above 1 means the transfer task is
// slower; it also writes the file, which curl does not).
//
// Options: --size-mib=N (default 256) for the file, --dir=PATH (default: the
// current directory) for the file nginx serves and the downloaded copy.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "bench/ratio_reporter.h"
#include "engine/core/common/asio.h"
#include "engine/core/common/file.h"
#include "engine/core/common/timer.h"
#include "engine/logic/download/curl_task.h"
#include "engine/logic/download/item.h"
#include "testing/nginx.h"
#include "testing/process.h"

namespace {

using logic::download::CurlTask;
using logic::download::Item;

// Names as the library reports them (measured in real time).
constexpr bench::RatioPair kPairs[] = {
    {"download / curl", "CurlTask/real_time", "curl -o /dev/null/real_time"},
};

std::string workDirectory;
std::string fileUrl;
int64_t fileBytes = 0;

void curlTaskDownload(benchmark::State& state) {
  boost::asio::io_context io;
  const std::string target = workDirectory + "/copy.bin";
  for (auto _ : state) {
    Item item;
    item.id = "bench";
    item.protocol = "http";
    item.filePath = target;
    item.tempPath = target + ".tmp";
    auto task = std::make_shared<CurlTask>(std::weak_ptr<logic::base::Manager>(), Item::kPending, fileUrl,
                                           std::make_shared<logic::download::TransferLink>(io),
                                           std::weak_ptr<logic::download::StautsListener>());
    task->importFrom(item);
    task->dispatch();
    core::common::runUntil(io, [&] { return !task->threadAlive(); }, std::chrono::minutes(10));
    if (task->state() != Item::kFinished) state.SkipWithError(task->errorText().c_str());
    state.PauseTiming();
    core::common::removeFile(target);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * fileBytes);
}

void curlProgram(benchmark::State& state) {
  for (auto _ : state) {
    const auto result = testing_support::runProgram({"curl", "-s", "-o", "/dev/null", fileUrl}, 600);
    if (result.exitCode != 0) state.SkipWithError(result.errors.c_str());
  }
  state.SetBytesProcessed(state.iterations() * fileBytes);
}

}  // namespace

int main(int argc, char** argv) {
  std::string base = ".";
  int64_t sizeMib = 256;
  for (int i = 1; i < argc; ++i) {
    const bool dir = std::strncmp(argv[i], "--dir=", 6) == 0;
    const bool size = std::strncmp(argv[i], "--size-mib=", 11) == 0;
    if (!dir && !size) continue;
    if (dir) base = argv[i] + 6;
    if (size) sizeMib = std::atoll(argv[i] + 11);
    for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    --i;
  }
  const std::string nginxProgram = testing_support::nginxProgram();
  if (nginxProgram.empty() || testing_support::findProgram("curl").empty()) {
    std::fprintf(stderr, "download_bench needs nginx and curl\n");
    return 1;
  }
  std::string templ = base + "/download-bench-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  // nginx wants absolute paths.
  char* absolute = ::realpath(templ.c_str(), nullptr);
  workDirectory = absolute != nullptr ? absolute : templ;
  std::free(absolute);
  const std::string www = workDirectory + "/www";
  const std::string work = workDirectory + "/nginx";
  core::common::makeDirectory(www, 0700, true);
  core::common::makeDirectory(work, 0700, true);
  {
    fileBytes = sizeMib * 1024 * 1024;
    std::string chunk(1024 * 1024, '\0');
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 131) ^ (i >> 9));
    core::common::File file;
    file.open(www + "/big.bin", core::common::File::Write | core::common::File::Binary);
    for (int64_t i = 0; i < sizeMib; ++i) file.writeAll(chunk.data(), chunk.size());
    file.close();
  }
  curl_global_init(CURL_GLOBAL_NOTHING);
  int status = 0;
  {
    testing_support::NginxFileServer nginx(nginxProgram, www, work);
    if (nginx.port() == 0) {
      std::fprintf(stderr, "nginx did not start (see %s/error.log)\n", work.c_str());
      status = 1;
    } else {
      fileUrl = nginx.url("/big.bin");
      benchmark::RegisterBenchmark("CurlTask", curlTaskDownload)->Unit(benchmark::kMillisecond)->UseRealTime();
      benchmark::RegisterBenchmark("curl -o /dev/null", curlProgram)->Unit(benchmark::kMillisecond)->UseRealTime();
      benchmark::Initialize(&argc, argv);
      if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        status = 1;
      } else {
        bench::RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        reporter.printRatios("transfer time / curl time (above 1: the transfer task is slower)", kPairs);
      }
      benchmark::Shutdown();
    }
  }
  core::common::removeDirectory(workDirectory, true);
  return status;
}

// Writing MPEG-TS and FLV from a 720p FLV file (H.264 at 8 Mbit/s and AAC)
// the way the real-time stream outputs do, against `ffmpeg -i in.flv -c
// copy -f mpegts` (and `-f flv`) writing to /dev/null. The engine's side
// reads the file's tags once and writes into a buffer that drops the bytes;
// prints the CPU time per MiB of the file of both and the ratios (below 1:
// the engine is cheaper; ffmpeg's figure includes its start-up and reading
// the file).
//
//   media_output_bench [--seconds=N] [benchmark options]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <streambuf>
#include <string>
#include <vector>

#include "bench/child_cpu.h"
#include "engine/core/media/flv.h"
#include "engine/core/media/media.h"
#include "engine/logic/rtlstream/http_out.h"
#include "engine/logic/rtlstream/multi_media_adapter.h"
#include "testing/flv_reader.h"
#include "testing/media.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace {

// Counts what is written and keeps none of it.
class DroppingBuffer : public std::streambuf {
 public:
  // The sum since construction. writeOutput makes a new output each round, so it reads the bytes
  // of one pass over the file here.
  size_t written = 0;

 protected:
  // Returning the full n tells the writing stream that everything was taken; a smaller count would
  // put it in a failed state.
  std::streamsize xsputn(const char*, std::streamsize n) override {
    written += static_cast<size_t>(n);
    return n;
  }
  // No put area is ever set, so a character written singly arrives here instead of going into a
  // buffer. not_eof keeps the result from equalling eof, which the stream would read as a failure.
  int_type overflow(int_type c) override {
    ++written;
    return traits_type::not_eof(c);
  }
};

// A base class rather than a member of the outputs: bases are constructed in the order they are
// listed, so with this one first the buffer exists before the writer base receives its address,
// and it is destroyed after that base. As a member it would be constructed too late.
struct DroppingHolder {
  DroppingBuffer buffer;
};

class DroppingTsOut : public DroppingHolder, public logic::rtlstream::TSfromRTMPBase {
 public:
  DroppingTsOut() : TSfromRTMPBase(&buffer) {}
};

class DroppingFlvOut : public DroppingHolder, public logic::rtlstream::FLVfromRTMPBase {
 public:
  DroppingFlvOut() : FLVfromRTMPBase(&buffer) {}
};

// Filled by main before the benchmarks run. A problem that isn't empty means there is no usable
// file, and the benchmarks then skip themselves.
struct Input {
  std::string path;
  size_t fileBytes = 0;
  testing_support::FlvFile file;
  std::string problem;
};

Input& input() {
  static Input instance;
  return instance;
}

// Seconds, not milliseconds. The library may call a benchmark several times while it settles the
// iteration count; the last call's figure stays. A benchmark left out by a filter leaves its 0.
double g_cpuPerMiB[2] = {0, 0};  // TS, FLV

template <typename Out>
void writeOutput(benchmark::State& state, int slot) {
  const Input& in = input();
  if (!in.problem.empty()) {
    state.SkipWithError(in.problem.c_str());
    return;
  }
  size_t written = 0;
  int64_t rounds = 0;
  // CPU time of the whole process, threads included, so that it can be set against the CPU time of
  // the ffmpeg child.
  const std::clock_t start = std::clock();
  for (auto _ : state) {
    // The adapter and the output are new each round, so each round writes the file from its
    // beginning and their set-up is part of the measured time.
    logic::rtlstream::RTMPSourceForMultiMediaAdapter adapter;
    Out out;
    adapter.addSink(&out);
    const uint32_t types[] = {0, 64};
    adapter.setChannels(2, types);
    adapter.updateMeta(reinterpret_cast<const uint8_t*>(in.file.metadataValues.data()),
                       static_cast<uint32_t>(in.file.metadataValues.size()));
    // The channel index follows the order given to setChannels: FLV tag type 9, video, goes to
    // channel 0 and any other type to 1.
    for (const testing_support::FlvTagRecord& tag : in.file.tags)
      adapter.pushPayload(reinterpret_cast<const uint8_t*>(tag.body.data()), static_cast<uint32_t>(tag.body.size()),
                          tag.type == 9 ? 0 : 1, tag.timestamp, logic::base::kNoSubStream);
    written = out.buffer.written;
    ++rounds;
  }
  const double cpu = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
  // For example, 0.5 s over 10 rounds of a 20 MiB file gives 0.5 / 10 / 20 = 0.0025 s per MiB,
  // printed as 2.5 ms.
  g_cpuPerMiB[slot] = cpu / rounds / (in.fileBytes / 1048576.0);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.fileBytes));
  state.counters["written_MiB"] = written / 1048576.0;
}

void BM_WriteTs(benchmark::State& state) { writeOutput<DroppingTsOut>(state, 0); }
void BM_WriteFlv(benchmark::State& state) { writeOutput<DroppingFlvOut>(state, 1); }
BENCHMARK(BM_WriteTs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteFlv)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // At 8 Mbit/s, 20 s of video come to about 20,000,000 bytes, or 19 MiB.
  testing_support::FlvFileSpec spec;
  spec.seconds = 20;
  spec.width = 1280;
  spec.height = 720;
  spec.frameRate = 30;
  spec.keySeconds = 2;
  spec.videoBitrate = "8M";
  spec.noise = true;
  // The benchmark library gets the arguments without --seconds, which it doesn't know; argv[0]
  // stays first, where it expects the program's name.
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0)
      spec.seconds = std::max(1, std::atoi(argv[i] + 10));
    else
      rest.push_back(argv[i]);
  }
  int restCount = static_cast<int>(rest.size());
  benchmark::Initialize(&restCount, rest.data());

  Input& in = input();
  std::string error;
  if (!testing_support::makeFlvFile(spec, in.path, error) || !testing_support::readFlvFile(in.path, in.file, error))
    in.problem = error;
  in.fileBytes = testing_support::readFile(in.path).size();
  if (!in.problem.empty()) std::fprintf(stderr, "%s\n", in.problem.c_str());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!in.problem.empty()) return 1;

  const double mib = in.fileBytes / 1048576.0;
  const std::string ffmpeg = testing_support::findProgram("ffmpeg");
  const double ffmpegTs =
      bench::childCpuSeconds({ffmpeg, "-v", "error", "-nostdin", "-i", in.path, "-c", "copy", "-f", "mpegts", "-y",
                              "/dev/null"}) / mib;
  const double ffmpegFlv =
      bench::childCpuSeconds({ffmpeg, "-v", "error", "-nostdin", "-i", in.path, "-c", "copy", "-f", "flv", "-y",
                              "/dev/null"}) / mib;
  std::printf("\ninput: %.1f MiB of 720p FLV (%zu tags)\n", mib, in.file.tags.size());
  std::printf("CPU ms per MiB: engine TS %.3f, FLV %.3f; ffmpeg -c copy TS %.3f, FLV %.3f\n", g_cpuPerMiB[0] * 1e3,
              g_cpuPerMiB[1] * 1e3, ffmpegTs * 1e3, ffmpegFlv * 1e3);
  // Also keeps the ratios below from dividing by zero.
  if (ffmpegTs <= 0 || ffmpegFlv <= 0) {
    std::printf("ffmpeg did not run\n");
    return 1;
  }
  std::printf("ratio engine/ffmpeg: TS %.4f, FLV %.4f\n", g_cpuPerMiB[0] / ffmpegTs, g_cpuPerMiB[1] / ffmpegFlv);
  return 0;
}

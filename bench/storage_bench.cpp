// Piece storage throughput. The memory bucket writes and reads 64 KiB pieces
// (at their offsets inside 2 MiB segments) and whole 2 MiB segments, against
// a plain memcpy of the same bytes (writes go to freshly allocated segment
// buffers, as any store's must); the disk bucket stores and reads back a
// 64 MiB source file as 2 MiB segments written in 64 KiB pieces, against a
// plain stdio copy and read of the same file on the same disk. Prints, after
// the usual table, each storage time as a ratio of its plain counterpart
// (above 1 means the bucket is slower).
//
// The disk work happens in a fresh directory under --dir (default: the
// current directory), so that both sides run on the same file system.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/common/file.h"
#include "engine/core/common/system_stats.h"
#include "engine/core/storage/disk_bucket.h"
#include "engine/core/storage/memory_bucket.h"
#include "bench/ratio_reporter.h"

namespace {

using core::storage::DiskBucket;
using core::storage::MemoryBucket;

constexpr size_t kPiece = 64 * 1024;
constexpr size_t kSegment = 2 * 1024 * 1024;
constexpr size_t kPiecesPerSegment = kSegment / kPiece;
constexpr size_t kMemorySegments = 64;  // 128 MiB in turn through a 60 MiB bucket
constexpr size_t kFileBytes = 64 * 1024 * 1024;
constexpr size_t kFileSegments = kFileBytes / kSegment;

std::string workDirectory;

std::string segmentKey(size_t index) { return "channel://bench/" + std::to_string(index); }

std::vector<char> pattern(size_t size) {
  std::vector<char> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
  return bytes;
}

// Host figures that give both buckets room: 1 GiB of memory (60 MiB memory
// bucket) and 10 GiB of disk (1000 MiB disk bucket).
struct RoomyHost {
  RoomyHost() : installed(facts) {
    facts.memoryFigures.availableBytes = 1024ull * 1024 * 1024;
    facts.diskFigures.availableBytes = 10240ull * 1024 * 1024;
  }
  core::common::FixedSystemFacts facts;
  core::common::ScopedSystemFacts installed;
};

// ---------------------------------------------------------------------------
// Memory bucket against memcpy

void memoryWritePieces(benchmark::State& state) {
  RoomyHost host;
  MemoryBucket bucket;
  bucket.open();
  const std::vector<char> piece = pattern(kPiece);
  size_t n = 0;
  for (auto _ : state) {
    // As a channel does: the segment's size is reserved when it begins.
    const std::string key = segmentKey((n / kPiecesPerSegment) % kMemorySegments);
    const size_t offset = (n % kPiecesPerSegment) * kPiece;
    if (offset == 0 && !bucket.reserve(key, kSegment)) state.SkipWithError("reserve");
    if (!bucket.write(key, offset, piece.data(), kPiece)) state.SkipWithError("write");
    ++n;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPiece));
}

// Plain copies into fresh memory, as a store must take it for each new
// segment: a ring of buffers as large as the memory bucket (60 MiB), a new
// buffer replacing the oldest when a segment begins.
class FreshSegments {
 public:
  char* segment(size_t n, bool begins) {
    std::unique_ptr<char[]>& slot = ring_[n % kSlots];
    if (begins || !slot) slot = std::make_unique_for_overwrite<char[]>(kSegment);
    return slot.get();
  }

 private:
  static constexpr size_t kSlots = 30;
  std::unique_ptr<char[]> ring_[kSlots];
};

void memcpyWritePieces(benchmark::State& state) {
  FreshSegments store;
  const std::vector<char> piece = pattern(kPiece);
  size_t n = 0;
  for (auto _ : state) {
    const size_t segment = n / kPiecesPerSegment;
    const size_t index = n % kPiecesPerSegment;
    std::memcpy(store.segment(segment, index == 0) + index * kPiece, piece.data(), kPiece);
    benchmark::ClobberMemory();
    ++n;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPiece));
}

void memoryReadPieces(benchmark::State& state) {
  RoomyHost host;
  MemoryBucket bucket;
  bucket.open();
  const std::vector<char> segment = pattern(kSegment);
  for (size_t s = 0; s < 16; ++s) bucket.write(segmentKey(s), 0, segment.data(), kSegment);
  std::vector<char> piece(kPiece);
  size_t n = 0;
  for (auto _ : state) {
    const size_t s = (n / kPiecesPerSegment) % 16;
    const size_t offset = (n % kPiecesPerSegment) * kPiece;
    if (bucket.read(segmentKey(s), offset, piece.data(), kPiece) != static_cast<int64_t>(kPiece))
      state.SkipWithError("read");
    benchmark::DoNotOptimize(piece.data());
    ++n;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPiece));
}

void memcpyReadPieces(benchmark::State& state) {
  std::vector<std::vector<char>> segments(16, pattern(kSegment));
  std::vector<char> piece(kPiece);
  size_t n = 0;
  for (auto _ : state) {
    const size_t s = (n / kPiecesPerSegment) % 16;
    const size_t offset = (n % kPiecesPerSegment) * kPiece;
    std::memcpy(piece.data(), segments[s].data() + offset, kPiece);
    benchmark::DoNotOptimize(piece.data());
    benchmark::ClobberMemory();
    ++n;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPiece));
}

void memoryWriteSegments(benchmark::State& state) {
  RoomyHost host;
  MemoryBucket bucket;
  bucket.open();
  const std::vector<char> segment = pattern(kSegment);
  size_t n = 0;
  for (auto _ : state) {
    // Cycling through more segments than fit makes every write evict one.
    if (!bucket.write(segmentKey(n % kMemorySegments), 0, segment.data(), kSegment)) state.SkipWithError("write");
    ++n;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSegment));
}

void memcpyWriteSegments(benchmark::State& state) {
  FreshSegments store;
  const std::vector<char> segment = pattern(kSegment);
  size_t n = 0;
  for (auto _ : state) {
    std::memcpy(store.segment(n, true), segment.data(), kSegment);
    benchmark::ClobberMemory();
    ++n;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSegment));
}

void memoryReadSegments(benchmark::State& state) {
  RoomyHost host;
  MemoryBucket bucket;
  bucket.open();
  const std::vector<char> segment = pattern(kSegment);
  for (size_t s = 0; s < 16; ++s) bucket.write(segmentKey(s), 0, segment.data(), kSegment);
  std::string out;
  size_t n = 0;
  for (auto _ : state) {
    if (bucket.readAll(segmentKey(n % 16), 0, out) != static_cast<int64_t>(kSegment)) state.SkipWithError("read");
    benchmark::DoNotOptimize(out.data());
    ++n;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSegment));
}

void memcpyReadSegments(benchmark::State& state) {
  std::vector<std::vector<char>> segments(16, pattern(kSegment));
  size_t n = 0;
  for (auto _ : state) {
    // Like readAll: a fresh string of the segment's size, then the copy.
    std::string out(kSegment, '\0');
    std::memcpy(out.data(), segments[n % 16].data(), kSegment);
    benchmark::DoNotOptimize(out.data());
    ++n;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSegment));
}

// ---------------------------------------------------------------------------
// Disk bucket against a plain file copy on the same disk

std::string sourcePath() { return workDirectory + "/source.bin"; }
std::string copyPath() { return workDirectory + "/copy.bin"; }
std::string bucketPath() { return workDirectory + "/ozm-buckets"; }

void makeSource() {
  const std::vector<char> bytes = pattern(kFileBytes);
  FILE* out = std::fopen(sourcePath().c_str(), "wb");
  if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) std::abort();
  std::fclose(out);
}

// Source file → bucket, 64 KiB at a time, each 2 MiB a segment.
bool fillBucket(DiskBucket& bucket) {
  FILE* in = std::fopen(sourcePath().c_str(), "rb");
  if (in == nullptr) return false;
  std::vector<char> piece(kPiece);
  bool ok = true;
  for (size_t n = 0; ok && n < kFileBytes / kPiece; ++n) {
    ok = std::fread(piece.data(), 1, kPiece, in) == kPiece &&
         bucket.write(segmentKey(n / kPiecesPerSegment), (n % kPiecesPerSegment) * kPiece, piece.data(), kPiece);
  }
  std::fclose(in);
  return ok;
}

// Source file → copy, 64 KiB at a time.
bool plainCopy() {
  FILE* in = std::fopen(sourcePath().c_str(), "rb");
  FILE* out = std::fopen(copyPath().c_str(), "wb");
  bool ok = in != nullptr && out != nullptr;
  std::vector<char> piece(kPiece);
  while (ok) {
    const size_t got = std::fread(piece.data(), 1, kPiece, in);
    if (got == 0) break;
    ok = std::fwrite(piece.data(), 1, got, out) == got;
  }
  if (in != nullptr) std::fclose(in);
  if (out != nullptr && std::fclose(out) != 0) ok = false;
  return ok;
}

void diskBucketWrite(benchmark::State& state) {
  RoomyHost host;
  for (auto _ : state) {
    state.PauseTiming();
    auto bucket = std::make_unique<DiskBucket>(bucketPath());
    if (!bucket->open()) state.SkipWithError("open");
    state.ResumeTiming();
    if (!fillBucket(*bucket)) state.SkipWithError("fill");
    state.PauseTiming();
    bucket.reset();  // deletes the directory
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void plainFileCopy(benchmark::State& state) {
  for (auto _ : state) {
    if (!plainCopy()) state.SkipWithError("copy");
    state.PauseTiming();
    core::common::removeFile(copyPath());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void diskBucketRead(benchmark::State& state) {
  RoomyHost host;
  DiskBucket bucket(bucketPath());
  if (!bucket.open() || !fillBucket(bucket)) state.SkipWithError("fill");
  std::string out;
  for (auto _ : state) {
    for (size_t s = 0; s < kFileSegments; ++s)
      if (bucket.readAll(segmentKey(s), 0, out) != static_cast<int64_t>(kSegment)) state.SkipWithError("read");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void plainFileRead(benchmark::State& state) {
  if (!plainCopy()) state.SkipWithError("copy");
  std::string out;
  for (auto _ : state) {
    FILE* in = std::fopen(copyPath().c_str(), "rb");
    if (in == nullptr) {
      state.SkipWithError("open");
      break;
    }
    for (size_t s = 0; s < kFileSegments; ++s) {
      out.assign(kSegment, '\0');
      if (std::fread(out.data(), 1, kSegment, in) != kSegment) state.SkipWithError("read");
    }
    std::fclose(in);
    benchmark::DoNotOptimize(out.data());
  }
  core::common::removeFile(copyPath());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

// ---------------------------------------------------------------------------

const bench::RatioPair kPairs[] = {
    {"memory write 64 KiB pieces", "Memory/write_piece_64KiB/bucket", "Memory/write_piece_64KiB/memcpy"},
    {"memory read 64 KiB pieces", "Memory/read_piece_64KiB/bucket", "Memory/read_piece_64KiB/memcpy"},
    {"memory write 2 MiB segments", "Memory/write_segment_2MiB/bucket", "Memory/write_segment_2MiB/memcpy"},
    {"memory read 2 MiB segments", "Memory/read_segment_2MiB/bucket", "Memory/read_segment_2MiB/memcpy"},
    {"disk store 64 MiB", "Disk/write_64MiB/bucket", "Disk/write_64MiB/plain_copy"},
    {"disk read 64 MiB", "Disk/read_64MiB/bucket", "Disk/read_64MiB/plain_read"},
};


}  // namespace

int main(int argc, char** argv) {
  std::string base = ".";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--dir=", 6) == 0) {
      base = argv[i] + 6;
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      --i;
    }
  }
  std::string templ = base + "/storage-bench-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  workDirectory = templ;
  makeSource();

  using benchmark::RegisterBenchmark;
  RegisterBenchmark(kPairs[0].measured, memoryWritePieces)->Unit(benchmark::kMicrosecond);
  RegisterBenchmark(kPairs[0].baseline, memcpyWritePieces)->Unit(benchmark::kMicrosecond);
  RegisterBenchmark(kPairs[1].measured, memoryReadPieces)->Unit(benchmark::kMicrosecond);
  RegisterBenchmark(kPairs[1].baseline, memcpyReadPieces)->Unit(benchmark::kMicrosecond);
  RegisterBenchmark(kPairs[2].measured, memoryWriteSegments)->Unit(benchmark::kMicrosecond);
  RegisterBenchmark(kPairs[2].baseline, memcpyWriteSegments)->Unit(benchmark::kMicrosecond);
  RegisterBenchmark(kPairs[3].measured, memoryReadSegments)->Unit(benchmark::kMicrosecond);
  RegisterBenchmark(kPairs[3].baseline, memcpyReadSegments)->Unit(benchmark::kMicrosecond);
  RegisterBenchmark(kPairs[4].measured, diskBucketWrite)->Unit(benchmark::kMillisecond);
  RegisterBenchmark(kPairs[4].baseline, plainFileCopy)->Unit(benchmark::kMillisecond);
  RegisterBenchmark(kPairs[5].measured, diskBucketRead)->Unit(benchmark::kMillisecond);
  RegisterBenchmark(kPairs[5].baseline, plainFileRead)->Unit(benchmark::kMillisecond);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios("storage time / plain time (above 1: the bucket is slower)", kPairs);
  benchmark::Shutdown();
  core::common::removeDirectory(workDirectory, true);
  return 0;
}

// What an offline download costs, and whether it ends as the server's file,
// when its transfer (CurlTask) meets its everyday neighbours: a pool of
// content nodes of our own on loopback (testing/node_pool.h) whose nodes
// name the same bytes each with an ETag of its own, pauses, channel plays
// (a stop as the download manager gives it), a restart (a task made anew
// from its record), outages, a link that drops or goes silent while the
// network changes, a file published again, a short answer, a node that
// refuses every so many requests. Each case prints
// what the nodes sent of the file and how the download ended.
//
// Run by hand on a Release build (not in CI):
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_BENCH=ON
//   cmake --build build/bench --target download_pool_bench
//   build/bench/bench/download_pool_bench [--case=NAME] [--size-mib=N] [--dir=PATH]
// Cases: pauses, plays, outages, twenty, drops, republished, silent, short,
// names, publishing, pastnames, refused, storms, paces, restores (all of them
// without --case).
// --size-mib sets the file of "pauses" and "plays" (default 512); --dir the
// folder the downloads are written in (default: a new one under /tmp).
// Environment: ROW=<text> runs only the rows of "storms" and "restores" whose
// name holds it ("kill" and "between" pick those rows of "restores"); MIB=N
// the file of "storms" (default 4); PERCENT=N has "storms" refuse each GET
// with that chance in place of every so many, DEAD=N node N refuse every
// GET in place of them; PACE=N and SILENCE=N the
// seconds between network changes (default 2) and of the silence (default
// 150, -1: for good) of "paces", PHASE=N the first change N s after the
// silence began (default: changes from the start); LOG=1 the transfers'
// lines on standard error.
#include <curl/curl.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/common/asio.h"
#include "engine/core/common/clock.h"
#include "engine/core/common/file.h"
#include "engine/core/common/log.h"
#include "engine/core/common/timer.h"
#include "engine/logic/download/curl_task.h"
#include "engine/logic/download/item.h"
#include "testing/node_pool.h"

namespace {

using logic::download::CurlTask;
using logic::download::Item;
using testing_support::NodePool;
using testing_support::NodePoolOptions;

constexpr int64_t kMiB = 1024 * 1024;

std::string directory;
int64_t sizeMib = 512;

// Bytes that differ from seed to seed, and a copy with its first and last
// 64 KiB of another seed (a file published again in place).
std::string bytesOf(int64_t size, uint32_t seed) {
  std::string data(static_cast<size_t>(size), '\0');
  uint64_t state = 0x9e3779b97f4a7c15ull * (seed + 1);
  for (size_t i = 0; i < data.size(); ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    data[i] = static_cast<char>(state);
  }
  return data;
}

std::string editedOf(const std::string& data, uint32_t seed) {
  std::string edited = data;
  const std::string other = bytesOf(64 * 1024, seed);
  edited.replace(0, other.size(), other);
  edited.replace(edited.size() - other.size(), other.size(), other);
  return edited;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// One download as the manager drives its transfer: dispatched, waits for
// its host kept, a network change started again.
class Download {
 public:
  explicit Download(const std::string& url, const Item* record = nullptr) : url_(url) { make(record); }
  ~Download() { task_->stopAndJoin(); }

  CurlTask& task() { return *task_; }
  std::string filePath() const { return directory + "/f.bin"; }
  std::string partialPath() const { return directory + "/" + logic::download::kPartPrefix + "benchmrk.f.bin.abcdef"; }
  // Runs the loop until pred holds or the thread ends.
  bool runUntil(const std::function<bool()>& pred, double seconds = 3600) {
    return core::common::runUntil(
        io_, [&] { return pred() || !task_->threadAlive(); },
        std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)));
  }
  bool ended() {
    return core::common::runUntil(
        io_, [&] { return task_->state() != Item::kStarted && !task_->threadAlive(); }, std::chrono::hours(1));
  }
  // Dispatches and, when held reaches bytes, gives the task a stop as
  // action does ("pause", or a channel's stop).
  void runTo(int64_t bytes, const std::function<void()>& action) {
    task_->dispatch();
    runUntil([&] { return task_->finishedSize() >= bytes; });
    if (task_->threadAlive()) action();
    ended();
  }
  // Runs to the end: a wait for the host or the server, and a failure of
  // the network's wait, are waited out, and between tries
  // tick (every `step` s, real time) may change the network. False when it
  // had not ended after seconds.
  bool runToEnd(const std::function<void()>& tick = nullptr, double seconds = 1e9, double step = 1.0) {
    const auto began = std::chrono::steady_clock::now();
    task_->dispatch();
    for (;;) {
      if (std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() > seconds) return false;
      // The loop has nothing to run but the transfer's posts: a short sleep
      // between its looks keeps the bench off a core of its own.
      runUntil(
          [] {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return false;
          },
          step);
      if (tick) tick();
      if (task_->threadAlive() || task_->state() == Item::kStarted) continue;
      if (task_->state() == Item::kPending && task_->retryAt() > 0) {
        if (core::common::getTimeMicros() >= task_->retryAt()) task_->dispatch();
        continue;
      }
      if (task_->state() == Item::kPending) {
        task_->dispatch();
        continue;
      }
      // Failed for the network: tried again once its wait is over.
      if (task_->waitOver(core::common::getTimeMicros())) {
        task_->dispatch();
        continue;
      }
      if (task_->state() == Item::kFailed && task_->networkFailed() && tick) continue;
      return true;
    }
  }
  // The engine stopped and started again: the task made anew from its
  // record.
  void restart() {
    task_->stopAndJoin();
    Item record;
    task_->exportTo(record);
    if (record.state == Item::kStarted) record.state = Item::kPending;
    make(&record);
  }

 private:
  void make(const Item* record) {
    Item item;
    if (record != nullptr) item = *record;
    item.id = "bench";
    item.protocol = "http";
    item.filePath = filePath();
    item.tempPath = partialPath();
    if (record == nullptr) item.state = Item::kPending;
    task_ = std::make_shared<CurlTask>(std::weak_ptr<logic::base::Manager>(), item.state, url_,
                                       std::make_shared<logic::download::TransferLink>(io_),
                                       std::weak_ptr<logic::download::StautsListener>());
    task_->importFrom(item);
  }

  boost::asio::io_context io_;
  std::string url_;
  std::shared_ptr<CurlTask> task_;
};

void clean() {
  const std::string prefix = directory + "/";
  core::common::removeFile(prefix + "f.bin");
  const std::string partial = prefix + logic::download::kPartPrefix + "benchmrk.f.bin.abcdef";
  core::common::removeFile(partial);
  core::common::removeFile(partial + logic::download::kValidatorSuffix);
}

// One line of results: what ended, what the nodes sent against the file.
void report(const char* name, Download& download, const std::string& expected, int64_t sent, double seconds) {
  const std::string placed = core::common::pathExists(download.filePath()) ? readAll(download.filePath())
                                                                           : std::string();
  const char* as = placed.empty() ? "nothing placed" : placed == expected ? "the server's file" : "NOT the server's file";
  std::printf("%-44s %-9s %-22s sent %8.1f MiB = %5.2f x the file, %6.1f s %s\n", name,
              Item::stateName(download.task().state()), as, static_cast<double>(sent) / kMiB,
              static_cast<double>(sent) / static_cast<double>(expected.size()), seconds,
              download.task().errorText().c_str());
  std::fflush(stdout);
}

// One line of results, or that the download had not ended.
void reportBounded(const char* name, Download& download, const std::string& expected, int64_t sent, double seconds,
                   bool ended) {
  if (ended) return report(name, download, expected, sent, seconds);
  std::printf("%-44s STILL RUNNING after %.1f s, held %lld, sent %.1f MiB\n", name, seconds,
              static_cast<long long>(download.task().finishedSize()), static_cast<double>(sent) / kMiB);
  std::fflush(stdout);
}

// What a placed file is: one of two versions, or neither.
const char* versionOf(Download& download, const std::string& first, const std::string& second) {
  const std::string placed = core::common::pathExists(download.filePath()) ? readAll(download.filePath())
                                                                           : std::string();
  return placed == first ? " [v1]" : placed == second ? " [v2]" : placed.empty() ? "" : " [neither]";
}

double since(std::chrono::steady_clock::time_point began) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

// Five pauses and resumes and a restart, or five channel plays of 3 s.
void stops(bool plays) {
  const int64_t size = sizeMib * kMiB;
  const std::string data = bytesOf(size, 1);
  for (const auto names : {NodePoolOptions::Names::kOne, NodePoolOptions::Names::kPerNode}) {
    clean();
    NodePoolOptions options;
    options.names = names;
    NodePool pool(data, options);
    const auto began = std::chrono::steady_clock::now();
    Download download(pool.url());
    for (int stop = 1; stop <= 5; ++stop) {
      download.runTo(size * stop / 7, [&] {
        if (plays) {
          download.task().stopAndApply();
        } else {
          download.task().control("pause");
        }
      });
      if (plays) {
        std::this_thread::sleep_for(std::chrono::seconds(3));
      } else {
        download.task().control("resume");
      }
    }
    if (!plays) {
      download.runTo(size * 6 / 7, [&] { download.task().control("pause"); });
      download.restart();
      download.task().control("resume");
    }
    download.runToEnd();
    const std::string name = std::string(plays ? "5 channel plays of 3 s, " : "5 pauses and a restart, ") +
                             (names == NodePoolOptions::Names::kOne ? "one ETag" : "2 nodes");
    report(name.c_str(), download, data, pool.sent(), since(began));
  }
}

// 128 MiB at 4 MiB/s, the server gone 2 s every 20 s, on two nodes.
void outages() {
  const std::string data = bytesOf(128 * kMiB, 2);
  for (const auto names : {NodePoolOptions::Names::kOne, NodePoolOptions::Names::kPerNode}) {
    clean();
    NodePoolOptions options;
    options.names = names;
    options.bytesPerSecond = 4 * kMiB;
    NodePool pool(data, options);
    std::atomic<bool> done{false};
    std::thread outage([&] {
      for (int tick = 1; !done; ++tick) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pool.setGone(tick % 200 >= 180);
      }
    });
    const auto began = std::chrono::steady_clock::now();
    Download download(pool.url());
    download.runToEnd();
    done = true;
    outage.join();
    report(names == NodePoolOptions::Names::kOne ? "128 MiB, gone 2 s every 20 s, one ETag"
                                                 : "128 MiB, gone 2 s every 20 s, 2 nodes",
           download, data, pool.sent(), since(began));
  }
}

// Twenty nodes in turn, 16 MiB.
void twenty() {
  const std::string data = bytesOf(16 * kMiB, 3);
  for (const int nodes : {8, 12, 16, 20}) {
    clean();
    NodePoolOptions options;
    options.nodes = nodes;
    NodePool pool(data, options);
    const auto began = std::chrono::steady_clock::now();
    Download download(pool.url());
    download.runToEnd();
    const std::string name = std::to_string(nodes) + " nodes in turn, 16 MiB";
    report(name.c_str(), download, data, pool.sent(), since(began));
  }
}

// 16 MiB, 12 held under the first node's ETag, a link that drops every 512
// KiB: one node and two.
void drops() {
  const std::string data = bytesOf(16 * kMiB, 4);
  for (const int nodes : {1, 2}) {
    clean();
    NodePoolOptions options;
    options.nodes = nodes;
    options.dropEvery = kMiB / 2;
    NodePool pool(data, options);
    Download probe(pool.url());
    writeAll(probe.partialPath(), data.substr(0, 12 * kMiB));
    struct stat there;
    ::stat(probe.partialPath().c_str(), &there);
    Item record;
    record.state = Item::kPending;
    record.size = static_cast<int64_t>(data.size());
    record.finishedSize = 12 * kMiB;
    record.validator = pool.etagOf(0);
    record.held = Item::placedMark(there);
    const auto began = std::chrono::steady_clock::now();
    Download download(pool.url(), &record);
    download.runToEnd();
    const std::string name = std::to_string(nodes) + (nodes == 1 ? " node" : " nodes") + ", drops every 512 KiB";
    report(name.c_str(), download, data, pool.sent(), since(began));
  }
}

// A file without validators stopped at 1 of 3 MiB, published again at the
// same length, taken up later; and with validators, the partial file put
// back from an older copy after its validator file moved on, or copied back
// over it in place.
void republished() {
  const std::string first = bytesOf(3 * kMiB, 5);
  const std::string second = editedOf(first, 6);
  {
    clean();
    NodePoolOptions options;
    options.nodes = 1;
    options.names = NodePoolOptions::Names::kNone;
    options.bytesPerSecond = 2 * kMiB;
    NodePool pool(first, options);
    Download download(pool.url());
    download.runTo(kMiB, [&] { download.task().stopAndApply(); });
    pool.publish(second);
    download.runToEnd();
    report("no validator, stopped, published again", download, second, pool.sent(), 0);
  }
  // Paused, published again, 2 MiB of the new version held (the compare of
  // the bytes held cut them at byte 0), then the older bytes written back
  // over the partial file in place: 1 MiB with its times, or 3 MiB of 8 as a
  // plain copy leaves them (longer, a later write).
  for (const bool longer : {false, true}) {
    clean();
    const std::string one = longer ? bytesOf(8 * kMiB, 13) : first;
    const std::string two = longer ? editedOf(one, 14) : second;
    NodePoolOptions options;
    options.nodes = 1;
    options.names = NodePoolOptions::Names::kOne;
    options.bytesPerSecond = 2 * kMiB;
    NodePool pool(one, options);
    Download download(pool.url());
    const int64_t held = longer ? 3 * kMiB : kMiB;
    download.runTo(held, [&] { download.task().control("pause"); });
    const std::string older = readAll(download.partialPath());
    struct stat was;
    ::stat(download.partialPath().c_str(), &was);
    pool.publish(two);
    download.task().control("resume");
    download.task().dispatch();
    download.runUntil([&] { return download.task().finishedSize() < held; });
    download.runUntil([&] { return download.task().finishedSize() >= 2 * kMiB; });
    download.task().control("pause");
    download.ended();
    writeAll(download.partialPath(), older);
    const struct timespec times[2] = {was.st_atim, was.st_mtim};
    if (!longer) ::utimensat(AT_FDCWD, download.partialPath().c_str(), times, 0);
    download.task().control("resume");
    download.runToEnd();
    const std::string name = std::string(longer ? "a longer partial copied back in place"
                                                : "partial put back after its validator moved on") +
                             versionOf(download, one, two);
    report(name.c_str(), download, two, pool.sent(), 0);
  }
}

// 4 MiB at 1 MiB/s from one node, silent after 1.3 MB for `silence` s
// (for good when negative), the network changing every `pace` s (never at
// 0); bounded at 400 s. With `phase` at 0 or more the changes keep to the
// silence's clock, at `phase` s after it began and every `pace` s from
// there (the ticks every tenth of a second) until the link comes back, so
// that it comes back at a chosen age of the last change; it prints how long
// after the link came back the download ended.
void silentLink(const std::string& name, int pace, int silence, double phase = -1) {
  const std::string data = bytesOf(4 * kMiB, 7);
  clean();
  NodePoolOptions options;
  options.nodes = 1;
  options.names = NodePoolOptions::Names::kOne;
  options.bytesPerSecond = kMiB;
  NodePool pool(data, options);
  const auto began = std::chrono::steady_clock::now();
  auto silentFrom = std::chrono::steady_clock::time_point::max();
  auto lastChange = began;
  auto back = std::chrono::steady_clock::time_point::max();
  int changes = 0;
  int failures = 0;
  bool wasFailed = false;
  std::string changedAt;
  Download download(pool.url());
  const bool phased = phase >= 0;
  const bool ended = download.runToEnd([&] {
    const auto now = std::chrono::steady_clock::now();
    if (silentFrom == std::chrono::steady_clock::time_point::max() && download.task().finishedSize() >= 1'300'000) {
      silentFrom = now;
      lastChange = now + std::chrono::milliseconds(static_cast<int64_t>(phase * 1000)) - std::chrono::seconds(pace);
      pool.setSilent(true);
    }
    if (silence >= 0 && back == std::chrono::steady_clock::time_point::max() &&
        now - silentFrom >= std::chrono::seconds(silence)) {
      back = now;
      pool.setSilent(false);
    }
    const bool failed = download.task().state() == Item::kFailed;
    if (failed && !wasFailed) ++failures;
    wasFailed = failed;
    // On the silence's clock the last change comes before the link is back.
    if (phased && (silentFrom == std::chrono::steady_clock::time_point::max() ||
                   back != std::chrono::steady_clock::time_point::max()))
      return;
    if (pace > 0 && now - lastChange >= std::chrono::seconds(pace)) {
      // On the silence's clock the next change is due a pace after the last
      // one was due, whenever the tick came.
      lastChange = phased ? lastChange + std::chrono::seconds(pace) : now;
      ++changes;
      if (phased) changedAt += " " + std::to_string(static_cast<int>(since(silentFrom) + 0.5));
      if (download.task().networkChanged()) download.task().dispatch();
    }
  }, 400, phased ? 0.1 : 1.0);
  const double seconds = since(began);
  reportBounded(name.c_str(), download, data, pool.sent(), seconds, ended);
  std::printf("    changes %d, failed %d times, requests %zu\n", changes, failures, pool.requestCount());
  if (phased && back != std::chrono::steady_clock::time_point::max())
    std::printf("    ended %.1f s after the link came back; changes at (s of the silence):%s\n", since(back),
                changedAt.c_str());
}

// Silent for 100 s with no network change, and with one every 20 s; 150 s
// with one every 2 s (faster than a request made again can show a byte).
void silent() {
  silentLink("silent 100 s", 0, 100);
  silentLink("silent 100 s, the network changing every 20 s", 20, 100);
  silentLink("silent 150 s, the network changing every 2 s", 2, 150);
}

// A node that sheds load with a 503 every so many ranges asked (GET
// requests), in ranges of 1 MiB.
void refused() {
  struct Row {
    const char* name;
    int64_t mib;
    int every;
  };
  const Row rows[] = {
      {"503 every 12th range, 32 MiB", 32, 12},
      {"503 every 5th range, 32 MiB", 32, 5},
      {"503 every 40th range, 128 MiB", 128, 40},
      {"503 every 2nd range, 32 MiB", 32, 2},
  };
  for (const Row& row : rows) {
    clean();
    const std::string data = bytesOf(row.mib * kMiB, static_cast<uint32_t>(9 + row.every));
    NodePoolOptions options;
    options.nodes = 1;
    options.names = NodePoolOptions::Names::kOne;
    options.refuseEvery = row.every;
    NodePool pool(data, options);
    const auto began = std::chrono::steady_clock::now();
    Download download(pool.url());
    download.runToEnd();
    report(row.name, download, data, pool.sent(), since(began));
  }
}

// A 416 naming fewer bytes than the probe and the record, under the ETag
// held.
void shortAnswer() {
  const std::string data = bytesOf(4 * kMiB, 8);
  clean();
  NodePoolOptions options;
  options.nodes = 1;
  options.names = NodePoolOptions::Names::kOne;
  options.shortFrom = 3'670'016;
  NodePool pool(data, options);
  Download download(pool.url());
  download.runToEnd();
  report("a 416 shorter than held", download, data, pool.sent(), 0);
}

// Pools whose nodes name the file in other ways: some without a
// validator, weak ETags, an ETag new at every answer, dates only, more
// nodes than the names kept, every range answered whole, the length never
// told. A download paused at a third and resumed.
void names() {
  using Names = NodePoolOptions::Names;
  struct Row {
    const char* name;
    int nodes;
    std::vector<Names> nodeNames;
    bool ignoreRanges;
    bool hideLength;
  };
  const int64_t size = sizeMib * kMiB;
  const std::string data = bytesOf(size, 9);
  const Row rows[] = {
      {"2 nodes, one ETag and one none", 2, {Names::kPerNode, Names::kNone}, false, false},
      {"3 nodes, two ETags and one none", 3, {Names::kPerNode, Names::kPerNode, Names::kNone}, false, false},
      {"2 nodes, one ETag and one weak", 2, {Names::kPerNode, Names::kWeak}, false, false},
      {"1 node, an ETag new at every answer", 1, {Names::kPerAnswer}, false, false},
      {"2 nodes, dates of their own", 2, {Names::kDate}, false, false},
      {"2 nodes, a date and an ETag", 2, {Names::kDate, Names::kPerNode}, false, false},
      {"40 nodes in turn", 40, {Names::kPerNode}, false, false},
      {"2 nodes, every range whole", 2, {Names::kPerNode}, true, false},
      {"2 nodes, the length never told", 2, {Names::kPerNode}, false, true},
      {"1 node, the length never told", 1, {Names::kPerNode}, false, true},
  };
  for (const Row& row : rows) {
    clean();
    NodePoolOptions options;
    options.nodes = row.nodes;
    options.nodeNames = row.nodeNames;
    options.ignoreRanges = row.ignoreRanges;
    options.hideLength = row.hideLength;
    NodePool pool(data, options);
    const auto began = std::chrono::steady_clock::now();
    Download download(pool.url());
    // Paused at a third and resumed, so that bytes are held from another run.
    download.runTo(size / 3, [&] { download.task().control("pause"); });
    download.task().control("resume");
    download.runToEnd();
    report(row.name, download, data, pool.sent(), since(began));
  }
}

// A publish that reaches the nodes of a pool one after another: a download
// under way meets the old and the new version at once, the new one
// differing from the old in its head and tail, or the same up to its
// middle; every node serves the new one from two thirds of the download on,
// or the pool stays so to the end.
void publishing() {
  const int64_t size = sizeMib * kMiB;
  const std::string first = bytesOf(size, 10);
  for (const bool sameHead : {false, true}) {
    const std::string second =
        sameHead ? first.substr(0, static_cast<size_t>(size / 2)) + bytesOf(size - size / 2, 12) : editedOf(first, 11);
    for (const bool staysMixed : {false, true}) {
      for (const int nodes : {2, 4}) {
        clean();
        NodePoolOptions options;
        options.nodes = nodes;
        options.bytesPerSecond = 8 * kMiB;
        NodePool pool(first, options);
        const auto began = std::chrono::steady_clock::now();
        Download download(pool.url());
        // Half the nodes have the new version from a third of the file on.
        download.runTo(size / 3, [&] { download.task().control("pause"); });
        for (int node = 1; node < nodes; node += 2) pool.publishOn(node, second);
        download.task().control("resume");
        if (!staysMixed) {
          download.runTo(size * 2 / 3, [&] { download.task().control("pause"); });
          pool.publish(second);
          download.task().control("resume");
        }
        download.runToEnd();
        const std::string name = std::to_string(nodes) + " nodes, " + (sameHead ? "same head" : "head and tail") +
                                 (staysMixed ? ", stays mixed" : "") + versionOf(download, first, second);
        report(name.c_str(), download, staysMixed ? first : second, pool.sent(), since(began));
      }
    }
  }
}

// More nodes than the names kept (or an ETag new at every answer), ranges
// sent whatever If-Range says, and the file published again on every node
// at 6 MiB of 16 held, 4 KiB changed in every MiB: where the ranges meet (the
// end of each MiB), or inside them (at 512 KiB of each).
void pastNames() {
  using Names = NodePoolOptions::Names;
  constexpr int64_t kSize = 16 * kMiB;
  const std::string first = bytesOf(kSize, 15);
  const std::string changed = bytesOf(4096, 16);
  for (const bool meet : {true, false}) {
    std::string second = first;
    for (int64_t mib = 0; mib < kSize / kMiB; ++mib)
      second.replace(static_cast<size_t>(mib * kMiB + (meet ? kMiB - 8192 : kMiB / 2)), changed.size(), changed);
    for (const int nodes : {40, 1}) {
      clean();
      NodePoolOptions options;
      options.nodes = nodes;
      options.names = nodes == 1 ? Names::kPerAnswer : Names::kPerNode;
      NodePool pool(first, options);
      pool.publishAt(6 * kMiB - kMiB / 2, second);
      const auto began = std::chrono::steady_clock::now();
      Download download(pool.url());
      download.runToEnd();
      const std::string name = std::string(nodes == 1 ? "an ETag per answer" : "40 nodes") +
                               (meet ? ", changed where ranges meet" : ", changed inside ranges") +
                               versionOf(download, first, second);
      report(name.c_str(), download, second, pool.sent(), since(began));
    }
  }
}


// Refusal storms and nodes that stop giving bytes.
void storms() {
  struct Row {
    const char* name;
    int every;
    int from;
    int status;
    const char* retry;
    int nodes;
    int64_t drop;
  };
  const Row rows[] = {
      {"429 every range, no Retry-After", 1, 0, 429, "", 1, 0},
      {"429 every range, Retry-After 5", 1, 0, 429, "5", 1, 0},
      {"429 every range, Retry-After huge", 1, 0, 429, "99999999999999999999", 1, 0},
      {"503 every range, Retry-After 2099 date", 1, 0, 503, "Wed, 21 Oct 2099 07:28:00 GMT", 1, 0},
      {"503 every range, Retry-After junk", 1, 0, 503, "soon", 1, 0},
      {"bytes, then 503 always", 0, 2, 503, "", 1, 0},
      {"bytes, then 503 always, Retry-After 2", 0, 2, 503, "2", 1, 0},
      {"503 every 2nd, Retry-After 1", 2, 0, 503, "1", 1, 0},
      {"2 nodes, cut at 16 KiB", 0, 0, 503, "", 2, 16 * 1024},
      {"2 nodes, cut at 20 KiB", 0, 0, 503, "", 2, 20 * 1024},
      {"40 nodes, cut at 16 KiB", 0, 0, 503, "", 40, 16 * 1024},
      {"2 nodes, cut at 16 KiB, 503 every 2nd", 2, 0, 503, "", 2, 16 * 1024},
      {"2 nodes, 503 every 5th", 5, 0, 503, "", 2, 0},
      {"40 nodes, 503 every 5th", 5, 0, 503, "", 40, 0},
      {"2 nodes, 404 every 2nd", 2, 0, 404, "", 2, 0},
      {"40 nodes, 429 every 3rd, Retry-After 1", 3, 0, 429, "1", 40, 0},
      {"40 nodes, 503 every 3rd", 3, 0, 503, "", 40, 0},
      {"40 nodes, 503 every 4th", 4, 0, 503, "", 40, 0},
      {"8 nodes, 503 every 3rd", 3, 0, 503, "", 8, 0},
      {"2 nodes, 503 every 3rd", 3, 0, 503, "", 2, 0},
      {"3 nodes, 503 every 3rd", 3, 0, 503, "", 3, 0},
      {"4 nodes, 503 every 2nd", 2, 0, 503, "", 4, 0},
  };
  const char* only = std::getenv("ROW");
  for (const Row& row : rows) {
    if (only != nullptr && std::strstr(row.name, only) == nullptr) continue;
    clean();
    const std::string data = bytesOf((std::getenv("MIB") ? std::atoll(std::getenv("MIB")) : 4) * kMiB, 21);
    NodePoolOptions options;
    options.nodes = row.nodes;
    options.names = row.nodes == 1 ? NodePoolOptions::Names::kOne : NodePoolOptions::Names::kPerNode;
    options.refuseEvery = row.every;
    options.refuseFrom = row.from;
    options.refusal = row.status;
    options.retryAfterText = row.retry;
    options.dropEvery = row.drop;
    if (std::getenv("DEAD") != nullptr) {
      options.refuseEvery = 0;
      options.refuseNode = std::atoi(std::getenv("DEAD"));
    }
    if (std::getenv("PERCENT") != nullptr) {
      options.refuseEvery = 0;
      options.refusePercent = std::atoi(std::getenv("PERCENT"));
    }
    NodePool pool(data, options);
    const auto began = std::chrono::steady_clock::now();
    Download download(pool.url());
    const bool ended = download.runToEnd(nullptr, 400);
    reportBounded(row.name, download, data, pool.sent(), since(began), ended);
    std::printf("    requests %zu\n", pool.requestCount());
  }
}

// A link silent after 1.3 MB while the network changes every 1, 2 or 4 s
// (PACE), back after 150 s or never (SILENCE, negative); with PHASE=N the
// changes fall N s after the silence began and every PACE s from there.
void paces() {
  const int pace = std::getenv("PACE") ? std::atoi(std::getenv("PACE")) : 2;
  const int silence = std::getenv("SILENCE") ? std::atoi(std::getenv("SILENCE")) : 150;
  const double phase = std::getenv("PHASE") ? std::atof(std::getenv("PHASE")) : -1;
  std::string name = "silent " + std::to_string(silence) + " s, a change every " + std::to_string(pace) + " s";
  if (phase >= 0) name += ", from " + std::to_string(static_cast<int>(phase)) + " s";
  silentLink(name, pace, silence, phase);
}

// A partial file put back from a copy taken at a pause, by a tool, after
// the server published another version and 2 MiB of it were held; with its
// validator file or without. And bytes written past what the file beside
// vouches for (a kill between them), with and without a new version.
void restores() {
  const std::string one = bytesOf(8 * kMiB, 13);
  const std::string two = editedOf(one, 14);
  const std::string backup = directory + "/backup";
  const char* tools[] = {"cp", "cp -a", "rsync -a", "cat", "cp -al", "mv"};
  const char* only = std::getenv("ROW");
  for (const int kind : {0, 1, 2}) {
    const bool beside = kind == 1;
    const bool same = kind == 2;
    for (const char* tool : tools) {
      const std::string label =
          std::string(tool) + (beside ? ", with its validator file" : same ? ", the server's file the same" : "");
      if (only != nullptr && label.find(only) == std::string::npos) continue;
      clean();
      std::system(("rm -rf '" + backup + "' && mkdir -p '" + backup + "'").c_str());
      NodePoolOptions options;
      options.nodes = 1;
      options.names = NodePoolOptions::Names::kOne;
      options.bytesPerSecond = 2 * kMiB;
      NodePool pool(one, options);
      Download download(pool.url());
      download.runTo(3 * kMiB, [&] { download.task().control("pause"); });
      const std::string partial = download.partialPath();
      const std::string validator = partial + logic::download::kValidatorSuffix;
      std::system(("cp -a '" + partial + "' '" + validator + "' '" + backup + "/'").c_str());
      if (!same) pool.publish(two);
      download.task().control("resume");
      download.task().dispatch();
      if (!same) download.runUntil([&] { return download.task().finishedSize() < 3 * kMiB; });
      download.runUntil([&] { return download.task().finishedSize() >= (same ? 5 : 2) * kMiB; });
      download.task().control("pause");
      download.ended();
      const std::string name = partial.substr(partial.rfind('/') + 1);
      std::string restore;
      for (const std::string& file : beside ? std::vector<std::string>{partial, validator}
                                            : std::vector<std::string>{partial}) {
        const std::string from = backup + "/" + file.substr(file.rfind('/') + 1);
        if (std::strcmp(tool, "cat") == 0)
          restore += "cat '" + from + "' > '" + file + "';";
        else if (std::strcmp(tool, "cp -al") == 0 || std::strcmp(tool, "mv") == 0)
          restore += "rm -f '" + file + "' && " + tool + " '" + from + "' '" + file + "';";
        else
          restore += std::string(tool) + " '" + from + "' '" + file + "';";
      }
      std::system(restore.c_str());
      const int64_t sentBefore = pool.sent();
      download.task().control("resume");
      const auto began = std::chrono::steady_clock::now();
      const bool ended = download.runToEnd(nullptr, 120);
      const std::string row = "put back by " + label + versionOf(download, one, two);
      reportBounded(row.c_str(), download, same ? one : two, pool.sent() - sentBefore, since(began), ended);
    }
  }
  // 4 KiB between the digest's samples rewritten in place, the file made
  // longer with the server's next bytes (what the transfer itself would
  // have written before a kill): the digest cannot tell.
  if (only == nullptr || std::strcmp(only, "between") == 0) {
    clean();
    NodePoolOptions options;
    options.nodes = 1;
    options.names = NodePoolOptions::Names::kOne;
    options.bytesPerSecond = 2 * kMiB;
    NodePool pool(one, options);
    Download download(pool.url());
    download.runTo(3 * kMiB, [&] { download.task().control("pause"); });
    const int64_t held = download.task().finishedSize();
    const int64_t span = held - 2 * 65536 - 4096;
    const int64_t at = 65536 + span * 31 / 63 + 4096 + (span / 63 - 8192) / 2;
    std::string bytes = readAll(download.partialPath());
    bytes.replace(static_cast<size_t>(at), 4096, std::string(4096, 'x'));
    bytes += one.substr(static_cast<size_t>(held), static_cast<size_t>(kMiB));
    std::system(("cp '" + download.partialPath() + "' /dev/null").c_str());
    {
      std::ofstream out(download.partialPath(), std::ios::binary | std::ios::in | std::ios::out);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    download.task().control("resume");
    const bool ended = download.runToEnd(nullptr, 120);
    const std::string row = std::string("4 KiB rewritten between samples, longer") + versionOf(download, one, two);
    reportBounded(row.c_str(), download, one, pool.sent(), 0, ended);
  }
  for (const bool published : {false, true}) {
    if (only != nullptr && std::strcmp(only, "kill") != 0) continue;
    clean();
    NodePoolOptions options;
    options.nodes = 1;
    options.names = NodePoolOptions::Names::kOne;
    options.bytesPerSecond = 2 * kMiB;
    NodePool pool(one, options);
    Download download(pool.url());
    download.runTo(3 * kMiB, [&] { download.task().control("pause"); });
    const int64_t held = download.task().finishedSize();
    {
      std::ofstream out(download.partialPath(), std::ios::binary | std::ios::app);
      out.write(one.data() + held, static_cast<std::streamsize>(kMiB));
    }
    if (published) pool.publish(two);
    const int64_t sentBefore = pool.sent();
    download.restart();
    download.task().control("resume");
    const bool ended = download.runToEnd(nullptr, 120);
    const std::string row = std::string("1 MiB past the file beside") + (published ? ", published again" : "") +
                            versionOf(download, one, two);
    reportBounded(row.c_str(), download, published ? two : one, pool.sent() - sentBefore, 0, ended);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string only;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--case=", 7) == 0) only = argv[i] + 7;
    if (std::strncmp(argv[i], "--size-mib=", 11) == 0) sizeMib = std::atoll(argv[i] + 11);
    if (std::strncmp(argv[i], "--dir=", 6) == 0) directory = argv[i] + 6;
  }
  if (directory.empty()) {
    char folder[] = "/tmp/download-pool-bench-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return 1;
    directory = folder;
  }
  curl_global_init(CURL_GLOBAL_NOTHING);
  // LOG=1: the transfers' lines on standard error.
  if (std::getenv("LOG") != nullptr && core::common::Log::createInstance()) {
    core::common::Log::instance()->setLevels(0xff);
    core::common::Log::instance()->setTypes(0);
    core::common::Log::instance()->setOutputCallback(
        [](void*, uint32_t, const char* format, va_list args) {
          std::vfprintf(stderr, format, args);
          std::fputc('\n', stderr);
        },
        nullptr);
  }
  const std::pair<const char*, void (*)()> cases[] = {
      {"pauses", [] { stops(false); }}, {"plays", [] { stops(true); }}, {"outages", outages},
      {"twenty", twenty},                {"drops", drops},               {"republished", republished},
      {"silent", silent},                {"short", shortAnswer},         {"names", names},
      {"publishing", publishing},       {"pastnames", pastNames},         {"refused", refused},
      {"storms", storms},               {"paces", paces},               {"restores", restores},
  };
  for (const auto& [name, run] : cases)
    if (only.empty() || only == name) run();
  clean();
  return 0;
}

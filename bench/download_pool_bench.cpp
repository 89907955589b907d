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
// names, publishing, pastnames, refused (all of them without --case).
// --size-mib sets the file of "pauses" and "plays" (default 512); --dir the
// folder the downloads are written in (default: a new one under /tmp).
#include <curl/curl.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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
  // Runs to the end: a wait for the host is waited out, and between tries
  // tick (every second, real time) may change the network.
  void runToEnd(const std::function<void()>& tick = nullptr) {
    task_->dispatch();
    for (;;) {
      runUntil([] { return false; }, 1.0);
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
      if (task_->state() == Item::kFailed && task_->networkFailed() && tick) continue;
      return;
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

// 4 MiB at 1 MiB/s, silent for a while after 1.3 MB: 100 s with no
// network change, and with one every 20 s; 150 s with one every 2 s (faster
// than a request made again can show a byte).
void silent() {
  const std::string data = bytesOf(4 * kMiB, 7);
  struct Row {
    const char* name;
    int pace;  // s between network changes; 0: none
    int silence;
  };
  const Row rows[] = {
      {"silent 100 s", 0, 100},
      {"silent 100 s, the network changing every 20 s", 20, 100},
      {"silent 150 s, the network changing every 2 s", 2, 150},
  };
  for (const Row& row : rows) {
    clean();
    NodePoolOptions options;
    options.nodes = 1;
    options.names = NodePoolOptions::Names::kOne;
    options.bytesPerSecond = kMiB;
    NodePool pool(data, options);
    const auto began = std::chrono::steady_clock::now();
    auto silentFrom = std::chrono::steady_clock::time_point::max();
    auto lastChange = began;
    Download download(pool.url());
    download.runToEnd([&] {
      const auto now = std::chrono::steady_clock::now();
      if (silentFrom == std::chrono::steady_clock::time_point::max() && download.task().finishedSize() >= 1'300'000) {
        silentFrom = now;
        pool.setSilent(true);
      }
      if (now - silentFrom >= std::chrono::seconds(row.silence)) pool.setSilent(false);
      if (row.pace > 0 && now - lastChange >= std::chrono::seconds(row.pace)) {
        lastChange = now;
        if (download.task().networkChanged()) download.task().dispatch();
      }
    });
    report(row.name, download, data, pool.sent(), since(began));
  }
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
  const std::pair<const char*, void (*)()> cases[] = {
      {"pauses", [] { stops(false); }}, {"plays", [] { stops(true); }}, {"outages", outages},
      {"twenty", twenty},                {"drops", drops},               {"republished", republished},
      {"silent", silent},                {"short", shortAnswer},         {"names", names},
      {"publishing", publishing},       {"pastnames", pastNames},         {"refused", refused},
  };
  for (const auto& [name, run] : cases)
    if (only.empty() || only == name) run();
  clean();
  return 0;
}

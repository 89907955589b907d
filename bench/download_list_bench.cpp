// A download list at its capacity against an empty one: how long the local
// server keeps the player waiting while the download manager works. The
// engine runs in this process on a data directory whose state file holds
// --records records (about 800 bytes each, as long URLs and paths make them;
// most finished or paused, --pending of them pending on a closed port, so
// their transfers fail and the next ones start all along). For --seconds a
// prober asks "/state/ok" every 10 ms on a new connection while a driver
// pauses, resumes, moves and re-adds tasks five times a second; with
// --listing, a lister asks "/state/downloads?format=json" every 2 s instead,
// as the application's downloads screen does. The same runs on an empty list
// first. Prints the waits of "/state/ok" (median, p99, worst) and of the
// driver's (or lister's) requests for both lists, their ratios, the time of
// one listing of the tasks, and then the time of --adds adds one by one into
// a list --adds short of capacity.
//
//   download_list_bench [--records=10000] [--pending=30] [--seconds=30] [--adds=1000] [--listing]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/common/encoding.h"
#include "engine/core/entrance/api/modules.h"
#include "engine/core/entrance/main_service.h"
#include "engine/json/value.h"
#include "engine/logic/download/item.h"
#include "engine/logic/download/manager.h"
#include "testing/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using logic::download::Item;
using logic::download::Manager;

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// GET target on a new connection; the time to the whole reply in ms, or a
// negative value when the reply did not come.
double timedGet(int port, const std::string& target) {
  const Clock::time_point start = Clock::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  std::string reply;
  char buffer[65536];
  for (;;) {
    const size_t head = reply.find("\r\n\r\n");
    if (head != std::string::npos) {
      const size_t field = reply.find("Content-Length: ");
      if (field != std::string::npos && field < head &&
          reply.size() >= head + 4 + std::strtoul(reply.c_str() + field + 16, nullptr, 10))
        break;
    }
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    reply.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  if (reply.compare(0, 12, "HTTP/1.1 200") != 0) return -1;
  return millisSince(start);
}

struct Waits {
  std::vector<double> millis;
  int failures = 0;
  double at(double fraction) {
    if (millis.empty()) return 0;
    std::sort(millis.begin(), millis.end());
    return millis[std::min(millis.size() - 1, static_cast<size_t>(fraction * static_cast<double>(millis.size())))];
  }
  double worst() { return millis.empty() ? 0 : *std::max_element(millis.begin(), millis.end()); }
};

std::string recordPath(const std::string& root, size_t i) {
  char name[96];
  std::snprintf(name, sizeof name, "match-%05zu-highlights-full-length-with-commentary.ts", i);
  return root + "/season/competition/round/offline/" + name;
}

// A state file of records finished or paused, and pending ones whose
// transfers fail at once (a closed port).
void writeStateFile(const std::string& data, size_t records, size_t pending) {
  const std::string root = data + "/downloads";
  json::Value state(json::objectValue);
  json::Value& items = state["items"];
  items = json::Value(json::arrayValue);
  for (size_t i = 0; i < records; ++i) {
    Item item;
    item.state = i < pending ? Item::kPending : (i % 2 == 0 ? Item::kFinished : Item::kPaused);
    item.priority = static_cast<int32_t>(i + 1);
    item.id = "task-" + std::to_string(i);
    item.url = "http://127.0.0.1:1/vod/segments/" + std::to_string(i) +
               "/index.ts?stream=highlights-full-length-with-commentary&vrsVideoInfoId=" + std::to_string(i) +
               "&quality=1080p&token=0123456789abcdef0123456789abcdef";
    item.appTag = "sportscast";
    item.name = "Highlights of match " + std::to_string(i) + ", full length, with commentary";
    item.protocol = "http";
    item.filePath = recordPath(root, i);
    item.tempPath = item.filePath + ".tmp";
    item.fileName = item.filePath.substr(item.filePath.rfind('/') + 1);
    item.fileExt = "ts";
    item.size = 734'003'200;
    item.finishedSize = item.state == Item::kFinished ? item.size : 1'048'576;
    item.progress = item.state == Item::kFinished ? 100 : 0;
    item.createTime = 1'700'000'000'000'000;
    item.toJson(items[static_cast<int>(i)], false);
  }
  state["lastSaveTime"] = int64_t{1'700'000'000'000'000};
  ::mkdir(root.c_str(), 0700);
  ::mkdir((root + "/season").c_str(), 0700);
  ::mkdir((root + "/season/competition").c_str(), 0700);
  ::mkdir((root + "/season/competition/round").c_str(), 0700);
  ::mkdir((root + "/season/competition/round/offline").c_str(), 0700);
  FILE* file = std::fopen((data + "/" + Manager::kStateFileName).c_str(), "wb");
  const std::string text = state.toFastString();
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
}

std::string addTarget(const char* route, const std::string& url, const std::string& path, const std::string& id) {
  return std::string(route) + "?enc=base64&url=" + core::common::urlEncode(core::common::base64Encode(url)) +
         "&filepath=" + core::common::urlEncode(path) + "&taskid=" + id;
}

struct Phase {
  Waits probes;
  Waits actions;
  double startMillis = 0;
  // The first listing and the median of four more.
  double firstListingMillis = 0;
  Waits listings;
};

// The listing the application's downloads screen asks for, and how often.
constexpr const char* kListingTarget = "/state/downloads?format=json";
constexpr auto kListingInterval = std::chrono::seconds(2);

// Starts an engine on the data directory, probes it and drives it (or lists
// its tasks).
bool runPhase(const std::string& data, size_t records, int seconds, bool listing, Phase& phase) {
  core::entrance::MainService engine;
  const Clock::time_point start = Clock::now();
  if (!engine.initialize("port=0&log_type=0&data_dir=" + data)) return false;
  const int port = engine.port();
  // The engine answers once its start (the list's load) is over.
  while (timedGet(port, "/state/ok") < 0 && millisSince(start) < 600'000) {
  }
  phase.startMillis = millisSince(start);

  std::atomic<bool> done{false};
  std::thread prober([&] {
    while (!done) {
      const double wait = timedGet(port, "/state/ok");
      if (wait < 0)
        ++phase.probes.failures;
      else
        phase.probes.millis.push_back(wait);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
  while (listing && Clock::now() < end) {
    const Clock::time_point next = Clock::now() + kListingInterval;
    const double wait = timedGet(port, kListingTarget);
    if (wait < 0)
      ++phase.actions.failures;
    else
      phase.actions.millis.push_back(wait);
    std::this_thread::sleep_until(std::min(next, end));
  }
  const size_t reach = std::max<size_t>(records, 1);
  for (size_t turn = 0; !listing && Clock::now() < end; ++turn) {
    // Paused and finished records away from the pending front.
    const size_t index = records > 100 ? 100 + (turn * 37) % (records - 100) : turn % reach;
    const std::string id = "task-" + std::to_string(index);
    std::string target;
    switch (turn % 6) {
      case 0:
        target = "/download/pause?taskid=" + id;
        break;
      case 1:
        target = "/download/resume?taskid=" + id;
        break;
      case 2:
        target = "/download/up?taskid=" + id;
        break;
      case 3:
        target = "/download/down?taskid=" + id;
        break;
      case 4:
        target = "/download/pause?taskid=" + id;
        break;
      default:
        target = addTarget("/download/readd", "http://127.0.0.1:1/readd/" + id + ".ts",
                           recordPath("season/competition/round/offline", index), id);
        break;
    }
    const double wait = timedGet(port, target);
    if (wait < 0)
      ++phase.actions.failures;
    else
      phase.actions.millis.push_back(wait);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  done = true;
  prober.join();
  // What a client that lists the tasks waits (not part of the probing).
  phase.firstListingMillis = timedGet(port, "/state/downloads");
  for (int i = 0; i < 4; ++i) phase.listings.millis.push_back(timedGet(port, "/state/downloads"));
  engine.exit();
  return true;
}

void printPhase(const char* name, Phase& phase) {
  std::printf("%-22s %9.0f %9.2f %9.2f %9.2f %6d %9.2f %9.2f %9.2f %6d\n", name, phase.startMillis,
              phase.probes.at(0.5), phase.probes.at(0.99), phase.probes.worst(), phase.probes.failures,
              phase.actions.at(0.5), phase.actions.at(0.99), phase.actions.worst(), phase.actions.failures);
}

}  // namespace

int main(int argc, char** argv) {
  size_t records = Manager::kCapacity;
  size_t pending = 30;
  int seconds = 30;
  size_t adds = 1000;
  bool listing = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--listing") == 0) listing = true;
    if (std::strncmp(argv[i], "--records=", 10) == 0) records = std::strtoul(argv[i] + 10, nullptr, 10);
    if (std::strncmp(argv[i], "--pending=", 10) == 0) pending = std::strtoul(argv[i] + 10, nullptr, 10);
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) seconds = std::max(1, std::atoi(argv[i] + 10));
    if (std::strncmp(argv[i], "--adds=", 7) == 0) adds = std::strtoul(argv[i] + 7, nullptr, 10);
  }
  records = std::min(records, Manager::kCapacity);
  adds = std::min(adds, records);
  core::entrance::installModules();
  testing_support::TempDir work;

  Phase empty;
  Phase full;
  const std::string emptyData = work.file("empty");
  const std::string fullData = work.file("full");
  ::mkdir(emptyData.c_str(), 0700);
  ::mkdir(fullData.c_str(), 0700);
  writeStateFile(emptyData, 0, 0);
  writeStateFile(fullData, records, pending);
  if (!runPhase(emptyData, 0, seconds, listing, empty) || !runPhase(fullData, records, seconds, listing, full)) {
    std::fprintf(stderr, "the engine did not start\n");
    return 2;
  }
  struct stat file {};
  ::stat((fullData + "/" + Manager::kStateFileName).c_str(), &file);
  std::printf("%zu records (%zu pending, a state file of %lld bytes), %d s of probing, load average at the end: ",
              records, pending, static_cast<long long>(file.st_size), seconds);
  if (FILE* load = std::fopen("/proc/loadavg", "r")) {
    char text[64] = {};
    if (std::fgets(text, sizeof text, load) != nullptr) std::fputs(text, stdout);
    std::fclose(load);
  }
  if (listing) std::printf("a listing (%s) every 2 s in place of the actions\n", kListingTarget);
  const char* act = listing ? "lst" : "act";
  std::printf("%-22s %9s %9s %9s %9s %6s %5s p50 %5s p99 %3s worst %6s\n", "list", "start ms", "ok p50", "ok p99",
              "ok worst", "fail", act, act, act, "fail");
  printPhase("empty", empty);
  printPhase("full", full);
  std::printf("ratio full / empty: /state/ok worst %.2f, p99 %.2f; %s p99 %.2f\n",
              full.probes.worst() / std::max(empty.probes.worst(), 1e-3),
              full.probes.at(0.99) / std::max(empty.probes.at(0.99), 1e-3), listing ? "listings" : "actions",
              full.actions.at(0.99) / std::max(empty.actions.at(0.99), 1e-3));
  std::printf("listing (/state/downloads), first and median of the next four: empty %.2f, %.2f ms; full %.2f, "
              "%.2f ms\n",
              empty.firstListingMillis, empty.listings.at(0.5), full.firstListingMillis, full.listings.at(0.5));

  // Adds one by one into a list that reaches its capacity with the last.
  if (adds > 0) {
    const std::string addData = work.file("adds");
    ::mkdir(addData.c_str(), 0700);
    writeStateFile(addData, records - adds, 0);
    core::entrance::MainService engine;
    if (!engine.initialize("port=0&log_type=0&data_dir=" + addData)) return 2;
    const int port = engine.port();
    while (timedGet(port, "/state/ok") < 0) {
    }
    Waits each;
    const Clock::time_point start = Clock::now();
    for (size_t i = 0; i < adds; ++i) {
      const std::string id = "new-" + std::to_string(i);
      const double wait = timedGet(port, addTarget("/download/add", "http://127.0.0.1:1/new/" + id + ".ts",
                                                   "new/" + id + ".ts", id));
      if (wait < 0)
        ++each.failures;
      else
        each.millis.push_back(wait);
    }
    const double total = millisSince(start);
    std::printf("%zu adds one by one up to %zu records: %.2f s, per add p50 %.2f ms, p99 %.2f ms, worst %.2f ms, "
                "%d failed\n",
                adds, records, total / 1000, each.at(0.5), each.at(0.99), each.worst(), each.failures);
    engine.exit();
  }
  return 0;
}

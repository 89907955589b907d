#include "engine/core/common/system_stats.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace core::common {

namespace {

// Linux figures. Memory: MemTotal, MemFree, Buffers, Cached and MemAvailable
// of /proc/meminfo (free + buffers + cached when the kernel has no
// MemAvailable). CPU: the summed "cpu" line of /proc/stat. Process:
// /proc/self/stat, with the CPU usage averaged over the process's life.
class LinuxSystemFacts : public SystemFacts {
 public:
  int64_t cpuCount() override {
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? count : 0;
  }

  bool cpuTicks(CpuTimes& out) override {
    std::ifstream in("/proc/stat");
    std::string label;
    CpuTimes sample;
    if (!(in >> label) || label != "cpu") return false;
    if (!(in >> sample.userTime >> sample.niceTime >> sample.systemTime >> sample.idleTime)) return false;
    out = sample;
    return true;
  }

  bool memory(MemoryInfo& out) override {
    std::ifstream in("/proc/meminfo");
    if (!in) return false;
    uint64_t total = 0, free = 0, buffers = 0, cached = 0, available = 0;
    bool haveTotal = false, haveAvailable = false;
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string name;
      uint64_t kib = 0;
      if (!(fields >> name >> kib)) continue;
      const uint64_t bytes = kib * 1024;
      if (name == "MemTotal:") {
        total = bytes;
        haveTotal = true;
      } else if (name == "MemFree:") {
        free = bytes;
      } else if (name == "Buffers:") {
        buffers = bytes;
      } else if (name == "Cached:") {
        cached = bytes;
      } else if (name == "MemAvailable:") {
        available = bytes;
        haveAvailable = true;
      }
    }
    if (!haveTotal) return false;
    out.totalBytes = total;
    out.freeBytes = free;
    out.buffersBytes = buffers;
    out.cachedBytes = cached;
    out.availableBytes = haveAvailable ? available : free + buffers + cached;
    return true;
  }

  bool disk(const std::string& path, DiskInfo& out) override {
    struct statvfs figures;
    if (statvfs(path.c_str(), &figures) != 0) return false;
    const uint64_t unit = figures.f_frsize != 0 ? figures.f_frsize : figures.f_bsize;
    out.totalBytes = static_cast<uint64_t>(figures.f_blocks) * unit;
    out.freeBytes = static_cast<uint64_t>(figures.f_bfree) * unit;
    out.availableBytes = static_cast<uint64_t>(figures.f_bavail) * unit;
    return true;
  }

  bool process(ProcessInfo& out) override {
    out.id = static_cast<uint32_t>(getpid());
    out.parentId = static_cast<uint32_t>(getppid());
    std::ifstream in("/proc/self/stat");
    std::string text;
    if (!std::getline(in, text)) return false;
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(text.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    // fields[0] is field 3 of the line (the state).
    if (fields.size() < 22) return false;
    const double ticksPerSecond = static_cast<double>(sysconf(_SC_CLK_TCK));
    if (ticksPerSecond <= 0) return false;
    const auto number = [&](size_t field) { return std::strtoull(fields[field - 3].c_str(), nullptr, 10); };
    const uint64_t userTicks = number(14);
    const uint64_t systemTicks = number(15);
    out.threadCount = static_cast<int32_t>(number(20));
    out.virtualMemorySize = number(23);
    out.physicalMemorySize = number(24) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    out.userTime = static_cast<uint64_t>(userTicks / ticksPerSecond * 1e6);
    out.kernelTime = static_cast<uint64_t>(systemTicks / ticksPerSecond * 1e6);
    out.usagePercent = 0;
    double uptime = 0;
    std::ifstream uptimeFile("/proc/uptime");
    if (uptimeFile >> uptime) {
      const double lived = uptime - number(22) / ticksPerSecond;
      if (lived > 0) out.usagePercent = (userTicks + systemTicks) / ticksPerSecond / lived * 100.0;
    }
    return true;
  }

  std::string hostName() override {
    char name[129] = {};
    if (gethostname(name, sizeof(name) - 1) != 0) return std::string();
    return std::string(name, strnlen(name, 128));
  }

  int64_t bootTime() override {
    std::ifstream in("/proc/stat");
    std::string line;
    while (std::getline(in, line)) {
      if (line.compare(0, 6, "btime ") == 0) return std::strtoll(line.c_str() + 6, nullptr, 10);
    }
    return 0;
  }
};

std::atomic<SystemFacts*> installedSystemFacts{nullptr};

}  // namespace

SystemFacts& hostSystemFacts() {
  static LinuxSystemFacts facts;
  return facts;
}

void setSystemFacts(SystemFacts* facts) { installedSystemFacts.store(facts); }

SystemFacts& systemFacts() {
  SystemFacts* facts = installedSystemFacts.load();
  return facts != nullptr ? *facts : hostSystemFacts();
}

bool System::updateCpuUsage() {
  const CpuTimes previous = times;
  SystemFacts& facts = systemFacts();
  const int64_t cpus = facts.cpuCount();
  coreCount = cpus > 0 ? cpus : 1;
  times = CpuTimes();
  CpuTimes sample;
  if (facts.cpuTicks(sample)) {
    times.userTime = sample.userTime;
    times.niceTime = sample.niceTime;
    times.systemTime = sample.systemTime;
    times.idleTime = sample.idleTime;
  }

  const int64_t busy = times.userTime + times.niceTime + times.systemTime;
  const int64_t total = times.total();
  const int64_t previousBusy = previous.userTime + previous.niceTime + previous.systemTime;
  const int64_t previousTotal = previous.total();
  if (previous.systemTime <= 0) {
    usagePercent = total > 0 ? static_cast<double>(busy) / static_cast<double>(total) * 100.0 : 0.0;
  } else if (total > previousTotal && busy > previousBusy) {
    usagePercent =
        static_cast<double>(busy - previousBusy) / static_cast<double>(total - previousTotal) * 100.0;
  } else {
    usagePercent = 0;
  }
  return true;
}

bool System::getMemoryInfo(MemoryInfo& record) {
  MemoryInfo figures;
  if (!systemFacts().memory(figures)) return false;
  record.totalBytes = figures.totalBytes;
  record.freeBytes = figures.freeBytes;
  record.buffersBytes = figures.buffersBytes;
  record.cachedBytes = figures.cachedBytes;
  record.availableBytes = figures.availableBytes;
  if (record.availableBytes < record.totalBytes)
    record.usagePercent = static_cast<double>(record.totalBytes - record.availableBytes) /
                          static_cast<double>(record.totalBytes) * 100.0;
  return true;
}

bool System::getDiskInfo(const std::string& path, DiskInfo& record) {
  DiskInfo figures;
  if (!systemFacts().disk(path, figures)) return false;
  record.totalBytes = figures.totalBytes;
  record.freeBytes = figures.freeBytes;
  record.availableBytes = figures.availableBytes;
  if (record.freeBytes < record.totalBytes)
    record.usagePercent = static_cast<double>(record.totalBytes - record.freeBytes) /
                          static_cast<double>(record.totalBytes) * 100.0;
  return true;
}

bool System::getProcessInfo(ProcessInfo& record) {
  ProcessInfo figures;
  record.creationTime = 0;
  if (!systemFacts().process(figures)) {
    record.id = static_cast<uint32_t>(getpid());
    record.parentId = static_cast<uint32_t>(getppid());
    return true;
  }
  record.id = figures.id;
  record.parentId = figures.parentId;
  record.threadCount = figures.threadCount;
  record.virtualMemorySize = figures.virtualMemorySize;
  record.physicalMemorySize = figures.physicalMemorySize;
  record.userTime = figures.userTime;
  record.kernelTime = figures.kernelTime;
  record.usagePercent = figures.usagePercent;
  return true;
}

std::string System::getProcessName() {
  ProcessInfo record;
  getProcessInfo(record);
  return record.binaryPath.substr(0, record.binaryPath.find(':'));
}

bool System::listProcesses(std::list<ProcessInfo>&) { return true; }

std::string System::getHostName() {
  std::string name = systemFacts().hostName();
  if (name.size() > 128) name.resize(128);
  return name;
}

int64_t System::getBootTime() { return systemFacts().bootTime(); }

}  // namespace core::common

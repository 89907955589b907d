#pragma once
// Host and process figures for the engine's system report and for sizing
// storage: CPU load as tick counters and a usage percentage, memory and disk
// figures, the current process's sizes, times and threads, the host name and
// the boot time. The local server owns one System and samples the CPU on its
// timer; the other figures are read on demand through the static functions.
//
// The figures come from a SystemFacts source: the system's (/proc, statvfs)
// by default; tests install their own with ScopedSystemFacts, which is how
// they choose the memory and disk figures that size the storage buckets.
#include <cstdint>
#include <list>
#include <string>

namespace core::common {

// Scheduler ticks summed over all CPUs.
struct CpuTimes {
  int64_t userTime = 0;
  int64_t niceTime = 0;
  int64_t systemTime = 0;
  int64_t idleTime = 0;
  int64_t ioWaitTime = 0;
  int64_t irqTime = 0;
  int64_t softIrqTime = 0;

  int64_t total() const {
    return userTime + niceTime + systemTime + idleTime + ioWaitTime + irqTime + softIrqTime;
  }
};

struct MemoryInfo {
  uint64_t totalBytes = 0;
  uint64_t freeBytes = 0;
  uint64_t buffersBytes = 0;
  uint64_t cachedBytes = 0;
  uint64_t availableBytes = 0;
  double usagePercent = 0;
};

struct DiskInfo {
  uint64_t totalBytes = 0;
  uint64_t freeBytes = 0;
  uint64_t availableBytes = 0;  // what an unprivileged user may still use
  double usagePercent = 0;
};

struct ProcessInfo {
  uint32_t id = 0;
  uint32_t parentId = 0;
  std::string binaryPath;
  std::string commandLine;
  std::string workingPath;
  bool zombie = false;
  int32_t threadCount = 0;
  uint64_t virtualMemorySize = 0;   // bytes
  uint64_t physicalMemorySize = 0;  // resident bytes
  uint64_t userTime = 0;            // µs
  uint64_t kernelTime = 0;          // µs
  uint64_t creationTime = 0;        // µs
  double usagePercent = 0;
};

// Where host figures come from. Each reader returns false when the figure
// cannot be read and then leaves its output alone.
class SystemFacts {
 public:
  virtual ~SystemFacts() = default;
  // Number of CPUs; 0 when unknown.
  virtual int64_t cpuCount() = 0;
  // User, nice, system and idle ticks summed over all CPUs.
  virtual bool cpuTicks(CpuTimes& out) = 0;
  // The byte figures (usagePercent is left to the caller).
  virtual bool memory(MemoryInfo& out) = 0;
  virtual bool disk(const std::string& path, DiskInfo& out) = 0;
  // Sizes, times, thread count and CPU usage of this process.
  virtual bool process(ProcessInfo& out) = 0;
  virtual std::string hostName() = 0;
  // Seconds since the epoch; 0 when unknown.
  virtual int64_t bootTime() = 0;
};

// The system's own figures (/proc, statvfs, gethostname).
SystemFacts& hostSystemFacts();
// Installs a source for the whole process; null restores the system's. The
// caller keeps ownership.
void setSystemFacts(SystemFacts* facts);
SystemFacts& systemFacts();

class ScopedSystemFacts {
 public:
  explicit ScopedSystemFacts(SystemFacts& facts) { setSystemFacts(&facts); }
  ~ScopedSystemFacts() { setSystemFacts(nullptr); }
  ScopedSystemFacts(const ScopedSystemFacts&) = delete;
  ScopedSystemFacts& operator=(const ScopedSystemFacts&) = delete;
};

// Host figures that a test sets up itself. A reader fails when its "fail"
// switch is on; disk figures are the same for every path except those in
// missingPaths.
class FixedSystemFacts : public SystemFacts {
 public:
  int64_t cpuCount() override { return cpus; }
  bool cpuTicks(CpuTimes& out) override {
    if (failCpu) return false;
    out = ticks;
    return true;
  }
  bool memory(MemoryInfo& out) override {
    if (failMemory) return false;
    out = memoryFigures;
    return true;
  }
  bool disk(const std::string& path, DiskInfo& out) override {
    for (const std::string& missing : missingPaths)
      if (missing == path) return false;
    if (failDisk) return false;
    out = diskFigures;
    return true;
  }
  bool process(ProcessInfo& out) override {
    if (failProcess) return false;
    out = processFigures;
    return true;
  }
  std::string hostName() override { return host; }
  int64_t bootTime() override { return boot; }

  int64_t cpus = 1;
  CpuTimes ticks;
  MemoryInfo memoryFigures;
  DiskInfo diskFigures;
  ProcessInfo processFigures;
  std::string host = "test-host";
  int64_t boot = 0;
  std::list<std::string> missingPaths;
  bool failCpu = false;
  bool failMemory = false;
  bool failDisk = false;
  bool failProcess = false;
};

class System {
 public:
  System() = default;
  virtual ~System() = default;

  // Takes a CPU sample. The first reports the average usage since boot,
  // later ones the usage between two samples. Always true.
  bool updateCpuUsage();

  // False, with the record untouched, when the figures cannot be read.
  static bool getMemoryInfo(MemoryInfo& record);
  // False, with the record untouched, when the path's file system cannot be
  // queried.
  static bool getDiskInfo(const std::string& path, DiskInfo& record);
  // Fills id, parent id, sizes, times, thread count and usage; the texts and
  // the zombie flag stay as they were. Always true.
  static bool getProcessInfo(ProcessInfo& record);
  // The binary path of a fresh process record up to its first ':'; empty,
  // as getProcessInfo fills no paths.
  static std::string getProcessName();
  // Other processes are not listed: true, and nothing is added.
  static bool listProcesses(std::list<ProcessInfo>& list);
  // At most 128 bytes; empty when it cannot be read.
  static std::string getHostName();
  static int64_t getBootTime();

  int64_t coreCount = 1;
  CpuTimes times;
  double usagePercent = 0;
};

}  // namespace core::common

/*
 * Answers questions about the machine in two steps. Each query first looks for an installed
 * override and returns it, even one that holds nothing; only without one does it ask the system
 * through uname, sysconf, statvfs or files under /proc and /sys. The overrides are one
 * process-wide state behind a single mutex, which is released before the machine is asked, so that
 * file reads and system calls do not hold up other threads. Machine answers are not cached.
 */
#include "platform/foundation/system_control.h"

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <sstream>

#include "platform/foundation/files.h"

namespace platform {
namespace {

// In both maps a missing entry means "ask the machine", while an entry holding nullopt means "this
// query fails".
struct SystemControlOverrides {
  std::map<std::string, std::optional<std::string>> texts;
  std::map<SystemControl::Figure, std::optional<uint64_t>> figures;
  // An empty fileSystem cannot tell an override of nothing from no override, so this flag does.
  bool fileSystemSet = false;
  std::optional<SystemControl::FileSystemSize> fileSystem;
};

std::mutex overridesMutex;
// Allocated once and never deleted, so it stays usable while static objects are destroyed at exit.
// Callers must hold overridesMutex for as long as they use the reference.
SystemControlOverrides& overrides() {
  static auto* state = new SystemControlOverrides();
  return *state;
}

std::optional<std::string> firstLineOfFile(const std::string& path) {
  auto data = readFile(path, 4096);
  if (!data) return std::nullopt;
  // Without a newline this is npos, and substr then takes the whole text.
  const size_t end = data->find('\n');
  std::string line = data->substr(0, end);
  if (line.empty()) return std::nullopt;
  return line;
}

// A "Name:   123 kB" line of /proc/meminfo, in bytes.
std::optional<uint64_t> memInfoBytes(const std::string& name) {
  auto data = readFile("/proc/meminfo", 1u << 16);
  if (!data) return std::nullopt;
  std::istringstream lines(*data);
  std::string line;
  while (std::getline(lines, line)) {
    // The colon is part of the match, so a longer name that merely starts with this one is passed
    // over.
    if (line.compare(0, name.size() + 1, name + ":") != 0) continue;
    std::istringstream fields(line.substr(name.size() + 1));
    uint64_t kib = 0;
    // Extraction skips the padding and stops before the unit: "MemAvailable:   2048 kB" gives 2048
    // * 1024 = 2097152.
    if (fields >> kib) return kib * 1024;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> machineText(const std::string& name) {
  if (name == "hw.machine") {
    struct utsname names {};
    if (::uname(&names) != 0) return std::nullopt;
    return std::string(names.machine);
  }
  if (name == "hw.model") return firstLineOfFile("/sys/devices/virtual/dmi/id/product_name");
  return std::nullopt;
}

std::optional<uint64_t> machineFigure(SystemControl::Figure figure) {
  switch (figure) {
    case SystemControl::Figure::CpuCount: {
      const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
      if (n <= 0) return std::nullopt;
      return static_cast<uint64_t>(n);
    }
    case SystemControl::Figure::PhysicalMemory: {
      const long pages = ::sysconf(_SC_PHYS_PAGES);
      const long size = ::sysconf(_SC_PAGESIZE);
      if (pages <= 0 || size <= 0) return std::nullopt;
      // Both factors are widened first, so the product does not overflow where long has 32 bits:
      // 2097152 pages of 4096 bytes are 8 GiB.
      return static_cast<uint64_t>(pages) * static_cast<uint64_t>(size);
    }
    case SystemControl::Figure::UserMemory:
      return memInfoBytes("MemAvailable");
    case SystemControl::Figure::BusFrequency:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> SystemControl::text(const std::string& name) {
  {
    std::lock_guard<std::mutex> lock(overridesMutex);
    auto& texts = overrides().texts;
    if (auto it = texts.find(name); it != texts.end()) return it->second;
  }
  return machineText(name);
}

std::optional<uint64_t> SystemControl::figure(Figure figure) {
  {
    std::lock_guard<std::mutex> lock(overridesMutex);
    auto& figures = overrides().figures;
    if (auto it = figures.find(figure); it != figures.end()) return it->second;
  }
  return machineFigure(figure);
}

std::optional<SystemControl::FileSystemSize> SystemControl::homeFileSystemSize() {
  {
    std::lock_guard<std::mutex> lock(overridesMutex);
    if (overrides().fileSystemSet) return overrides().fileSystem;
  }
  const std::string home = homeDirectory();
  // statvfs needs an existing path. If the home still is not there, the call below fails and the
  // answer is nothing.
  createDirectories(home);
  struct statvfs st {};
  if (::statvfs(home.c_str(), &st) != 0) return std::nullopt;
  FileSystemSize size;
  // statvfs counts blocks in units of f_frsize, not f_bsize.
  size.total = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
  // f_bavail leaves out the blocks reserved for privileged processes, which f_bfree would include.
  size.free = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  return size;
}

void SystemControl::overrideText(const std::string& name, std::optional<std::string> value) {
  std::lock_guard<std::mutex> lock(overridesMutex);
  overrides().texts[name] = std::move(value);
}

void SystemControl::overrideFigure(Figure figure, std::optional<uint64_t> value) {
  std::lock_guard<std::mutex> lock(overridesMutex);
  overrides().figures[figure] = value;
}

void SystemControl::overrideHomeFileSystemSize(std::optional<FileSystemSize> size) {
  std::lock_guard<std::mutex> lock(overridesMutex);
  overrides().fileSystemSet = true;
  overrides().fileSystem = size;
}

void SystemControl::resetOverrides() {
  std::lock_guard<std::mutex> lock(overridesMutex);
  overrides() = SystemControlOverrides();
}

}  // namespace platform

#pragma once
// The kernel's system tables as the application asks them: named text
// entries ("hw.machine", "hw.model"), hardware figures, and the size of the
// file system that holds the home directory.
//
// On this machine "hw.machine" is the uname machine ("x86_64") and "hw.model"
// the firmware's product name where the machine reports one. The CPU count
// is the number of online processors, physical memory the machine's RAM, user
// memory what the kernel counts as available to processes; there is no bus
// frequency. Tests install their own answers; an override of nothing makes
// that entry fail.
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

class SystemControl {
 public:
  enum class Figure { CpuCount, PhysicalMemory, UserMemory, BusFrequency };
  struct FileSystemSize {
    uint64_t total = 0;  // bytes
    uint64_t free = 0;   // bytes available to the application
  };

  // Nothing for unknown names and entries the machine lacks.
  static std::optional<std::string> text(const std::string& name);
  static std::optional<uint64_t> figure(Figure figure);
  static std::optional<FileSystemSize> homeFileSystemSize();

  static void overrideText(const std::string& name, std::optional<std::string> value);
  static void overrideFigure(Figure figure, std::optional<uint64_t> value);
  static void overrideHomeFileSystemSize(std::optional<FileSystemSize> size);
  // Back to the machine's answers.
  static void resetOverrides();
};

}  // namespace platform

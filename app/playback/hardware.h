#pragma once
// Hardware questions about the device: the model identifier and the product
// name of known models, the device family, memory, CPU count, disk space and
// the hardware address of the Wi-Fi interface en0, read from the platform's
// system tables (platform/foundation/system_control.h and
// network_interfaces.h).
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/system_control.h"
#include "platform/foundation/value.h"

class Hardware {
 public:
  // The text of a named system entry; "" when the entry cannot be read.
  static std::string getSysInfoByName(const std::string& name);
  static std::string platform();  // "hw.machine"
  static std::string hwmodel();   // "hw.model"

  // A hardware figure; 0 when it cannot be read.
  static uint64_t getSysInfo(platform::SystemControl::Figure figure);
  static uint64_t busFrequency();
  static uint64_t cpuCount();
  static uint64_t totalMemory();
  static uint64_t userMemory();
  // Nothing reads a socket buffer limit from the hardware table: always 0.
  static uint64_t maxSocketBufferSize();

  // Bytes of the file system holding the home directory; absent when it
  // cannot be read.
  static platform::Value totalDiskSpace();
  static platform::Value freeDiskSpace();

  static unsigned long platformType();
  static std::string platformString();
  static bool hasRetinaDisplay();
  // 0 iPhone, 1 iPod, 2 iPad, 3 Apple TV, 4 unknown.
  static int deviceFamily();
  // "%02X:%02X:%02X:%02X:%02X:%02X" of en0, or nothing (with a line on
  // standard output saying why).
  static std::optional<std::string> macAddress();

  // The en0 hardware address in upper case, printing failureLines[n] on
  // standard output at the n-th check that fails (no interface, no link
  // address, no room, short address). Shared with en0_mac_address.
  static std::optional<std::string> en0HardwareAddress(const std::array<const char*, 4>& failureLines);

  // The product name of a platform type.
  static std::string platformNameOfType(unsigned long type);
  // The platform type of a model identifier on a screen of the given width.
  static unsigned long platformTypeOfModel(const std::string& model, double screenWidth);
  static int deviceFamilyOfModel(const std::string& model);
};

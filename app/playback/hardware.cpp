/*
 * Answers questions about the device by reading the system tables afresh on every call and turning
 * a failed reading into a fallback: empty text, 0 or an absent value. The "hw.machine" text drives
 * both classifications, the platform type and the device family, and the type also depends on the
 * main screen's width. The functions ending in OfModel and OfType hold the rules and take their
 * input as arguments, while the ones without arguments feed them the live readings. A platform
 * type is a position in the name table, so the prefix table and the name table have to be changed
 * together.
 */
#include "app/playback/hardware.h"

#include <cstdio>
#include <string_view>

#include "platform/foundation/environment.h"
#include "platform/foundation/network_interfaces.h"

namespace {

using Figure = platform::SystemControl::Figure;

// The platform maker's model identifier of its set-top box.
constexpr std::string_view kSetTopBoxPrefix = "AppleTV";

// The order matters: kModelPrefixes and the numbers in platformTypeOfModel() are positions in this
// table, such as 10 for "iPhone 5" and 29 for "iFPGA". A name inserted in the middle would shift
// all later types. Entry 0 is also the answer for a type out of range.
constexpr const char* kPlatformNames[] = {
    "Unknown iOS device", "iPhone Simulator", "iPhone Simulator", "iPad Simulator", "Apple TV Simulator",
    "iPhone 1G",          "iPhone 3G",        "iPhone 3GS",       "iPhone 4",       "iPhone 4S",
    "iPhone 5",           "iPhone 5S",        "iPhone 6",         "iPhone 6S",      "iPod touch 1G",
    "iPod touch 2G",      "iPod touch 3G",    "iPod touch 4G",    "iPad 1G",        "iPad 2G",
    "iPad 3G",            "iPad 4G",          "Apple TV 2G",      "Apple TV 3G",    "Apple TV 4G",
    "Unknown iPhone",     "Unknown iPod",     "Unknown iPad",     "Unknown Apple TV", "iFPGA",
};

struct ModelPrefix {
  std::string_view prefix;
  unsigned long type;
};

// Longer prefixes come before the shorter ones they begin with.
constexpr ModelPrefix kModelPrefixes[] = {
    {"iPhone2", 7},   {"iPhone3", 8},   {"iPhone4", 9},   {"iPhone5S", 11}, {"iPhone5", 10},
    {"iPhone6S", 13}, {"iPhone6", 12},  {"iPod1", 14},    {"iPod2", 15},    {"iPod3", 16},
    {"iPod4", 17},    {"iPad1", 18},    {"iPad2", 19},    {"iPad3", 20},    {"iPad4", 21},
    {"AppleTV2", 22}, {"AppleTV3", 23}, {"iPhone", 25},   {"iPod", 26},     {"iPad", 27},
    {"AppleTV", 28},
};

// substr() cuts at the model's own length, so a model shorter than the prefix compares unequal
// instead of reading past its end.
bool modelStartsWith(std::string_view model, std::string_view prefix) { return model.substr(0, prefix.size()) == prefix; }

void printHardwareLine(const char* line) {
  std::printf("%s\n", line);
  // Flushed so that the line appears at once even where standard output is a pipe or a file.
  std::fflush(stdout);
}

}  // namespace

std::string Hardware::getSysInfoByName(const std::string& name) {
  return platform::SystemControl::text(name).value_or("");
}

std::string Hardware::platform() { return getSysInfoByName("hw.machine"); }
std::string Hardware::hwmodel() { return getSysInfoByName("hw.model"); }

uint64_t Hardware::getSysInfo(Figure figure) { return platform::SystemControl::figure(figure).value_or(0); }
uint64_t Hardware::busFrequency() { return getSysInfo(Figure::BusFrequency); }
uint64_t Hardware::cpuCount() { return getSysInfo(Figure::CpuCount); }
uint64_t Hardware::totalMemory() { return getSysInfo(Figure::PhysicalMemory); }
uint64_t Hardware::userMemory() { return getSysInfo(Figure::UserMemory); }
uint64_t Hardware::maxSocketBufferSize() { return 0; }

// A failed reading gives an absent value, not 0, so callers can tell it from a real size.
platform::Value Hardware::totalDiskSpace() {
  auto size = platform::SystemControl::homeFileSystemSize();
  return size ? platform::Value(size->total) : platform::Value();
}

platform::Value Hardware::freeDiskSpace() {
  auto size = platform::SystemControl::homeFileSystemSize();
  return size ? platform::Value(size->free) : platform::Value();
}

unsigned long Hardware::platformTypeOfModel(const std::string& model, double screenWidth) {
  if (model == "iFPGA") return 29;
  // The two exact models must come before the loop, where they would match only "iPhone" and get
  // 25.
  if (model == "iPhone1,1") return 5;
  if (model == "iPhone1,2") return 6;
  // The first match wins: "iPhone5,2" passes "iPhone5S" and stops at "iPhone5" with 10, while
  // "iPhone9,1" falls through to "iPhone" with 25.
  for (const auto& entry : kModelPrefixes) {
    if (modelStartsWith(model, entry.prefix)) return entry.type;
  }
  // "i386" is caught by its ending, but "x86_64" ends in "64" and needs its own comparison. The
  // size check keeps the subtraction from wrapping below zero.
  const bool simulator = (model.size() >= 2 && model.compare(model.size() - 2, 2, "86") == 0) || model == "x86_64";
  if (simulator) return screenWidth < 768.0 ? 2 : 3;
  return 0;
}

unsigned long Hardware::platformType() { return platformTypeOfModel(platform(), platform::Screen::mainScreen().width); }

std::string Hardware::platformNameOfType(unsigned long type) {
  constexpr unsigned long count = sizeof kPlatformNames / sizeof kPlatformNames[0];
  return type < count ? kPlatformNames[type] : kPlatformNames[0];
}

std::string Hardware::platformString() { return platformNameOfType(platformType()); }

// Only a scale of exactly 2 counts; a screen of scale 3 answers false.
bool Hardware::hasRetinaDisplay() { return platform::Screen::mainScreen().scale == 2.0; }

int Hardware::deviceFamilyOfModel(const std::string& model) {
  if (modelStartsWith(model, "iPhone")) return 0;
  if (modelStartsWith(model, "iPod")) return 1;
  if (modelStartsWith(model, "iPad")) return 2;
  if (modelStartsWith(model, kSetTopBoxPrefix)) return 3;
  return 4;
}

int Hardware::deviceFamily() { return deviceFamilyOfModel(platform()); }

std::optional<std::string> Hardware::en0HardwareAddress(const std::array<const char*, 4>& failureLines) {
  const unsigned index = platform::NetworkInterfaces::indexOfName(platform::NetworkInterfaces::kWiFiName);
  if (index == 0) {
    printHardwareLine(failureLines[0]);
    return std::nullopt;
  }
  auto address = platform::NetworkInterfaces::hardwareAddressOfIndex(index);
  if (!address) {
    printHardwareLine(failureLines[1]);
    return std::nullopt;
  }
  // Six bytes are formatted below, so a shorter address has to stop here.
  if (address->size() < 6) {
    printHardwareLine(failureLines[3]);
    return std::nullopt;
  }
  const auto& b = *address;
  // Six pairs of digits and five colons make 17 characters, plus the terminator.
  char text[18];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", b[0], b[1], b[2], b[3], b[4], b[5]);
  return std::string(text);
}

std::optional<std::string> Hardware::macAddress() {
  return en0HardwareAddress({"OZM: Error, if_nametoindex error", "OZM: Error, sysctl, take 1",
                             "OZM: Error, memory allocation error", "OZM: Error, sysctl, take 2"});
}

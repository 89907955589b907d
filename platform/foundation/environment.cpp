/*
 * Answers questions about the running application and its machine from process-wide state: the
 * information dictionary, the device, the orientation, the screen and a stored vendor identifier.
 * Dictionary, device override and screen each have a mutex and are handed out as copies, while the
 * orientation has no lock and belongs to the main thread. These objects are made on first use and
 * never deleted, so they outlive static destruction. The home directory's default path in turn
 * depends on the bundle identifier held here.
 */
#include "platform/foundation/environment.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>

#include "platform/foundation/files.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/user_defaults.h"
#include "platform/runloop/run_loop.h"

namespace platform {
namespace {

constexpr const char* kVendorIdentifierKey = "platform.identifierForVendor";

std::mutex deviceMutex;
// Callers hold deviceMutex. While it is empty, currentDevice() asks the system instead.
std::optional<DeviceInfo>& deviceOverride() {
  static auto* info = new std::optional<DeviceInfo>();
  return *info;
}

// The orientation of the main loop's present run.
struct OrientationState {
  uint64_t generation = 0;
  DeviceOrientation orientation = DeviceOrientation::Unknown;
};
OrientationState& orientationState() {
  static auto* state = new OrientationState();
  const uint64_t generation = RunLoop::main().generation();
  // The reset is lazy: a LandscapeLeft stored in generation 1 reads as Unknown at the first call
  // in generation 2.
  if (state->generation != generation) *state = OrientationState{generation, DeviceOrientation::Unknown};
  return *state;
}

std::mutex screenMutex;
ScreenInfo& screenInfo() {
  static auto* info = new ScreenInfo();
  return *info;
}

std::string defaultInfoPath() {
  // A variable set to empty text counts as unset.
  if (const char* env = std::getenv("PLATFORM_BUNDLE_INFO"); env && *env) return env;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  return (exe.parent_path() / "Info.json").string();
}

std::string randomUuid() {
  unsigned char bytes[16];
  std::random_device device;
  for (auto& b : bytes) b = static_cast<unsigned char>(device() & 0xff);
  // For example, 0xAB becomes 0x4B: the low four bits stay random.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  // Two bits are fixed, so 0xFF becomes 0xBF and this group starts with 8, 9, A or B.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // variant 1
  // 32 hex digits, 4 hyphens and the closing null make 37.
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

}  // namespace

// -------------------------------------------------------------------- Bundle

Bundle::Bundle() {
  // This runs while mainBundle() initializes its static, so nothing here may call mainBundle()
  // again, as homeDirectory() can.
  const std::string path = defaultInfoPath();
  // The check keeps an absent default file quiet; loadInfoFile() would log it.
  if (!path.empty() && fileExists(path)) loadInfoFile(path);
}

Bundle& Bundle::mainBundle() {
  static Bundle* const bundle = new Bundle();
  return *bundle;
}

bool Bundle::loadInfoFile(const std::string& path) {
  // Reading and parsing happen before the lock, so readers never wait for the disk. A file over
  // 1048576 bytes counts as unreadable.
  std::optional<Value> parsed;
  // Read as named, never through the home: the home's default is named
  // by these settings.
  if (FileRead found = readFileAsNamed(path, 1u << 20); found.read()) parsed = Value::parseJson(found.data);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!parsed || !parsed->isObject()) {
    info_ = Value::object();
    logLine("platform::Bundle: cannot read the information file " + path);
    return false;
  }
  info_ = *parsed;
  return true;
}

void Bundle::setInfoDictionary(const Value& info) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Keeps info_ an object whatever is passed.
  info_ = info.isObject() ? info : Value::object();
}

Value Bundle::infoDictionary() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return info_;
}

Value Bundle::objectForInfoDictionaryKey(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return info_[key];
}

std::string Bundle::bundleIdentifier() const {
  auto id = objectForInfoDictionaryKey("CFBundleIdentifier").stringValue();
  return id ? *id : "";
}

// -------------------------------------------------------------------- Device

DeviceInfo Device::currentDevice() {
  {
    std::lock_guard<std::mutex> lock(deviceMutex);
    if (deviceOverride()) return *deviceOverride();
  }
  DeviceInfo info;
  struct utsname names {};
  // When uname fails, the model and both names stay empty.
  if (::uname(&names) == 0) {
    info.model = names.machine;
    info.systemName = names.sysname;
    info.name = names.nodename;
  }
  // The application compares the system version with the phone system's
  // releases (8.0 brought notification actions), not with the kernel's.
  info.systemVersion = kDefaultSystemVersion;
  info.localizedModel = info.model;
  return info;
}

void Device::setCurrentDevice(const DeviceInfo& info) {
  std::lock_guard<std::mutex> lock(deviceMutex);
  deviceOverride() = info;
}

void Device::resetCurrentDevice() {
  std::lock_guard<std::mutex> lock(deviceMutex);
  deviceOverride().reset();
}

DeviceOrientation Device::orientation() { return orientationState().orientation; }

void Device::setOrientation(DeviceOrientation orientation) {
  // Fetching the state first applies the reset for a new run, so repeating the last run's
  // orientation posts again.
  OrientationState& state = orientationState();
  if (state.orientation == orientation) return;
  // Stored before posting, so an observer that calls orientation() gets the new value.
  state.orientation = orientation;
  NotificationCenter::defaultCenter().postNotificationName(kOrientationDidChangeNotification);
}

std::string Device::identifierForVendor() {
  static std::mutex mutex;
  // Held from lookup to store, so two threads on first use cannot make different identifiers.
  std::lock_guard<std::mutex> lock(mutex);
  auto defaults = UserDefaults::standardUserDefaults();
  if (auto stored = defaults->stringForKey(kVendorIdentifierKey); stored && !stored->empty()) return *stored;
  const std::string made = randomUuid();
  defaults->setObject(Value(made), kVendorIdentifierKey);
  return made;
}

// -------------------------------------------------------------------- Screen

ScreenInfo Screen::mainScreen() {
  std::lock_guard<std::mutex> lock(screenMutex);
  return screenInfo();
}

void Screen::setMainScreen(const ScreenInfo& info) {
  std::lock_guard<std::mutex> lock(screenMutex);
  screenInfo() = info;
}

}  // namespace platform

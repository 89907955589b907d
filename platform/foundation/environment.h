#pragma once
// Facts about the application and the machine it runs on: the main bundle's
// information dictionary (a JSON file), the device and the main screen.
//
// The information dictionary is read from the file named by the
// PLATFORM_BUNDLE_INFO environment variable, else from "Info.json" beside the
// executable; a missing or damaged file gives an empty dictionary. Keys are
// the application's own ("CFBundleIdentifier", "CFBundleName",
// "CFBundleShortVersionString", "CFBundleVersion" and its settings).
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/foundation/value.h"

namespace platform {

class Bundle {
 public:
  static Bundle& mainBundle();

  // Replaces the information dictionary with the JSON object in the file;
  // false (and an empty dictionary) when it cannot be read as an object.
  bool loadInfoFile(const std::string& path);
  void setInfoDictionary(const Value& info);
  Value infoDictionary() const;
  Value objectForInfoDictionaryKey(const std::string& key) const;
  // "CFBundleIdentifier" as text, or "" when the key is missing.
  std::string bundleIdentifier() const;

 private:
  Bundle();
  mutable std::mutex mutex_;
  Value info_ = Value::object();
};

// The platform's device orientation values.
enum class DeviceOrientation : int64_t {
  Unknown = 0,
  Portrait = 1,
  PortraitUpsideDown = 2,
  LandscapeLeft = 3,
  LandscapeRight = 4,
  FaceUp = 5,
  FaceDown = 6,
};

struct DeviceInfo {
  std::string model;           // "x86_64"
  std::string systemName;      // "Linux"
  std::string systemVersion;   // "9.0"
  std::string localizedModel;  // as model
  std::string name{};          // the name the owner gave the device: the host name
};

class Device {
 public:
  // The system version by default: a phone system release, since the
  // application's rules compare against those.
  static inline const char* const kDefaultSystemVersion = "9.0";

  // By default the machine's model and system name (uname) with the default
  // system version; tests set their own.
  static DeviceInfo currentDevice();
  static void setCurrentDevice(const DeviceInfo& info);
  static void resetCurrentDevice();
  // A random UUID text made on first use and kept in the standard user
  // defaults, so it stays the same across runs of one installation.
  static std::string identifierForVendor();

  // How the device is held. It starts Unknown with every run of the main
  // loop (a test's simulated clock); a change posts
  // kOrientationDidChangeNotification (no object, no user information) on
  // the caller's thread. Setting the orientation the device already has
  // posts nothing. Main thread only.
  static inline const char* const kOrientationDidChangeNotification = "platform.device.orientationDidChange";
  static DeviceOrientation orientation();
  static void setOrientation(DeviceOrientation orientation);
};

struct ScreenInfo {
  double width = 375.0;
  double height = 667.0;
  double scale = 2.0;
};

class Screen {
 public:
  static ScreenInfo mainScreen();
  static void setMainScreen(const ScreenInfo& info);
};

}  // namespace platform

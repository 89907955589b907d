#pragma once
// The device's audio session as the player sets it up: a category (whether
// the silent switch silences the sound), an active flag, an interruption
// listener, and listeners for two properties: the hardware output volume
// (0 to 1) and the audio route (the output the sound goes to, "Speaker" by
// default). Nothing is sounded; tests change the volume and the route, make
// the route unreadable and begin and end interruptions through the test
// entries, and the listeners hear of it on the main run loop.
//
// The application music player's volume is the same output volume: setting
// it is heard by the volume listeners like a press of the volume buttons.
//
// One session per process. Listeners are registered under an owner pointer
// and stay until removed. Thread-safe; listeners always run on the main loop.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

enum class AudioSessionCategory {
  SoloAmbientSound,  // silenced by the ring/silent switch; other audio stops
  MediaPlayback,     // plays with the switch on silent
};

class AudioSession {
 public:
  static constexpr const char* kDefaultRoute = "Speaker";
  static constexpr float kDefaultOutputVolume = 0.5f;

  // began: true when an interruption (a call, an alarm) begins, false when
  // it ends.
  using InterruptionListener = std::function<void(bool began)>;
  using VolumeListener = std::function<void(float volume)>;
  using RouteListener = std::function<void()>;

  static AudioSession& sharedInstance();

  // Initialises the session with its interruption listener. Only the first
  // call takes: later ones answer false and keep the first listener.
  bool initialize(InterruptionListener listener);
  bool isInitialized() const;

  AudioSessionCategory category() const;
  void setCategory(AudioSessionCategory category);
  bool isActive() const;
  void setActive(bool active);

  float outputVolume() const;
  // The current route's name: "" when there is no route, nothing when it
  // cannot be read.
  std::optional<std::string> currentRoute() const;

  void addOutputVolumeListener(const void* owner, VolumeListener listener);
  void addRouteChangeListener(const void* owner, RouteListener listener);
  void removeListeners(const void* owner);

  // Test entries. Each changes the session at once and tells the listeners
  // on the main loop.
  void changeOutputVolumeForTesting(float volume);
  // nothing: the route cannot be read from now on.
  void changeRouteForTesting(const std::optional<std::string>& route);
  void beginInterruptionForTesting();
  void endInterruptionForTesting();
  // The state of a fresh session (SoloAmbientSound, inactive, the default
  // volume and route, not interrupted); initialisation and listeners stay.
  void resetForTesting();

 private:
  friend class MusicPlayerController;
  AudioSession() = default;
  // Sets the volume (held to 0 to 1; NaN changes nothing) and tells the
  // volume listeners.
  void setOutputVolume(float volume);
  void tellInterruption(bool began);

  mutable std::mutex mutex_;
  bool initialized_ = false;
  InterruptionListener interruptionListener_;
  AudioSessionCategory category_ = AudioSessionCategory::SoloAmbientSound;
  bool active_ = false;
  float outputVolume_ = kDefaultOutputVolume;
  std::optional<std::string> route_ = std::string(kDefaultRoute);
  std::vector<std::pair<const void*, VolumeListener>> volumeListeners_;
  std::vector<std::pair<const void*, RouteListener>> routeListeners_;
};

// The application music player, for its volume: the session's output volume.
class MusicPlayerController {
 public:
  static MusicPlayerController& applicationMusicPlayer();

  float volume() const;
  // Held to 0 to 1; the session's volume listeners hear of the change.
  void setVolume(float volume);

 private:
  MusicPlayerController() = default;
};

}  // namespace platform

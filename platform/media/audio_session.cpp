/*
 * Keeps one process-wide record of audio settings behind a mutex and reports changes to listeners
 * on the main run loop. A change is stored under the lock at once, then a call is posted to the
 * main loop, which copies the listeners under the lock and runs them after releasing it. Readers
 * can therefore see a new value before the listeners hear of it. The music player controller holds
 * no volume of its own and passes reads and writes to the session.
 */
#include "platform/media/audio_session.h"

#include <algorithm>
#include <cmath>

#include "platform/runloop/run_loop.h"

namespace platform {

AudioSession& AudioSession::sharedInstance() {
  // Never destroyed: listener calls queued at exit still find it.
  static auto* session = new AudioSession();
  return *session;
}

bool AudioSession::initialize(InterruptionListener listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (initialized_) return false;
  initialized_ = true;
  interruptionListener_ = std::move(listener);
  return true;
}

bool AudioSession::isInitialized() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return initialized_;
}

AudioSessionCategory AudioSession::category() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return category_;
}

void AudioSession::setCategory(AudioSessionCategory category) {
  std::lock_guard<std::mutex> lock(mutex_);
  category_ = category;
}

bool AudioSession::isActive() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return active_;
}

void AudioSession::setActive(bool active) {
  std::lock_guard<std::mutex> lock(mutex_);
  active_ = active;
}

float AudioSession::outputVolume() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return outputVolume_;
}

std::optional<std::string> AudioSession::currentRoute() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return route_;
}

void AudioSession::addOutputVolumeListener(const void* owner, VolumeListener listener) {
  // An empty std::function throws when called, so it is dropped here and not later on the main
  // loop.
  if (!listener) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Owners are not checked for duplicates: adding twice under one owner gives two calls per
  // change, and one removeListeners drops both.
  volumeListeners_.emplace_back(owner, std::move(listener));
}

void AudioSession::addRouteChangeListener(const void* owner, RouteListener listener) {
  if (!listener) return;
  std::lock_guard<std::mutex> lock(mutex_);
  routeListeners_.emplace_back(owner, std::move(listener));
}

// Takes effect for posted changes that have not yet copied the lists. A pass already under way
// works on its copy, so a listener removed by another during that pass is still called once.
void AudioSession::removeListeners(const void* owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto byOwner = [owner](const auto& entry) { return entry.first == owner; };
  volumeListeners_.erase(std::remove_if(volumeListeners_.begin(), volumeListeners_.end(), byOwner),
                         volumeListeners_.end());
  routeListeners_.erase(std::remove_if(routeListeners_.begin(), routeListeners_.end(), byOwner),
                        routeListeners_.end());
}

void AudioSession::setOutputVolume(float volume) {
  // std::clamp would hand NaN back unchanged, so it has to be stopped first.
  if (std::isnan(volume)) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    outputVolume_ = std::clamp(volume, 0.0f, 1.0f);
    // The posted call carries the held value: for 1.5 the listeners hear 1.0. Two quick changes
    // are reported with their own volumes.
    volume = outputVolume_;
  }
  // The listeners registered when the call runs hear it.
  RunLoop::main().async([this, volume] {
    std::vector<std::pair<const void*, VolumeListener>> listeners;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      listeners = volumeListeners_;
    }
    // The lock is released by now. std::mutex is not recursive, so a listener that reads the
    // volume or removes itself would deadlock if it were still held.
    for (const auto& entry : listeners) entry.second(volume);
  });
}

void AudioSession::changeOutputVolumeForTesting(float volume) { setOutputVolume(volume); }

void AudioSession::changeRouteForTesting(const std::optional<std::string>& route) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    route_ = route;
  }
  // Route listeners get no value and ask currentRoute themselves, so after two quick changes both
  // calls see the later route.
  RunLoop::main().async([this] {
    std::vector<std::pair<const void*, RouteListener>> listeners;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      listeners = routeListeners_;
    }
    for (const auto& entry : listeners) entry.second();
  });
}

void AudioSession::tellInterruption(bool began) {
  RunLoop::main().async([this, began] {
    InterruptionListener listener;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      listener = interruptionListener_;
    }
    if (listener) listener(began);
  });
}

void AudioSession::beginInterruptionForTesting() { tellInterruption(true); }
void AudioSession::endInterruptionForTesting() { tellInterruption(false); }

// Writes the fields directly and posts nothing, so listeners do not hear of a reset.
void AudioSession::resetForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  category_ = AudioSessionCategory::SoloAmbientSound;
  active_ = false;
  outputVolume_ = kDefaultOutputVolume;
  route_ = std::string(kDefaultRoute);
}

MusicPlayerController& MusicPlayerController::applicationMusicPlayer() {
  static auto* player = new MusicPlayerController();
  return *player;
}

float MusicPlayerController::volume() const { return AudioSession::sharedInstance().outputVolume(); }

void MusicPlayerController::setVolume(float volume) { AudioSession::sharedInstance().setOutputVolume(volume); }

}  // namespace platform

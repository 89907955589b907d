#pragma once
// The audio-session volume listener: sets the platform's audio session up
// for the player and turns two of its events into notifications on the
// default centre, which the playback core observes:
//
//   "kMediaAudioSessionVolumeChange"  object: the new output volume, a
//                                     number (platform::Value) from 0 to 1
//   "kMediaAudioSessionRouteChange"   object: a boolean (platform::Value),
//                                     false when the new route is exactly
//                                     "Speaker", true for any other route
//                                     and when it cannot be read; user
//                                     information "state": the route's name,
//                                     left out when it cannot be read
//
// It also reads and sets the player's volume (the application music
// player's) and chooses whether the silent switch silences the player.
// An interruption deactivates the session; its end activates it again.
//
// One instance for the process, created by the first shareInstance() call.
// Main loop only; the notifications are posted there.
#include <memory>

#include "platform/foundation/notification_center.h"

extern const char* const kMediaAudioSessionVolumeChange;
extern const char* const kMediaAudioSessionRouteChange;

class MediaSessionVolume {
 public:
  static std::shared_ptr<MediaSessionVolume> shareInstance();

  // True when the current route can be read and is empty; false when it
  // cannot be read or names an output.
  static bool isMuted();
  // The application music player's volume, 0 to 1.
  float volume() const;
  void setVolume(float volume);
  // true: the SoloAmbientSound category (the silent switch silences the
  // player); false: MediaPlayback (it plays with the switch on silent).
  void setShouldMute(bool mute);

 private:
  MediaSessionVolume();
};

/*
 * Connects the shared audio session to the default notification centre through one process-wide
 * object. Its constructor registers free functions with the session: interruptions switch the
 * session's active state, while volume and route events are posted as notifications. The volume
 * accessors go to the application music player instead, and the mute status is read from the
 * session's current route, so the object itself holds no state.
 */
#include "app/playback/media_session_volume.h"

#include "platform/media/audio_session.h"

const char* const kMediaAudioSessionVolumeChange = "kMediaAudioSessionVolumeChange";
const char* const kMediaAudioSessionRouteChange = "kMediaAudioSessionRouteChange";

namespace {

void postAudioSessionNotification(const char* name, platform::Value object, platform::Value userInfo) {
  platform::Notification notification;
  notification.name = name;
  notification.object = std::move(object);
  notification.userInfo = std::move(userInfo);
  platform::NotificationCenter::defaultCenter().postNotification(notification);
}

void audioSessionInterrupted(bool began) { platform::AudioSession::sharedInstance().setActive(!began); }

void audioSessionVolumeChanged(float volume) {
  postAudioSessionNotification(kMediaAudioSessionVolumeChange, platform::Value(static_cast<double>(volume)),
                               platform::Value());
}

void audioSessionRouteChanged() {
  const std::optional<std::string> route = platform::AudioSession::sharedInstance().currentRoute();
  platform::Value userInfo = platform::Value::object();
  // An unreadable route leaves the key out, while a readable but empty one stores "", so observers
  // can tell the two apart.
  if (route) userInfo.set("state", *route);
  // An empty optional differs from every route name, so an unreadable route posts true, as
  // "Headphone" does; only "Speaker" posts false.
  postAudioSessionNotification(kMediaAudioSessionRouteChange,
                               platform::Value(route != platform::AudioSession::kDefaultRoute), userInfo);
}

}  // namespace

MediaSessionVolume::MediaSessionVolume() {
  auto& session = platform::AudioSession::sharedInstance();
  session.initialize(audioSessionInterrupted);
  session.setCategory(platform::AudioSessionCategory::SoloAmbientSound);
  // The listeners use no state of the instance, which lives for the process.
  session.addOutputVolumeListener(this, audioSessionVolumeChanged);
  session.addRouteChangeListener(this, audioSessionRouteChanged);
}

std::shared_ptr<MediaSessionVolume> MediaSessionVolume::shareInstance() {
  // A function-local static is initialised once, on the first call; the private constructor rules
  // out std::make_shared, hence the plain new.
  static const std::shared_ptr<MediaSessionVolume> instance(new MediaSessionVolume());
  return instance;
}

bool MediaSessionVolume::isMuted() {
  const std::optional<std::string> route = platform::AudioSession::sharedInstance().currentRoute();
  return route && route->empty();
}

float MediaSessionVolume::volume() const { return platform::MusicPlayerController::applicationMusicPlayer().volume(); }

void MediaSessionVolume::setVolume(float volume) {
  platform::MusicPlayerController::applicationMusicPlayer().setVolume(volume);
}

void MediaSessionVolume::setShouldMute(bool mute) {
  platform::AudioSession::sharedInstance().setCategory(mute ? platform::AudioSessionCategory::SoloAmbientSound
                                                            : platform::AudioSessionCategory::MediaPlayback);
}

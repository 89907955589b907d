/*
 * Exercises the volume listener against the shared audio session, driving it with the session's
 * testing hooks and recording what reaches the default notification centre. The tests trigger
 * events, let the main loop run until idle, then check the recorded posts or the session's state.
 * Session and listener are shared by the whole process, so the fixture resets the session before
 * and after each test.
 */
#include "app/playback/media_session_volume.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/playback/playback_test_support.h"
#include "platform/media/audio_session.h"

namespace {

using platform::AudioSession;
using platform::AudioSessionCategory;
using platform::Value;

struct PostedAudioChange {
  std::string name;
  Value object;
  Value userInfo;
};

class MediaSessionVolumeTest : public playback_test::PlaybackTest {
 protected:
  MediaSessionVolumeTest() {
    // Member initialisers run before this body, so the shared instance has already registered its
    // listeners; the tests depend on this reset leaving them, and the session's initialised state,
    // in place.
    session().resetForTesting();
    for (const char* name : {kMediaAudioSessionVolumeChange, kMediaAudioSessionRouteChange}) {
      platform::NotificationCenter::defaultCenter().addObserver(
          this, name, nullptr, [this](const platform::Notification& n) {
            // The pointer form of any_cast gives null for a payload of another type instead of
            // throwing; such a post is recorded with an absent object.
            const auto* object = std::any_cast<Value>(&n.object);
            posted_.push_back({n.name, object ? *object : Value(), n.userInfo});
          });
    }
  }
  ~MediaSessionVolumeTest() override {
    // The observers capture this, so they must go before the fixture does.
    platform::NotificationCenter::defaultCenter().removeObserver(this);
    session().resetForTesting();
  }

  static AudioSession& session() { return AudioSession::sharedInstance(); }
  static void settle() { platform::RunLoop::main().runUntilIdle(); }

  std::shared_ptr<MediaSessionVolume> volume_ = MediaSessionVolume::shareInstance();
  std::vector<PostedAudioChange> posted_;
};

TEST_F(MediaSessionVolumeTest, RouteChangesPostWhetherTheSpeakerIsLeft) {
  struct Row {
    std::optional<std::string> route;
    bool object;
    Value state;  // absent: no "state"
    bool muted;
  } rows[] = {
      {"Headphone", true, Value("Headphone"), false},
      {"Speaker", false, Value("Speaker"), false},
      {"AirTunes", true, Value("AirTunes"), false},
      {"", true, Value(""), true},
      {std::nullopt, true, Value(), false},  // the route cannot be read
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.route.value_or("(unreadable)"));
    posted_.clear();
    session().changeRouteForTesting(row.route);
    settle();
    // Ends the test before posted_[0] is read if nothing was posted.
    ASSERT_EQ(posted_.size(), 1u);
    EXPECT_EQ(posted_[0].name, "kMediaAudioSessionRouteChange");
    EXPECT_EQ(posted_[0].object, Value(row.object));
    EXPECT_EQ(posted_[0].userInfo["state"], row.state);
    EXPECT_EQ(posted_[0].userInfo.contains("state"), !row.state.isAbsent());
    EXPECT_EQ(MediaSessionVolume::isMuted(), row.muted);
  }
}

TEST_F(MediaSessionVolumeTest, VolumeEventsPostTheNewVolume) {
  // 0.25 and 0.75 are exact in binary, so widening float to double keeps them equal to the
  // literals below; 0.1f would not equal 0.1.
  session().changeOutputVolumeForTesting(0.25f);
  volume_->setVolume(0.75f);
  settle();
  ASSERT_EQ(posted_.size(), 2u);
  EXPECT_EQ(posted_[0].name, "kMediaAudioSessionVolumeChange");
  EXPECT_EQ(posted_[0].object, Value(0.25));
  EXPECT_EQ(posted_[1].object, Value(0.75));
  EXPECT_TRUE(posted_[1].userInfo.isAbsentOrNull());
  EXPECT_FLOAT_EQ(volume_->volume(), 0.75f);
}

TEST_F(MediaSessionVolumeTest, CategoryAndInterruptions) {
  // Set up in SoloAmbientSound; the player asks not to be muted.
  EXPECT_TRUE(session().isInitialized());
  volume_->setShouldMute(true);
  EXPECT_EQ(session().category(), AudioSessionCategory::SoloAmbientSound);
  volume_->setShouldMute(false);
  EXPECT_EQ(session().category(), AudioSessionCategory::MediaPlayback);

  // Starting active makes the inactive state after the interruption a real change.
  session().setActive(true);
  session().beginInterruptionForTesting();
  settle();
  EXPECT_FALSE(session().isActive());
  session().endInterruptionForTesting();
  settle();
  EXPECT_TRUE(session().isActive());
  EXPECT_EQ(session().category(), AudioSessionCategory::MediaPlayback);
  EXPECT_EQ(MediaSessionVolume::shareInstance(), volume_);
}

}  // namespace

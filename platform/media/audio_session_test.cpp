/*
 * Checks that session changes are readable at once but reach listeners when the main loop runs, in
 * the order they were made. The fixture works on the process's single session, so it restores the
 * default state around each test and registers listeners under its own address. Changes are made
 * through the test entries and the music player, then the loop is run until idle before the
 * results are compared.
 */
#include "platform/media/audio_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/runloop/run_loop.h"

namespace platform {
namespace {

class AudioSessionTest : public ::testing::Test {
 protected:
  AudioSessionTest() { session_.resetForTesting(); }
  ~AudioSessionTest() override {
    // The listeners capture local variables of the test body, which are gone by now, so they must
    // not stay in a session that outlives the test.
    session_.removeListeners(this);
    session_.resetForTesting();
  }

  ScopedSimulatedTime time_;
  AudioSession& session_ = AudioSession::sharedInstance();
};

TEST_F(AudioSessionTest, ListenersHearChangesOnTheMainLoopUntilRemoved) {
  std::vector<std::string> heard;
  session_.addOutputVolumeListener(this, [&](float volume) { heard.push_back("volume " + std::to_string(volume)); });
  session_.addRouteChangeListener(this, [&] { heard.push_back("route " + session_.currentRoute().value_or("?")); });
  EXPECT_EQ(session_.currentRoute(), "Speaker");

  session_.changeRouteForTesting("Headphone");
  MusicPlayerController::applicationMusicPlayer().setVolume(1.5f);  // held to 1
  EXPECT_TRUE(heard.empty());  // not before the main loop runs
  EXPECT_EQ(session_.currentRoute(), "Headphone");
  EXPECT_FLOAT_EQ(MusicPlayerController::applicationMusicPlayer().volume(), 1.0f);
  // The route listener reads the route when it runs, not when the change is made. Without this run
  // the first entry would be "route ?" and not "route Headphone".
  RunLoop::main().runUntilIdle();
  session_.changeRouteForTesting(std::nullopt);
  session_.changeOutputVolumeForTesting(0.25f);
  RunLoop::main().runUntilIdle();
  EXPECT_EQ(heard, (std::vector<std::string>{"route Headphone", "volume " + std::to_string(1.0f), "route ?",
                                             "volume " + std::to_string(0.25f)}));
  EXPECT_FLOAT_EQ(MusicPlayerController::applicationMusicPlayer().volume(), 0.25f);

  session_.removeListeners(this);
  session_.changeRouteForTesting("Speaker");
  RunLoop::main().runUntilIdle();
  // Still the four entries from before: the last route change found no listener.
  EXPECT_EQ(heard.size(), 4u);
}

TEST_F(AudioSessionTest, CategoryActiveFlagAndInterruptions) {
  EXPECT_EQ(session_.category(), AudioSessionCategory::SoloAmbientSound);
  EXPECT_FALSE(session_.isActive());
  session_.setCategory(AudioSessionCategory::MediaPlayback);
  session_.setActive(true);
  EXPECT_EQ(session_.category(), AudioSessionCategory::MediaPlayback);
  EXPECT_TRUE(session_.isActive());

  // The process's one session may have been initialised by an earlier test:
  // only the first listener ever counts.
  std::vector<bool> interruptions;
  const bool first = session_.initialize([&](bool began) { interruptions.push_back(began); });
  // Refused whether or not the call above was the one that took.
  EXPECT_FALSE(session_.initialize([](bool) {}));
  EXPECT_TRUE(session_.isInitialized());
  session_.beginInterruptionForTesting();
  session_.endInterruptionForTesting();
  RunLoop::main().runUntilIdle();
  if (first) {
    EXPECT_EQ(interruptions, (std::vector<bool>{true, false}));
  }
}

}  // namespace
}  // namespace platform

#pragma once
// A recording player for the tests of screens that host one: it keeps the
// request, notes every call in order ("setPlayInfo", "load <id>", "pause",
// "willDisappear", "willappear <0|1>", "leave", "quit", "fullScreen <0|1>",
// "convert <0|1>", "playError <0|1>"), plays as a test says, and changes
// full screen the way the player does: only when the state differs, then
// telling its delegate. ScopedFakePlayers installs a maker of such players
// for one test and keeps every player it made.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/views/vx_player_view.h"

namespace views_test {

class FakePlayer : public VXPlayerView {
 public:
  explicit FakePlayer(const platform::Rect& frame) : VXPlayerView(frame) {}

  std::vector<std::string> calls;
  bool playing = false;
  bool fullScreen = false;
  int64_t orientation = 1;

  void setPlayInfo(const VXPlayerInfo& info) override {
    info_ = info;
    calls.push_back("setPlayInfo");
  }
  std::optional<VXPlayerInfo> playInfo() const override { return info_; }
  void loadPlayerWithVid(const std::string& playId) override { calls.push_back("load " + playId); }
  void showPlayError(bool show) override { calls.push_back(std::string("playError ") + (show ? "1" : "0")); }
  void playerPause() override {
    playing = false;
    calls.push_back("pause");
  }
  bool isPlaying() const override { return playing; }
  void setWillDisappear() override { calls.push_back("willDisappear"); }
  void setWillappear(bool reactivating) override {
    calls.push_back(std::string("willappear ") + (reactivating ? "1" : "0"));
  }
  void setLeavePlayerView() override { calls.push_back("leave"); }
  void playWillQuit() override {
    playing = false;
    calls.push_back("quit");
  }
  bool isFullScreen() const override { return fullScreen; }
  void changeFullScreen(bool on) override {
    calls.push_back(std::string("fullScreen ") + (on ? "1" : "0"));
    if (on == fullScreen) return;
    fullScreen = on;
    if (auto host = delegate()) host->changeNewsScreen(on);
  }
  void convertScreenSizeToFull(bool on) override {
    calls.push_back(std::string("convert ") + (on ? "1" : "0"));
    fullScreen = on;
    if (auto host = delegate()) host->changeNewsScreen(on);
  }
  int64_t currentOrientation() const override { return orientation; }

  // The calls since the last look, which are then forgotten.
  std::vector<std::string> takeCalls() { return std::exchange(calls, {}); }

 private:
  std::optional<VXPlayerInfo> info_;
};

class ScopedFakePlayers {
 public:
  ScopedFakePlayers() {
    VXPlayerView::installMaker([this](const platform::Rect& frame) {
      auto player = std::make_shared<FakePlayer>(frame);
      made_.push_back(player);
      return player;
    });
  }
  ~ScopedFakePlayers() { VXPlayerView::installMaker(nullptr); }
  ScopedFakePlayers(const ScopedFakePlayers&) = delete;
  ScopedFakePlayers& operator=(const ScopedFakePlayers&) = delete;

  const std::vector<std::shared_ptr<FakePlayer>>& made() const { return made_; }
  std::shared_ptr<FakePlayer> last() const { return made_.empty() ? nullptr : made_.back(); }

 private:
  std::vector<std::shared_ptr<FakePlayer>> made_;
};

}  // namespace views_test

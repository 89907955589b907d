#pragma once
// A walk through the application's three tabs for people without a phone:
// each tab in turn is selected the way its item button selects it, and
// after the dwell time (on the main loop's clock) the window is printed as
// text, one line per label, button and picture (platform::describeViewTree).
// A tab with a list is printed once the list shows its first answer (rows,
// the empty state, or the failure): past the dwell the walk waits for that
// at most kListWaitSeconds, and then prints the tab as it is.
//
// Then, when the tab's shown list holds a match that can be watched (live
// with a stream, or ended with a replay) or a news item, the walk taps the
// first such row as a finger would and prints the screen it opens after the
// dwell time. A screen with a player is printed once its player plays (the
// walk waits for that at most kPlayerWaitSeconds), and then the player's
// position kPlayerSamples times, kPlayerSampleSeconds apart. The walk goes
// back as the screen's back button does and on to the next tab. After the
// last tab done runs. Main thread only.
// Decision 107.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class AppDelegate;

struct TabWalkPage {
  enum class Kind { Tab, Detail, Player };
  Kind kind = Kind::Tab;
  int64_t index = 0;
  std::string title;   // the tab's item title
  std::string detail;  // Detail and Player: the name of the opened item
  // Tab and Detail: the window as text. Player: its position, its length
  // and whether it plays ("00:00:03 / 00:00:20, playing").
  std::string text;
};

inline constexpr double kListWaitSeconds = 60;
inline constexpr double kPlayerWaitSeconds = 30;
inline constexpr int kPlayerSamples = 4;
inline constexpr double kPlayerSampleSeconds = 1;

void walkTabs(const std::shared_ptr<AppDelegate>& delegate, double dwellSeconds,
              std::function<void(const TabWalkPage&)> print, std::function<void()> done);

// The page as the program prints it: a heading with the tab and its title
// (and the opened item's name), then the text; a player's position as one
// line "player <text>".
std::string formatTabWalkPage(const TabWalkPage& page);

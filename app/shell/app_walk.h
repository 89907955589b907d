#pragma once
// A walk through the application's three tabs for people without a phone:
// each tab in turn is selected the way its item button selects it, and
// after the dwell time (on the main loop's clock, so the screen has loaded
// what it asks the services for) the window is printed as text, one line
// per label, button and picture (platform::describeViewTree). Then done
// runs. Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class AppDelegate;

struct TabWalkPage {
  int64_t index = 0;
  std::string title;  // the tab's item title
  std::string text;   // the window as text
};

void walkTabs(const std::shared_ptr<AppDelegate>& delegate, double dwellSeconds,
              std::function<void(const TabWalkPage&)> print, std::function<void()> done);

// The page as the program prints it: a heading with the tab and its title,
// then the text.
std::string formatTabWalkPage(const TabWalkPage& page);

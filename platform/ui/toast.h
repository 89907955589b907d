#pragma once
// The toast queue: short messages shown one at a time over the key window,
// each for kSeconds on the main run loop's clock; a message posted while
// another shows waits its turn. With no key window a message still takes its
// turn and is recorded, it is only not placed anywhere.
//
// Tests read what was shown. Resetting the main loop (a new simulated clock)
// forgets the queue and the record, so each test starts with none.
//
// Main thread only.
#include <optional>
#include <string>
#include <vector>

namespace platform {

class Toast {
 public:
  static constexpr double kSeconds = 2.0;

  static void show(const std::string& message);

  // The message on show now.
  static std::optional<std::string> visibleMessage();
  // Every message that has been shown, in order (the one on show included).
  static std::vector<std::string> shownMessages();
  // Messages waiting for their turn.
  static size_t pendingCount();
};

}  // namespace platform

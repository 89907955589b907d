/*
 * Simulates the on-screen keyboard: a height, a visibility flag and a language, with changes
 * announced through the default notification center. The public methods work on one shared record
 * reached through keyboardState(), which starts over when the main loop's generation changes.
 * Showing, hiding or resizing changes that record first and posts afterwards, so code that asks
 * the keyboard from an observer sees the new state.
 */
#include "platform/ui/keyboard.h"

#include "platform/foundation/environment.h"
#include "platform/foundation/notification_center.h"
#include "platform/runloop/run_loop.h"

namespace platform {
namespace {

struct KeyboardState {
  uint64_t generation = 0;
  bool visible = false;
  double height = Keyboard::kDefaultHeight;
  std::string language = Keyboard::kDefaultPrimaryLanguage;
};

// The state of the main loop's present run.
KeyboardState& keyboardState() {
  // Allocated once and not deleted, so it stays usable while other statics are being destroyed at
  // exit.
  static auto* state = new KeyboardState();
  const uint64_t generation = RunLoop::main().generation();
  // The reset is lazy: it happens on the first access after the generation moved on, and nothing
  // is posted for it.
  if (state->generation != generation) {
    *state = KeyboardState();
    state->generation = generation;
  }
  return *state;
}

}  // namespace

Keyboard& Keyboard::shared() {
  static auto* keyboard = new Keyboard();
  return *keyboard;
}

bool Keyboard::isVisible() const { return keyboardState().visible; }

double Keyboard::height() const { return keyboardState().height; }

Rect Keyboard::frame() const {
  const ScreenInfo screen = Screen::mainScreen();
  const double h = height();
  return Rect(0, screen.height - h, screen.width, h);
}

void Keyboard::setHeight(double height) {
  KeyboardState& state = keyboardState();
  // Written as a negated comparison so that NaN is refused along with negative heights.
  if (!(height >= 0) || height == state.height) return;
  state.height = height;
  if (state.visible) post(kWillChangeFrameNotification);
}

std::string Keyboard::primaryLanguage() const { return keyboardState().language; }

void Keyboard::setPrimaryLanguage(const std::string& language) { keyboardState().language = language; }

Rect Keyboard::frameEndFromUserInfo(const Value& userInfo) {
  const Value f = userInfo[kFrameEndKey];
  return Rect(f["x"].doubleValue(), f["y"].doubleValue(), f["width"].doubleValue(), f["height"].doubleValue());
}

void Keyboard::show() {
  keyboardState().visible = true;
  post(kWillShowNotification, frame());
}

void Keyboard::hide() {
  keyboardState().visible = false;
  // Only the origin moves: on a screen 800 high with a keyboard of 216, y goes from 584 to 800
  // while the size stays.
  Rect below = frame();
  below.origin.y = Screen::mainScreen().height;
  post(kWillHideNotification, below);
}

void Keyboard::post(const char* name) const { post(name, frame()); }

void Keyboard::post(const char* name, const Rect& f) const {
  Value end = Value::object();
  end.set("x", f.minX());
  end.set("y", f.minY());
  end.set("width", f.size.width);
  end.set("height", f.size.height);
  Value info = Value::object();
  info.set(kFrameEndKey, end);
  info.set(kAnimationDurationKey, kAnimationDuration);
  NotificationCenter::defaultCenter().postNotificationName(name, info);
}

}  // namespace platform

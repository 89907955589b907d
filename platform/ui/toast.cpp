/*
 * Runs a queue of messages on the main run loop: a new message is appended and starts at once if
 * none is current, and a timer later removes it and starts the next. The functions reach the
 * shared state through toastQueue, which empties it first when the loop's generation has changed.
 */
#include "platform/ui/toast.h"

#include <deque>
#include <memory>

#include "platform/runloop/run_loop.h"
#include "platform/ui/label.h"
#include "platform/ui/text.h"
#include "platform/ui/window.h"

namespace platform {
namespace {

constexpr double kToastFontSize = 14;
constexpr double kToastPadding = 10;
constexpr double kToastBottomMargin = 80;

struct ToastQueue {
  uint64_t generation = 0;
  std::deque<std::string> pending;
  std::optional<std::string> current;
  std::shared_ptr<Label> label;
  std::vector<std::string> shown;
};

// The queue of the main loop's present run: a reset of the loop drops its
// timers, so a queue from before it would never move on.
ToastQueue& toastQueue() {
  static auto* queue = new ToastQueue();
  const uint64_t generation = RunLoop::main().generation();
  if (queue->generation != generation) {
    // The label may sit in a window that outlives the loop's run, so it comes out before the
    // pointer to it is lost.
    if (queue->label) queue->label->removeFromSuperview();
    *queue = ToastQueue();
    queue->generation = generation;
  }
  return *queue;
}

std::shared_ptr<Label> placeToastLabel(const std::string& message) {
  auto window = Window::keyWindow();
  if (!window) return nullptr;
  const Font font = Font::systemFontOfSize(kToastFontSize);
  // Padding counts inside and outside the label: in a window 320 wide the text gets at most 280
  // and the label 300, which leaves 10 at either side.
  const double maxWidth = window->bounds().size.width - 4 * kToastPadding;
  const Size text = boundingSizeForText(message, font, Size{maxWidth, 0});
  const double width = text.width + 2 * kToastPadding;
  const double height = text.height + 2 * kToastPadding;
  auto label = std::make_shared<Label>(Rect((window->bounds().size.width - width) / 2,
                                            window->bounds().size.height - kToastBottomMargin - height, width, height));
  label->setText(message);
  label->setFont(font);
  label->setNumberOfLines(0);
  label->setTextAlignment(TextAlignment::Center);
  label->setTextColor(Color::whiteColor());
  label->setBackgroundColor(Color::blackColor().colorWithAlphaComponent(0.8f));
  label->setCornerRadius(5);
  window->addSubview(label);
  return label;
}

void showNextToast() {
  ToastQueue& queue = toastQueue();
  // While a message is current this does nothing; its timer calls again once the turn is over.
  if (queue.current || queue.pending.empty()) return;
  queue.current = queue.pending.front();
  queue.pending.pop_front();
  queue.shown.push_back(*queue.current);
  queue.label = placeToastLabel(*queue.current);
  const uint64_t generation = queue.generation;
  RunLoop::main().after(Toast::kSeconds, [generation] {
    ToastQueue& q = toastQueue();
    // The toastQueue call above may have started a new queue, whose message an older timer must
    // not end.
    if (q.generation != generation) return;
    if (q.label) q.label->removeFromSuperview();
    q.label = nullptr;
    q.current.reset();
    showNextToast();
  });
}

}  // namespace

void Toast::show(const std::string& message) {
  toastQueue().pending.push_back(message);
  showNextToast();
}

std::optional<std::string> Toast::visibleMessage() { return toastQueue().current; }

std::vector<std::string> Toast::shownMessages() { return toastQueue().shown; }

size_t Toast::pendingCount() { return toastQueue().pending.size(); }

}  // namespace platform

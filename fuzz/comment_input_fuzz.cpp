// Edit sequences through the comment bar's rules: typing, pasting, deleting,
// return, the emoji keyboard, selections, closing and reopening the panel
// and keyboard changes, each byte one step. After every step the text holds
// at most 140 UTF-16 units, no emoji and no broken character.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/social/vx_sport_reviews.h"
#include "app/views/emoji.h"
#include "platform/runloop/run_loop.h"
#include "platform/ui/keyboard.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/text.h"
#include "platform/ui/window.h"

namespace {

const char* const kCommentInputKeys[] = {
    "a", " ", "\xE4\xB8\x80",                   // 一
    "\xF0\x9F\x98\x80",                         // an emoji
    "\xF0\xA0\x80\x80",                         // U+20000, a surrogate pair that is no emoji
    "e\xCC\x81",                                // e with a combining accent
    "\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3",         // a flag
    "#\xEF\xB8\x8F\xE2\x83\xA3",                // a keycap
    "\xE2\x98\x80",                             // a symbol of the emoji list
    "\xE2\x80\x8D",                             // a zero-width joiner alone
};
constexpr size_t kCommentInputKeyCount = sizeof(kCommentInputKeys) / sizeof(kCommentInputKeys[0]);

class CommentInputHost : public VXSportReviewsDelegate {};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& loop = platform::RunLoop::main();
  loop.useSimulatedTime(1433160000.0);
  auto window = std::make_shared<platform::Window>(platform::Rect(0, 0, 320, 568));
  auto host = std::make_shared<platform::ViewController>();
  auto navigation = std::make_shared<platform::NavigationController>(host);
  window->setRootViewController(navigation);
  window->makeKeyAndVisible();
  auto delegate = std::make_shared<CommentInputHost>();
  auto bar = VXSportReviews::create();
  bar->textViewShowView(host, delegate, size % 2 == 0, false, size % 3 == 0);
  bar->addKeyBoardNSNotification();
  bar->showkeyboard();
  auto text = bar->mTextView();

  size_t i = 0;
  const auto next = [&]() -> uint8_t { return i < size ? data[i++] : 0; };
  while (i < size) {
    const uint8_t step = next();
    const char* key = kCommentInputKeys[next() % kCommentInputKeyCount];
    switch (step % 10) {
      case 0: text->simulateType(key); break;
      case 1: {
        std::string run;
        for (int n = next() % 160; n > 0; --n) run += key;
        text->simulatePaste(run);
        break;
      }
      case 2: text->simulateDeleteBackward(); break;
      case 3: text->simulateReturn(); break;
      case 4:
        platform::Keyboard::shared().setPrimaryLanguage(
            platform::Keyboard::shared().primaryLanguage() == "emoji" ? "zh-Hans" : "emoji");
        break;
      case 5: {
        const auto ranges = platform::composedCharacterSequenceRanges(platform::utf16FromUtf8(text->text()));
        if (ranges.empty()) break;
        // Selections begin and end where characters do, as a finger's do.
        const size_t from = next() % ranges.size();
        const size_t to = std::min(ranges.size() - 1, from + next() % 4);
        text->setSelectedRange(platform::Range{ranges[from].location, ranges[to].end() - ranges[from].location});
        break;
      }
      case 6: bar->hideView(); break;
      case 7: bar->showkeyboard(); break;
      case 8: platform::Keyboard::shared().setHeight(200 + next()); break;
      default: loop.advance(0.3); break;
    }
    loop.runUntilIdle();
    const std::string& now = text->text();
    if (platform::utf16Length(now) > VXSportReviews::kMaximumLength) std::abort();
    if (now.find("\xEF\xBF\xBD") != std::string::npos) std::abort();  // U+FFFD: a broken character
    if (Emoji::rangeForEmojiInString(now).location != platform::NotFound) std::abort();
  }
  bar->removeKeyBoardNSNotification();
  loop.useSimulatedTime(1433160000.0);
  return 0;
}

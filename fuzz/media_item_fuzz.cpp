// The media player's reading of outside bytes: any bytes as an in-memory
// stream (MPEG-TS, MP4, AAC or MP3) in a playing player on simulated time,
// with an exact seek to the middle once it is ready. The item fails, or opens
// and plays to its end; nothing crashes and nothing hangs.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/foundation/log.h"
#include "platform/foundation/notification_center.h"
#include "platform/media/media_player.h"
#include "platform/media/media_player_item.h"
#include "platform/runloop/run_loop.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    platform::setLogSink([](const std::string&) {});
    return true;
  }();
  (void)quiet;
  platform::ScopedSimulatedTime time;
  auto item = platform::MediaPlayerItem::createWithData(std::string(reinterpret_cast<const char*>(data), size));
  auto player = platform::MediaPlayer::createWithPlayerItem(item);
  bool ended = false;
  int token = 0;
  platform::NotificationCenter::defaultCenter().addObserver(
      &token, "", item.get(), [&](const platform::Notification& n) {
        if (n.name == platform::kMediaPlayerItemDidPlayToEndTimeNotification ||
            n.name == platform::kMediaPlayerItemFailedToPlayToEndTimeNotification)
          ended = true;
      });
  player->play();
  auto settled = [&] {
    return ended || item->status() == platform::MediaPlayerItemStatus::Failed || item->isReadingFinished() ||
           item->isPlaybackBufferFull();
  };
  bool seeked = false;
  for (int round = 0; round < 64 && !ended && item->status() != platform::MediaPlayerItemStatus::Failed; ++round) {
    time->runUntil(settled, 10.0);
    if (!seeked && item->status() == platform::MediaPlayerItemStatus::ReadyToPlay) {
      seeked = true;
      bool done = false;
      const double middle = item->duration().isNumeric() ? item->duration().seconds() / 2 : 1.0;
      player->seekToTime(middle, 0.0, 0.0, [&](bool) { done = true; });
      time->runUntil([&] { return done; }, 10.0);
    }
    // Once everything is read the clock runs to the end in one step.
    time->advance(item->isReadingFinished() ? 1e9 : 30.0);
  }
  platform::NotificationCenter::defaultCenter().removeObserver(&token);
  return 0;
}

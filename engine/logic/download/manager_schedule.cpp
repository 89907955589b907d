// The download manager's schedule: which records run (kParallelCount at
// once, front first), which a move stops, what a network change starts
// again. A record waiting to try again (its host, its server's Retry-After,
// a failure of the network's growing wait) holds no place of the running
// ones; the tick starts it once its wait is over.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/core/common/clock.h"
#include "engine/core/common/log.h"
#include "engine/logic/download/curl_task.h"
#include "engine/logic/download/item.h"
#include "engine/logic/download/manager.h"
#include "engine/logic/download/transfer_rules.h"

namespace logic::download {

bool Manager::schedule() {
  if (channelsOpen()) return true;
  refreshItems();
  const int64_t now = core::common::getTimeMicros();
  size_t running = 0;
  for (const std::shared_ptr<Item>& item : items_) {
    // A download failed for the network is pending again once its wait is
    // over (the transfer tells the manager, whose next pass starts it).
    if (item->transfer && item->unreachable.empty()) item->transfer->waitOver(now);
    if ((item->state == Item::kStarted || item->state == Item::kConverting) && item->transfer &&
        item->transfer->threadAlive())
      ++running;
  }
  if (running >= kParallelCount || items_.empty()) return false;
  int started = 0;
  for (const std::shared_ptr<Item>& item : items_) {
    if (running >= kParallelCount) break;
    // A record whose folders cannot be reached waits for "resume"; one
    // whose file a stopped transfer still writes, for its end; one waiting
    // to try again (its host, its server's Retry-After), for its wait to
    // end, holding no place meanwhile.
    if (item->state != Item::kPending || !item->unreachable.empty() || endingTemps_.count(item->tempPath) > 0 ||
        (item->transfer && item->transfer->retryAt() > now))
      continue;
    item->start();
    refresh(*item);
    ++started;
    ++running;
  }
  if (started == 0) return false;
  noteChange();
  ENGINE_LOG(info,
             "logic::download::Manager(%d)::Schedule %d new download(s), %d downloading item(s), total %d "
             "download(s) now",
             __LINE__, started, static_cast<int>(running), static_cast<int>(items_.size()));
  return true;
}

void Manager::networkChanged() {
  if (stopped_) return;
  // Each transfer that starts again tells the manager, which starts it.
  for (const std::shared_ptr<Item>& item : items_)
    if (item->transfer && item->unreachable.empty()) item->transfer->networkChanged();
}

void Manager::stopRunning() {
  refreshItems();
  int stopped = 0;
  for (const std::shared_ptr<Item>& item : items_) {
    if (item->state != Item::kStarted || !item->unreachable.empty()) continue;
    item->control("stop");
    ++stopped;
  }
  if (stopped > 0) noteChange();
}

void Manager::stopOutrun() {
  // What each record is, front first; which may run and which to stop the
  // rules say (rules::mayRun, rules::outrun).
  const int64_t now = core::common::getTimeMicros();
  std::vector<rules::Place> places;
  places.reserve(items_.size());
  for (const std::shared_ptr<Item>& item : items_) {
    rules::Place place;
    place.running = item->state == Item::kStarted && item->transfer && item->transfer->threadAlive();
    place.pausing = item->pausing();
    place.pending = item->state == Item::kPending;
    place.threadEnding = endingTemps_.count(item->tempPath) != 0;
    place.waitsToTry = item->transfer && item->transfer->retryAt() > now;
    place.reachable = item->unreachable.empty();
    places.push_back(place);
  }
  const std::vector<bool> stop = rules::outrun(places, kParallelCount);
  int stopped = 0;
  size_t i = 0;
  for (const std::shared_ptr<Item>& item : items_) {
    if (!stop[i++]) continue;
    item->control("stop");
    ++stopped;
  }
  if (stopped > 0) noteChange();
}

}  // namespace logic::download

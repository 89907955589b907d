// The download manager's schedule: which records run (kParallelCount at
// once, front first), which a move stops, what a network change starts
// again. A record waiting to try again (its host, its server's Retry-After,
// a failure of the network's growing wait) holds no place of the running
// ones; the tick starts it once its wait is over.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_set>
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
  // Only records with a transfer run or start: those are looked at, not the
  // whole list.
  const std::vector<std::shared_ptr<Item>> live = liveRecords();
  bool changed = false;
  for (const std::shared_ptr<Item>& item : live)
    if (refresh(*item)) changed = true;
  if (changed) noteChange();
  size_t running = 0;
  std::vector<std::shared_ptr<Item>> ready;
  const int64_t now = core::common::getTimeMicros();
  for (const std::shared_ptr<Item>& item : live) {
    // A download failed for the network is pending again once its wait is
    // over (the transfer tells the manager, whose next pass starts it).
    if (item->unreachable.empty()) item->transfer->waitOver(now);
    if ((item->state == Item::kStarted || item->state == Item::kConverting) && item->transfer->threadAlive()) {
      ++running;
    } else if (item->state == Item::kPending && item->unreachable.empty() &&
               endingTemps_.count(item->tempPath) == 0 && item->transfer->retryAt() <= now) {
      // A record whose folders cannot be reached waits for "resume"; one
      // whose file a stopped transfer still writes, for its end; one waiting
      // to try again (its host, its server's Retry-After), for its wait to
      // end, holding no place meanwhile.
      ready.push_back(item);
    }
  }
  if (running >= kParallelCount || ready.empty()) return false;
  if (ready.size() > 1) {
    // Front first: the list is walked as far as the last record it starts.
    std::unordered_set<const Item*> waiting;
    for (const std::shared_ptr<Item>& item : ready) waiting.insert(item.get());
    ready.clear();
    for (auto it = items_.begin(); it != items_.end() && !waiting.empty() && running + ready.size() < kParallelCount;
         ++it)
      if (waiting.erase(it->get()) > 0) ready.push_back(*it);
  }
  int started = 0;
  for (const std::shared_ptr<Item>& item : ready) {
    if (running >= kParallelCount) break;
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

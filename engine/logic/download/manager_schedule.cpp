// The download manager's schedule: which records run (kParallelCount at
// once, front first, those that have not had their turn before those
// coming back from a failure), which a move stops, what a network change
// starts again. A record waiting to try again (its host, its server's
// Retry-After, a failure of the network's growing wait) holds no place of
// the running ones; the tick starts it once its wait is over.
#include <algorithm>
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
  std::vector<std::shared_ptr<Item>> runs;
  std::vector<std::shared_ptr<Item>> ready;
  size_t fresh = 0;
  bool backRuns = false;
  const int64_t now = core::common::getTimeMicros();
  for (const std::shared_ptr<Item>& item : live) {
    // A download failed for the network is pending again once its wait is
    // over (the transfer tells the manager, whose next pass starts it).
    if (item->unreachable.empty()) item->transfer->waitOver(now);
    if ((item->state == Item::kStarted || item->state == Item::kConverting) && item->transfer->threadAlive()) {
      ++running;
      runs.push_back(item);
      if (item->transfer->comingBack() && item->transfer->command() == CurlTask::kNoCommand) backRuns = true;
    } else if (item->state == Item::kPending && item->unreachable.empty() &&
               endingTemps_.count(item->tempPath) == 0 && item->transfer->retryAt() <= now) {
      // A record whose folders cannot be reached waits for "resume"; one
      // whose file a stopped transfer still writes, for its end; one waiting
      // to try again (its host, its server's Retry-After), for its wait to
      // end, holding no place meanwhile.
      ready.push_back(item);
      if (!item->transfer->comingBack()) ++fresh;
    }
  }
  // One that has not had its turn has a place taken from one coming back
  // from a failure, when none is free for it (decision 366).
  const size_t free = running < kParallelCount ? kParallelCount - running : 0;
  const bool giveWay = backRuns && fresh > free;
  if (ready.empty() || (free == 0 && !giveWay)) return false;
  // The order places are given in (rules::decideTurns) reads the list front
  // first: it is walked as far as it tells, those that have not had their
  // turn before those coming back.
  std::vector<std::shared_ptr<Item>> order;
  if (ready.size() <= free) {
    order = std::move(ready);
  } else {
    std::unordered_set<const Item*> waiting;
    for (const std::shared_ptr<Item>& item : ready) waiting.insert(item.get());
    if (giveWay)
      for (const std::shared_ptr<Item>& item : runs) waiting.insert(item.get());
    const size_t back = ready.size() - fresh;
    size_t freshFound = 0;
    size_t backFound = 0;
    const auto told = [&] {
      if (giveWay) return waiting.empty();
      return freshFound >= free || (freshFound == fresh && backFound >= std::min(back, free - fresh));
    };
    for (auto it = items_.begin(); it != items_.end() && !waiting.empty() && !told(); ++it) {
      if (waiting.erase(it->get()) == 0) continue;
      order.push_back(*it);
      if ((*it)->state != Item::kPending) continue;
      if ((*it)->transfer->comingBack()) {
        ++backFound;
      } else {
        ++freshFound;
      }
    }
    // A running one the walk did not meet still holds its place.
    if (giveWay)
      for (const std::shared_ptr<Item>& item : runs)
        if (waiting.count(item.get()) != 0) order.push_back(item);
  }
  // Those that run hold their places (whatever the order of the list).
  if (!giveWay) order.insert(order.begin(), runs.begin(), runs.end());
  std::vector<rules::Place> places;
  places.reserve(order.size());
  for (const std::shared_ptr<Item>& item : order) places.push_back(placeOf(*item, now));
  const rules::Turns turns = rules::decideTurns(places, kParallelCount);
  int started = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    if (turns.giveWay[i]) order[i]->transfer->giveWay();
    if (!turns.start[i]) continue;
    order[i]->start();
    refresh(*order[i]);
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

rules::Place Manager::placeOf(const Item& item, int64_t now) const {
  rules::Place place;
  const std::shared_ptr<CurlTask>& transfer = item.transfer;
  place.running = (item.state == Item::kStarted || item.state == Item::kConverting) && transfer &&
                  transfer->threadAlive();
  place.pausing = place.running && transfer->command() == CurlTask::kPauseCommand;
  place.stopping = place.running && transfer->command() == CurlTask::kStopCommand;
  place.pending = item.state == Item::kPending;
  place.threadEnding = endingTemps_.count(item.tempPath) != 0;
  place.waitsToTry = transfer && transfer->retryAt() > now;
  place.reachable = item.unreachable.empty();
  place.back = transfer && transfer->comingBack();
  return place;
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
  for (const std::shared_ptr<Item>& item : items_) places.push_back(placeOf(*item, now));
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

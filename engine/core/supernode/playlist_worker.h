#pragma once
// Reads large playlists on a thread of its own, so that reading one never
// holds the event loop: a playlist of 43,000 segments takes a few hundred
// milliseconds to read into its model (its segment and piece records, their
// URLs and digests). The caller hands over a meta that carries what the
// reader keeps (kind, ids, base URL: MetaData::copyWithoutSegments) and the
// body; the thread reads the body into it and the finished meta comes back
// on the event loop, where the caller moves it into place at no cost.
// Playlists of at most kInlineBytes are read on the loop at once (they cost
// well under a millisecond per kilobyte).
//
// Large metas are freed there too (release): a list of 100,000 segments
// takes tens of milliseconds to free. What a completion leaves in the meta
// it was handed (a live refresh once merged) goes the same way. The thread
// then gives memory back to the system (trimMemory): the allocator
// otherwise keeps the freed pages of the many small records for itself.
//
// Other answers too large to read on the loop (a load-balancing answer) are
// read there as well (run).
//
// The thread starts with the first job. stop() (and the destructor) waits for
// the job at hand and drops the others; their completions never run. A job
// after stop starts a new thread.
//
// An owner that reads its playlists here one after another (a channel's open
// and its live refreshes, a node session's playlist) goes through
// PlaylistReadings, which hands back only the newest reading.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine/core/common/asio.h"
#include "engine/core/supernode/meta.h"
#include "engine/core/supernode/playlist_limits.h"

namespace core::supernode {

class PlaylistWorker {
 public:
  // Bodies up to this size are read on the loop.
  // Decision 58.
  static constexpr size_t kInlineBytes = 64 * 1024;

  // On the event loop: the meta read from the body (read false: refused for
  // its limits, empty, refusal says which bound it passed).
  using Done = std::function<void(MetaData& meta, bool read, const std::string& refusal)>;

  explicit PlaylistWorker(boost::asio::io_context& io);
  ~PlaylistWorker();
  PlaylistWorker(const PlaylistWorker&) = delete;
  PlaylistWorker& operator=(const PlaylistWorker&) = delete;

  // What else may be made of a meta read, where it was read: work on the
  // meta alone (the local playlist of an on-demand channel).
  using Then = std::function<void(MetaData& meta)>;

  // Reads the body into the meta with MetaData::parseM3u8 (reindexed), runs
  // then on a meta read, and calls done on the loop: at once, from inside
  // this call, for a body of at most kInlineBytes, else from the loop once
  // the thread has read it.
  void parse(MetaData meta, std::string body, int64_t parseTag, const PlaylistLimits& limits, Done done,
             Then then = Then());
  // The reading parse does, here, now: for a body read on the loop.
  static void parseHere(MetaData& meta, const std::string& body, int64_t parseTag, const PlaylistLimits& limits,
                        const Done& done, const Then& then = Then());
  // Runs work on the thread, then done on the loop (neither after stop).
  void run(std::function<void()> work, std::function<void()> done);
  // Frees the meta's segments, piece indexes and local playlist on the
  // thread (at once, here, when it holds no segments), then gives the
  // allocator's free memory back to the system when trim.
  void release(MetaData meta, bool trim);
  // Gives the allocator's free memory back to the system, on the thread.
  void trimMemory();
  void stop();

  // Jobs handed to the thread and not finished yet (for tests).
  size_t pending() const;

 private:
  void post(std::function<void()> job);
  void run();

  boost::asio::io_context& io_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  size_t running_ = 0;
  bool stopping_ = false;
  // Completions posted to the loop check it, so none runs after stop.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::thread thread_;
};

// The readings one owner (a channel, a node session) hands the worker, in the
// order they begin: a reading comes back only when it is newer than every
// reading of the owner that came back before it, and was not dropped since
// it began (drop: the owner opened again, closed, or fetched anew). A
// reading read off the loop thus never lands after a newer one that was read
// at once, nor in an owner that started over. Event-loop thread only; a
// reading that comes back after the owner is gone does nothing.
// Decision 85.
class PlaylistReadings {
 public:
  // PlaylistWorker::parse on worker (here, at once, without one), done
  // running only when the reading still counts. Answers the reading's
  // generation.
  uint64_t parse(PlaylistWorker* worker, MetaData meta, std::string body, int64_t parseTag,
                 const PlaylistLimits& limits, PlaylistWorker::Done done,
                 PlaylistWorker::Then then = PlaylistWorker::Then());
  // PlaylistWorker::run on worker (here, at once, without one), under the
  // same rule.
  uint64_t run(PlaylistWorker* worker, std::function<void()> work, std::function<void()> done);
  // A reading made on the loop, at once (a small playlist): the newest from
  // now on, so that readings under way are older. Answers its generation.
  uint64_t readHere();
  // The readings begun so far never come back.
  void drop();
  // The generation of the newest reading that came back; 0 for none.
  uint64_t newest() const { return order_->newest; }

 private:
  struct Order {
    uint64_t begun = 0;
    uint64_t newest = 0;
    uint64_t dropped = 0;  // readings up to this one were dropped
  };
  // Whether the reading still counts; it is the newest from then on.
  static bool take(Order& order, uint64_t generation);
  // Wraps a completion in the check of its generation.
  template <typename Fn>
  auto guarded(uint64_t generation, Fn done);

  std::shared_ptr<Order> order_ = std::make_shared<Order>();
};

}  // namespace core::supernode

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
// The thread starts with the first job. stop() (and the destructor) waits for
// the job at hand and drops the others; their completions never run. A job
// after stop starts a new thread.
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

}  // namespace core::supernode

#include "engine/core/supernode/playlist_worker.h"

#include <malloc.h>

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#define PLAYLIST_WORKER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PLAYLIST_WORKER_ASAN 1
#endif
#endif
#ifdef PLAYLIST_WORKER_ASAN
// AddressSanitizer's allocator holds freed memory in its quarantine and
// keeps its free pages; this empties the one and gives the other back.
extern "C" void __sanitizer_purge_allocator();
#endif

namespace core::supernode {

namespace {

// Gives the allocator's free pages back to the system.
void giveBackFreePages() {
  malloc_trim(0);
#ifdef PLAYLIST_WORKER_ASAN
  __sanitizer_purge_allocator();
#endif
}

}  // namespace

PlaylistWorker::PlaylistWorker(boost::asio::io_context& io) : io_(io) {}

PlaylistWorker::~PlaylistWorker() { stop(); }

void PlaylistWorker::parseHere(MetaData& meta, const std::string& body, int64_t parseTag,
                               const PlaylistLimits& limits, const Done& done, const Then& then) {
  std::string refusal;
  const bool read = meta.parseM3u8(body, parseTag, true, limits, &refusal);
  if (read && then) then(meta);
  done(meta, read, refusal);
}

void PlaylistWorker::parse(MetaData meta, std::string body, int64_t parseTag, const PlaylistLimits& limits,
                           Done done, Then then) {
  if (body.size() <= kInlineBytes) {
    parseHere(meta, body, parseTag, limits, done, then);
    return;
  }
  // The job owns the meta and the body until its completion has run on the
  // loop (or is dropped with it).
  auto job = std::make_shared<std::tuple<MetaData, std::string, std::string, bool>>(std::move(meta), std::move(body),
                                                                                    std::string(), false);
  run(
      [job, parseTag, limits, then = std::move(then)]() {
        auto& [parsed, text, refusal, read] = *job;
        read = parsed.parseM3u8(text, parseTag, true, limits, &refusal);
        if (read && then) then(parsed);
        // The body is not needed any more: it goes here, off the loop.
        std::string().swap(text);
      },
      [this, job, done = std::move(done)]() {
        auto& [parsed, text, refusal, read] = *job;
        done(parsed, read, refusal);
        // What the caller left of the meta is freed off the loop.
        release(std::move(parsed), false);
      });
}

void PlaylistWorker::run(std::function<void()> work, std::function<void()> done) {
  std::weak_ptr<bool> alive = alive_;
  post([this, work = std::move(work), done = std::move(done), alive]() mutable {
    work();
    boost::asio::post(io_, [done = std::move(done), alive]() {
      if (!alive.expired()) done();
    });
  });
}

void PlaylistWorker::release(MetaData meta, bool trim) {
  if (meta.segments.empty()) {
    if (trim) trimMemory();
    return;
  }
  // Held by the job alone: freed on the thread, before the trim.
  post([held = std::make_shared<MetaData>(std::move(meta)), trim]() mutable {
    held.reset();
    if (trim) giveBackFreePages();
  });
}

void PlaylistWorker::trimMemory() {
  post([]() { giveBackFreePages(); });
}

void PlaylistWorker::post(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return;
  jobs_.push_back(std::move(job));
  if (!thread_.joinable()) thread_ = std::thread([this]() { run(); });
  wake_.notify_one();
}

void PlaylistWorker::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    wake_.wait(lock, [this]() { return stopping_ || !jobs_.empty(); });
    if (stopping_) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    ++running_;
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
    --running_;
  }
}

size_t PlaylistWorker::pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return jobs_.size() + running_;
}

void PlaylistWorker::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    jobs_.clear();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  // Completions already on the loop see their worker gone; later jobs start
  // a new thread.
  std::lock_guard<std::mutex> lock(mutex_);
  alive_ = std::make_shared<bool>(true);
  stopping_ = false;
}

template <typename Fn>
auto PlaylistReadings::guarded(uint64_t generation, Fn done) {
  return [order = std::weak_ptr<Order>(order_), generation, done = std::move(done)](auto&&... args) {
    const std::shared_ptr<Order> held = order.lock();
    if (held && take(*held, generation)) done(std::forward<decltype(args)>(args)...);
  };
}

bool PlaylistReadings::take(Order& order, uint64_t generation) {
  if (generation <= order.newest || generation <= order.dropped) return false;
  order.newest = generation;
  return true;
}

uint64_t PlaylistReadings::parse(PlaylistWorker* worker, MetaData meta, std::string body, int64_t parseTag,
                                 const PlaylistLimits& limits, PlaylistWorker::Done done, PlaylistWorker::Then then) {
  const uint64_t generation = ++order_->begun;
  PlaylistWorker::Done checked = guarded(generation, std::move(done));
  if (worker == nullptr) {
    PlaylistWorker::parseHere(meta, body, parseTag, limits, checked, then);
  } else {
    worker->parse(std::move(meta), std::move(body), parseTag, limits, std::move(checked), std::move(then));
  }
  return generation;
}

uint64_t PlaylistReadings::run(PlaylistWorker* worker, std::function<void()> work, std::function<void()> done) {
  const uint64_t generation = ++order_->begun;
  std::function<void()> checked = guarded(generation, std::move(done));
  if (worker == nullptr) {
    work();
    checked();
  } else {
    worker->run(std::move(work), std::move(checked));
  }
  return generation;
}

uint64_t PlaylistReadings::readHere() {
  const uint64_t generation = ++order_->begun;
  take(*order_, generation);
  return generation;
}

void PlaylistReadings::drop() { order_->dropped = order_->begun; }

}  // namespace core::supernode

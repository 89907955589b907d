#pragma once
// The bound on what the HTTP outputs of all real-time streams hold.
// Decision 78.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "engine/core/media/media.h"

namespace core::supernode {
class HttpConnection;
}

namespace logic::rtlstream {

class HttpPDOut;

// What the HTTP outputs of all streams queue on their connections, bounded
// as a whole: bytes shared by several connections (share) count once, for
// as long as any of them holds them, and each output's own queued bytes
// (with what the connection's queue costs per item) count as its last
// flush left them. When a flush takes the total past the bound, the
// connections of streams that ended and still send their last bytes are
// closed first, the most behind first; then the output whose client is
// furthest behind (the most bytes unsent) is dropped, and the next, until
// the total is within the bound. The bound is the setting kMaxBytesKey.
// Outputs that ended with many bytes unsent leave memory the allocator may
// keep: trimDue says when to give it back. One for the process; event-loop
// thread only.
class OutputBudget {
 public:
  static constexpr const char* kMaxBytesKey = "logic.rtlstream.outputQueueBytes";
  static constexpr uint64_t kDefaultMaxBytes = 64u << 20;
  static constexpr uint64_t kLowestMaxBytes = 1u << 20;
  static constexpr uint64_t kHighestMaxBytes = 1ull << 32;
  // Bytes of ended outputs after which the memory is worth trimming.
  static constexpr uint64_t kTrimBytes = 16u << 20;

  static OutputBudget& instance();

  // A copy of the bytes (or the bytes themselves) to be queued by several
  // outputs, counted until its last holder lets go.
  logic::base::PayloadBufferPtr share(const uint8_t* data, size_t size);
  logic::base::PayloadBufferPtr share(logic::base::PayloadBuffer&& bytes);

  // The bound from the settings (kDefaultMaxBytes without one), held to
  // kLowestMaxBytes..kHighestMaxBytes.
  static uint64_t configuredMaxBytes();
  uint64_t maxBytes() const { return maxBytes_; }
  void setMaxBytes(uint64_t bytes) { maxBytes_ = bytes; }

  uint64_t sharedBytes() const { return sharedBytes_; }
  uint64_t ownBytes() const { return ownBytes_; }
  uint64_t totalBytes() const { return sharedBytes_ + ownBytes_; }
  size_t outputCount() const { return outputs_.size(); }
  // Outputs dropped for the bound so far.
  uint64_t dropped() const { return dropped_; }
  // True once outputs that ended had that many bytes unsent since the last
  // true.
  bool trimDue(uint64_t bytes = kTrimBytes);

 private:
  friend class HttpPDOut;

  OutputBudget() = default;
  void add(HttpPDOut* output);
  // The output ended with unsent bytes on its connection, which goes on
  // sending them unless the output dropped it.
  void remove(HttpPDOut* output, uint64_t unsent,
              const std::shared_ptr<core::supernode::HttpConnection>& draining);
  void setOwn(HttpPDOut* output, uint64_t own);
  // Drops the slowest outputs while the total passes the bound.
  void enforce();

  uint64_t maxBytes_ = kDefaultMaxBytes;
  uint64_t sharedBytes_ = 0;
  uint64_t ownBytes_ = 0;
  uint64_t endedUnsent_ = 0;
  uint64_t dropped_ = 0;
  bool enforcing_ = false;
  // Each output's own bytes as its last flush left them.
  std::vector<std::pair<HttpPDOut*, uint64_t>> outputs_;
  // Connections of ended outputs that were still sending.
  std::vector<std::weak_ptr<core::supernode::HttpConnection>> draining_;
};

}  // namespace logic::rtlstream

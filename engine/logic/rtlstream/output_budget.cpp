#include "engine/logic/rtlstream/output_budget.h"

#include <algorithm>
#include <utility>

#include "engine/core/common/global_configure.h"
#include "engine/core/common/log.h"
#include "engine/core/supernode/http_connection.h"
#include "engine/logic/rtlstream/http_out.h"

namespace logic::rtlstream {

OutputBudget& OutputBudget::instance() {
  // Never destroyed: shared bytes may outlive every other object, and they
  // count themselves out when they go.
  static OutputBudget* budget = new OutputBudget();
  return *budget;
}

logic::base::PayloadBufferPtr OutputBudget::share(const uint8_t* data, size_t size) {
  return share(logic::base::PayloadBuffer(data, data + size));
}

logic::base::PayloadBufferPtr OutputBudget::share(logic::base::PayloadBuffer&& bytes) {
  const uint64_t size = bytes.size();
  sharedBytes_ += size;
  return logic::base::PayloadBufferPtr(new logic::base::PayloadBuffer(std::move(bytes)),
                                       [this, size](logic::base::PayloadBuffer* held) {
                                         sharedBytes_ -= std::min(sharedBytes_, size);
                                         delete held;
                                       });
}

uint64_t OutputBudget::configuredMaxBytes() {
  const auto* configure = core::common::GlobalConfigure::instance();
  const int64_t bytes = configure != nullptr && configure->configuration.isMember(kMaxBytesKey)
                            ? configure->configuration.get(kMaxBytesKey).asInt64()
                            : static_cast<int64_t>(kDefaultMaxBytes);
  return std::clamp<uint64_t>(bytes > 0 ? static_cast<uint64_t>(bytes) : 0, kLowestMaxBytes, kHighestMaxBytes);
}

bool OutputBudget::trimDue(uint64_t bytes) {
  if (endedUnsent_ < std::max<uint64_t>(bytes, 1)) return false;
  endedUnsent_ = 0;
  return true;
}

void OutputBudget::add(HttpPDOut* output) {
  for (const auto& entry : outputs_)
    if (entry.first == output) return;
  outputs_.emplace_back(output, 0);
}

void OutputBudget::remove(HttpPDOut* output, uint64_t unsent,
                          const std::shared_ptr<core::supernode::HttpConnection>& draining) {
  for (auto it = outputs_.begin(); it != outputs_.end(); ++it) {
    if (it->first != output) continue;
    ownBytes_ -= std::min(ownBytes_, it->second);
    outputs_.erase(it);
    endedUnsent_ += unsent;
    if (draining && !draining->isClosed() && draining->sharedQueuedBytes() > 0) draining_.push_back(draining);
    return;
  }
}

void OutputBudget::setOwn(HttpPDOut* output, uint64_t own) {
  for (auto& entry : outputs_) {
    if (entry.first != output) continue;
    ownBytes_ = ownBytes_ - std::min(ownBytes_, entry.second) + own;
    entry.second = own;
    return;
  }
}

void OutputBudget::enforce() {
  // A drop ends outputs, whose ends may flush again.
  if (enforcing_) return;
  enforcing_ = true;
  // Ended streams' last bytes first: the connection furthest behind.
  while (totalBytes() > maxBytes_) {
    std::shared_ptr<core::supernode::HttpConnection> behind;
    for (auto it = draining_.begin(); it != draining_.end();) {
      std::shared_ptr<core::supernode::HttpConnection> connection = it->lock();
      if (!connection || connection->isClosed() || connection->sharedQueuedBytes() == 0) {
        it = draining_.erase(it);
        continue;
      }
      if (!behind || connection->queuedBytes() > behind->queuedBytes()) behind = std::move(connection);
      ++it;
    }
    if (!behind) break;
    ENGINE_LOG(error,
               "logic::rtlstream::OutputBudget(%d)::Players hold %llu bytes, more than %llu in all: client(%s) of an "
               "ended stream, %llu bytes behind, is closed",
               __LINE__, static_cast<unsigned long long>(totalBytes()), static_cast<unsigned long long>(maxBytes_),
               behind->peer.c_str(), static_cast<unsigned long long>(behind->queuedBytes()));
    behind->abort();
  }
  while (totalBytes() > maxBytes_ && !outputs_.empty()) {
    HttpPDOut* slowest = nullptr;
    uint64_t most = 0;
    for (const auto& entry : outputs_) {
      const uint64_t unsent = entry.first->unsentBytes();
      if (slowest == nullptr || unsent > most) {
        slowest = entry.first;
        most = unsent;
      }
    }
    ++dropped_;
    slowest->dropForBudget(totalBytes());
  }
  enforcing_ = false;
}

}  // namespace logic::rtlstream

#pragma once
// The flows of one direction of a session, by id and by slot. A new flow
// takes the first empty slot (or a new slot at the end) and the next
// creation number; a removed flow leaves its slot empty.
#include <glog/logging.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace rtmfplib {

template <typename Flow>
class FlowSlots {
 public:
  Flow* find(uint64_t flow_id) const {
    const auto it = by_id_.find(flow_id);
    return it != by_id_.end() ? it->second : nullptr;
  }
  // Null for an empty or unknown slot.
  Flow* at(int32_t slot) const {
    if (slot < 0 || static_cast<size_t>(slot) >= slots_.size()) return nullptr;
    return slots_[static_cast<size_t>(slot)].get();
  }
  // The flow with that id, made by make(slot, creation number) when there is
  // none. Null, with a WARNING line naming the session and the direction,
  // once limit flows are held.
  template <typename Make>
  Flow* create(uint64_t flow_id, uint32_t limit, uint32_t session_id, const char* direction, Make&& make) {
    if (Flow* existing = find(flow_id)) return existing;
    if (by_id_.size() >= limit) {
      LOG(WARNING) << "Session " << session_id << " refuses " << direction << " flow " << flow_id << ": it holds "
                   << limit << " flows already";
      return nullptr;
    }
    size_t slot = 0;
    while (slot < slots_.size() && slots_[slot] != nullptr) ++slot;
    if (slot == slots_.size()) slots_.emplace_back();
    slots_[slot] = make(static_cast<int32_t>(slot), created_++);
    by_id_[flow_id] = slots_[slot].get();
    return slots_[slot].get();
  }
  // Removes and deletes the flow; its slot becomes empty.
  bool remove(uint64_t flow_id) {
    const auto it = by_id_.find(flow_id);
    if (it == by_id_.end()) return false;
    const auto slot = static_cast<size_t>(it->second->slot);
    by_id_.erase(it);
    slots_[slot].reset();
    return true;
  }
  size_t size() const { return by_id_.size(); }
  size_t slot_count() const { return slots_.size(); }
  uint32_t created() const { return created_; }

 private:
  std::map<uint64_t, Flow*> by_id_;
  std::vector<std::unique_ptr<Flow>> slots_;
  uint32_t created_ = 0;
};

}  // namespace rtmfplib

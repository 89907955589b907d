#pragma once
// Reference counting and the disposer list shared by the stack's collections.
//
// rtmfp_object is the base of the objects that several stack collections and
// pending tasks refer to at once (sessions among them): a plain signed count
// of those references. It never deletes itself; the collection that owns the
// object frees it once the count is back at 0.
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace rtmfplib {

class rtmfp_object {
 public:
  rtmfp_object() = default;
  rtmfp_object(const rtmfp_object&) = delete;
  rtmfp_object& operator=(const rtmfp_object&) = delete;
  // Warns when references are still counted.
  virtual ~rtmfp_object();

  // Both return the new count; release needs a count above 0.
  int32_t add_ref();
  int32_t release();
  int32_t ref_count() const { return cnt_; }

 private:
  int32_t cnt_ = 0;
};

// A list of objects handed to one disposer function when the list is emptied
// or destroyed (the stack's exit work).
template <typename T>
class disposer_list {
 public:
  explicit disposer_list(std::function<void(T*)> disposer) : disposer_(std::move(disposer)) {}
  disposer_list(const disposer_list&) = delete;
  disposer_list& operator=(const disposer_list&) = delete;
  ~disposer_list() { clear(); }

  void add(T* item) { items_.push_back(item); }
  size_t size() const { return items_.size(); }

  void clear() {
    std::vector<T*> items;
    items.swap(items_);
    for (T* item : items) disposer_(item);
  }

 private:
  std::function<void(T*)> disposer_;
  std::vector<T*> items_;
};

}  // namespace rtmfplib

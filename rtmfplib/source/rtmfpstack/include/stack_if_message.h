#pragma once
// The stack's message objects and the self-owning base of every object the
// stack hands to its user. A message is a growable byte buffer with a 32-bit
// id, created empty with 10240 bytes reserved. It owns itself: the creator
// (or whoever it is handed to) holds the one reference and gives it up with
// release(); the object goes when no owner is left.
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "rtmfplib/source/rtmfpstack/include/rtmfpstack.h"

namespace rtmfplib {

// The self-owning part of an object handed to the stack's user: a strong
// reference held by the object itself, dropped by release_self().
template <typename T>
class stack_interface_object {
 public:
  // Creates the object and makes it hold itself.
  template <typename... Args>
  static T* create(Args&&... args) {
    std::shared_ptr<T> object(new T(std::forward<Args>(args)...), [](T* p) { delete p; });
    T* raw = object.get();
    raw->self_ = object;
    raw->weak_self_ = object;
    return raw;
  }

  std::shared_ptr<T> shared() const { return weak_self_.lock(); }

 protected:
  stack_interface_object() = default;
  ~stack_interface_object() = default;
  // The object may be destroyed before this returns.
  void release_self() {
    std::shared_ptr<T> last;
    last.swap(self_);
  }

 private:
  std::shared_ptr<T> self_;
  std::weak_ptr<T> weak_self_;
};

namespace stack_if::st {

class stack_if_message_v1 final : public rtmfpstack::Message,
                                  public stack_interface_object<stack_if_message_v1> {
 public:
  static constexpr uint32_t reserve_size = 10240;

  // A new empty message with the next id of the process.
  static stack_if_message_v1* create() { return stack_interface_object<stack_if_message_v1>::create(); }

  void release() override { release_self(); }
  uint32_t id() const override { return id_; }
  uint8_t* data() override { return bytes_.empty() ? nullptr : bytes_.data(); }
  uint32_t size() const override { return static_cast<uint32_t>(bytes_.size()); }
  uint8_t* buffer() override { return bytes_.data(); }
  void resize(uint32_t n) override { bytes_.resize(n, 0); }
  uint32_t get_id() const override { return id_; }
  void set_id(uint32_t id) override { id_ = id; }

  size_t capacity() const { return bytes_.capacity(); }

 private:
  friend class stack_interface_object<stack_if_message_v1>;
  stack_if_message_v1();
  ~stack_if_message_v1() override = default;

  uint32_t id_;
  std::vector<uint8_t> bytes_;
};

}  // namespace stack_if::st
}  // namespace rtmfplib

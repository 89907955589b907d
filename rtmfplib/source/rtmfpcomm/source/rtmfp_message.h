#pragma once
// The byte buffer of one RTMFP message as the RTMFP stack hands it out: what
// the AMF message writers fill and the readers read. The stack's message
// objects (rtmfplib::rtmfpstack::Message) implement it; this header depends on
// nothing so that the codec can use it without the stack.
#include <cstdint>

namespace rtmfplib {

class rtmfp_message {
 public:
  // Drops the holder's reference; the message is destroyed when no owner is
  // left.
  virtual void release() = 0;
  virtual uint32_t id() const = 0;
  // The first byte, or null while the size is 0.
  virtual uint8_t* data() = 0;
  virtual uint32_t size() const = 0;
  // The start of the buffer, also while the size is 0. Valid until the next
  // resize.
  virtual uint8_t* buffer() = 0;
  // Holds exactly n bytes afterwards; bytes added are zero.
  virtual void resize(uint32_t n) = 0;

 protected:
  virtual ~rtmfp_message() = default;
};

}  // namespace rtmfplib

/*
 * Plain reference counting: add_ref and release both return the new count, release asserts a
 * positive one first, and neither deletes the object.
 */
#include "rtmfplib/source/rtmfpstack/include/rtmfp_collection.h"

#include <glog/logging.h>

#include "rtmfplib/source/rtmfpstack/include/rtmfp_assert.h"

namespace rtmfplib {

rtmfp_object::~rtmfp_object() {
  if (cnt_ != 0) LOG(WARNING) << "A object released with reference count " << cnt_;
}

int32_t rtmfp_object::add_ref() { return ++cnt_; }

int32_t rtmfp_object::release() {
  RTMFP_ASSERT(cnt_ > 0, "cnt > 0");
  return --cnt_;
}

}  // namespace rtmfplib

#include "rtmfplib/source/rtmfpstack/include/rtmfp_assert.h"

#include <glog/logging.h>

#include <cstdio>
#include <cstdlib>

namespace rtmfplib {

void assert_failed(const char* text) {
  // Standard error as well: glog may have been told to write only to its
  // sinks, and the line must survive the abort.
  std::fprintf(stderr, "Assert failed: %s\n", text);
  std::fflush(stderr);
  LOG(ERROR) << "Assert failed: " << text;
  std::abort();
}

}  // namespace rtmfplib

#pragma once
// The stack and the stream code log through glog; a fuzz run keeps only its
// fatal lines. Call at the top of each input: it sets the level once.
#include <glog/logging.h>

namespace fuzz_support {

inline void quietLog() {
  static const bool quiet = [] {
    FLAGS_minloglevel = google::GLOG_FATAL;
    return true;
  }();
  (void)quiet;
}

}  // namespace fuzz_support

#pragma once
// The stack's end of the log bridge: a glog sink that formats each line of
// the library as "[<file> : l<line>] <text>" (the file's base name cut at 100
// characters, the text at 380) and hands it to the owner's simple_sink with
// the level 1 INFO, 2 WARNING, 3 ERROR, 4 FATAL (0 for anything else).
// log_init and log_shutdown (rtmfpstack.h) install and remove one such sink
// for the whole process.
#include <glog/logging.h>

#include "rtmfplib/source/rtmfpstack/include/rtmfpstack.h"

namespace rtmfplib {

class SimpleSink : public google::LogSink {
 public:
  static constexpr int line_size = 512;
  static constexpr int max_file_name = 100;
  static constexpr int max_text = 380;

  explicit SimpleSink(simple_sink* owner) : owner_(owner) {}

  void send(google::LogSeverity severity, const char* full_filename, const char* base_filename, int line,
            const google::LogMessageTime& time, const char* message, size_t message_len) override;

  simple_sink* owner() const { return owner_; }

 private:
  simple_sink* owner_;
};

}  // namespace rtmfplib

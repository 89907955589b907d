#pragma once
// What the remote support session asks of the engine: a report of the engine
// and the device (versions, system figures, the environment, the channels
// and, on request, recent log records). The local server implements it; the
// support session holds it while a session runs.
#include <cstdint>

namespace json {
class Value;
}

namespace tools::collector {

class SupportCallback {
 public:
  virtual ~SupportCallback() = default;
  // Fills report for the request's parameters (members such as
  // "needProcessList", "needLogPipe", "logPipeLimit"). lastLogTime is the
  // engine-clock time (µs) of the newest log record the caller already
  // has; it is raised to that of the newest record the report adds.
  virtual void collect(const json::Value& params, json::Value& report, int64_t& lastLogTime) = 0;
};

}  // namespace tools::collector

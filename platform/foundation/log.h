#pragma once
// The application's system log: one line per call, to standard error, or to
// the sink a test installs to read the lines back. Callers never pass
// secrets; URLs go through their redaction first.
#include <functional>
#include <string>

namespace platform {

void logLine(const std::string& line);
// Replaces the output (an empty function restores standard error).
void setLogSink(std::function<void(const std::string&)> sink);

}  // namespace platform

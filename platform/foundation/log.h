#pragma once
// The application's system log: one line per call, to standard error, or to
// the sink a test installs to read the lines back. Callers never pass
// secrets; URLs go through their redaction first.
#include <functional>
#include <string>

namespace platform {

void logLine(const std::string& line);
// A line about something that went wrong and was not mended by itself (a
// damaged file kept aside, a save that failed): "error: " and the line, so
// it stands out among the routine lines.
void logError(const std::string& line);
// Replaces the output (an empty function restores standard error).
void setLogSink(std::function<void(const std::string&)> sink);

}  // namespace platform

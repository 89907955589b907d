#pragma once
// Bounds on what the engine takes from a load-balancing answer, and its
// reading within them. A real answer is a JSON object of a kilobyte or two
// naming a handful of content-delivery nodes ("nodelist"); the engine uses a
// few of them (cdnMultiMaxHost sessions, and the next ones in turn when the
// meta request fails). The HTTP client refuses an answer over the byte bound
// while it arrives, inflated or not (limitGslbDownload); the reader builds
// only the first nodes of the list and checks the others' syntax without
// keeping them, and keeps of the answer and of its nodes only the members
// that are read, each a single value (not an array or object).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/json/value.h"

namespace core::supernode {

class HttpDownloader;

struct GslbLimits {
  static constexpr size_t kDefaultMaxBytes = 1024 * 1024;
  static constexpr size_t kDefaultMaxNodes = 32;

  // The settings that set them, and the ranges they are held to.
  static constexpr const char* kMaxBytesKey = "core.supernode.gslb.maxBytes";
  static constexpr const char* kMaxNodesKey = "core.supernode.gslb.maxNodes";
  static constexpr size_t kLeastBytes = 4096;
  static constexpr size_t kMostBytes = 64 * 1024 * 1024;  // the HTTP client's own body bound
  static constexpr size_t kMostNodes = 10000;

  size_t maxBytes = kDefaultMaxBytes;  // the answer, inflated
  size_t maxNodes = kDefaultMaxNodes;  // "nodelist" entries kept

  // A value of a setting held to its range: bytes kLeastBytes..kMostBytes,
  // nodes 1..kMostNodes.
  static size_t clampBytes(int64_t value);
  static size_t clampNodes(int64_t value);
};

// A load-balancing answer as read.
struct GslbAnswerText {
  bool read = false;        // the body is a JSON document
  // What is read of it: its known members, its "nodelist" cut to the first
  // maxNodes entries and each entry to its known members.
  json::Value document;
  size_t listedNodes = 0;   // the entries its "nodelist" array had
  std::string errors;       // the reader's messages when it is not read
};

// Reads the body; pure, so it may run on any thread.
GslbAnswerText readGslbAnswerText(std::string_view body, const GslbLimits& limits);

// Sets a load-balancing request up to be refused while it arrives when the
// answer passes the byte bound (inflated or not): it fails with bodyRefusal
// "more than <maxBytes> bytes".
void limitGslbDownload(HttpDownloader& request, const GslbLimits& limits);

// "load-balancing answer too large: <what>": the cause a player hears for an
// answer refused for its size.
std::string gslbTooLargeCause(const std::string& what);

}  // namespace core::supernode

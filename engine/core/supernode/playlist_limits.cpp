#include "engine/core/supernode/playlist_limits.h"

#include <algorithm>
#include <cstring>

#include "engine/core/common/text.h"
#include "engine/core/supernode/http_downloader.h"

namespace core::supernode {

namespace {

size_t clampTo(int64_t value, size_t least, size_t most) {
  if (value < static_cast<int64_t>(least)) return least;
  return static_cast<uint64_t>(value) > most ? most : static_cast<size_t>(value);
}

}  // namespace

size_t PlaylistLimits::clampBytes(int64_t value) { return clampTo(value, kLeastBytes, kMostBytes); }

size_t PlaylistLimits::clampLineLength(int64_t value) { return clampTo(value, kLeastLineLength, kMostBytes); }

size_t PlaylistLimits::clampSegments(int64_t value) { return clampTo(value, 1, kMostSegments); }

bool PlaylistScan::refuse(std::string cause) {
  cause_ = std::move(cause);
  return false;
}

bool PlaylistScan::add(std::string_view bytes) {
  if (passed()) return false;
  // Bytes beyond the byte bound are not looked at: that bound is what they
  // pass.
  const size_t room = limits_.maxBytes - std::min(bytes_, limits_.maxBytes);
  const std::string_view within = bytes.substr(0, std::min(room, bytes.size()));
  const char* at = within.data();
  const char* const end = at + within.size();
  while (at < end) {
    const char* lineEnd = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(end - at)));
    const char* const stop = lineEnd != nullptr ? lineEnd : end;
    if (!lineOpen_) {
      const char* first = at;
      while (first < stop && core::common::isSpace(static_cast<signed char>(*first))) ++first;
      if (first < stop) {
        lineOpen_ = true;
        if (*first != '#' && ++segments_ > limits_.maxSegments) {
          return refuse(core::common::format("more than %zu segments", limits_.maxSegments));
        }
      }
    }
    lineLength_ += static_cast<size_t>(stop - at);
    if (lineLength_ > limits_.maxLineLength) {
      return refuse(core::common::format("a line longer than %zu bytes", limits_.maxLineLength));
    }
    if (lineEnd == nullptr) break;
    lineLength_ = 0;
    lineOpen_ = false;
    at = lineEnd + 1;
  }
  bytes_ += within.size();
  if (within.size() < bytes.size()) return refuse(core::common::format("more than %zu bytes", limits_.maxBytes));
  return true;
}

void limitPlaylistDownload(HttpDownloader& request, const PlaylistLimits& limits) {
  request.maxBodyLength = limits.maxBytes;
  request.bodyCheck = [scan = PlaylistScan(limits)](std::string_view bytes) mutable {
    return scan.add(bytes) ? std::string() : scan.cause();
  };
}

std::string playlistTooLargeCause(const std::string& what) { return "playlist too large: " + what; }

}  // namespace core::supernode

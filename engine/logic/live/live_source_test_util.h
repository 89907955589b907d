#pragma once
// A live source for end-to-end tests: a content-delivery test node on
// 127.0.0.1 whose playlist slides over ffmpeg-made segments in real time.
// Segment k of the stream starts at `start` (Unix seconds) plus the durations
// before it and is listed once it is complete (in wall time). A playlist
// request lists the complete segments from its "abtimeshift" on (the last
// ten without one), in this service's live flavour, the first listed segment
// carrying the program id. Segments are served with ranges. With a piece
// size, every segment's playlist entry carries checked pieces of that size
// (ids counting from 1 over the whole stream), so that engines may take them
// from one another.
//
// The same stream can be offered under several path prefixes ("/a/",
// "/b/"): each prefix has its own playlist and segment paths, so a test
// gives each viewer its own and counts what each took from the source.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/common/text.h"
#include "engine/logic/base/channel_test_util.h"
#include "engine/logic/live/live_test_util.h"
#include "testing/cdn_fixture.h"
#include "testing/media.h"
#include "testing/temp_dir.h"

namespace logic::live::testing {

class LiveSource {
 public:
  static constexpr int64_t kFirstId = 1000;
  static constexpr const char* kPlaylistName = "live.m3u8";

  LiveSource(const testing_support::HlsStream& media, int64_t start, size_t pieceBytes = 0,
             std::string programId = "match")
      : programId_(std::move(programId)) {
    const std::vector<int64_t> durations = durationsOf(testing_support::readFile(media.playlistPath));
    int64_t begin = start * 1000;
    long pieceId = 1;
    for (size_t k = 0; k < media.segmentNames.size() && k < durations.size(); ++k) {
      LiveSegment segment;
      segment.id = kFirstId + static_cast<int64_t>(k);
      segment.start = begin / 1000;
      segment.durationMillis = durations[k];
      segment.uri = media.segmentNames[k];
      const std::string bytes = testing_support::readFile(media.directory + "/" + media.segmentNames[k]);
      for (size_t offset = 0; pieceBytes > 0 && offset < bytes.size(); offset += pieceBytes) {
        const std::string piece = bytes.substr(offset, pieceBytes);
        segment.pieceLines.push_back(core::common::format("PN=%ld,SZ=%zu,CKS=%u", pieceId++, piece.size(),
                                                          testing_support::pieceFoldChecksum(piece)));
      }
      segments_.push_back(segment);
      files_.push_back(bytes);
      begin += durations[k];
    }
  }

  // The playlist's URL under the prefix (by host name: the engine keeps
  // "http://127.0.0.1" for its own cache); the first call for a prefix puts
  // the stream there.
  std::string playlistUrl(const std::string& prefix = "/live/") {
    if (std::find(prefixes_.begin(), prefixes_.end(), prefix) == prefixes_.end()) {
      prefixes_.push_back(prefix);
      node_.setGenerated(prefix + kPlaylistName,
                         [this](const testing_support::CdnRequest& request) { return playlist(request); });
      for (size_t k = 0; k < segments_.size(); ++k) node_.setFile(prefix + segments_[k].uri, files_[k]);
    }
    return logic::base::testing::viaLocalhost(node_.url(prefix + kPlaylistName));
  }
  size_t playlistRequests(const std::string& prefix = "/live/") const {
    return node_.requestsFor(prefix + kPlaylistName).size();
  }
  // The source bytes of the segment with that id, or null.
  const std::string* file(int64_t id) const {
    const int64_t k = id - kFirstId;
    return k >= 0 && k < static_cast<int64_t>(files_.size()) ? &files_[static_cast<size_t>(k)] : nullptr;
  }
  const std::vector<LiveSegment>& segments() const { return segments_; }
  size_t segmentCount() const { return segments_.size(); }
  testing_support::CdnFixture& node() { return node_; }

  // The durations of a playlist's segments (ms), in order.
  static std::vector<int64_t> durationsOf(const std::string& playlist) {
    std::vector<int64_t> out;
    size_t at = 0;
    while ((at = playlist.find("#EXTINF:", at)) != std::string::npos) {
      at += 8;
      out.push_back(static_cast<int64_t>(std::stod(playlist.substr(at, playlist.find(',', at) - at)) * 1000.0));
    }
    return out;
  }

 private:
  std::string playlist(const testing_support::CdnRequest& request) const {
    const int64_t nowMillis =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    std::vector<LiveSegment> complete;
    for (const LiveSegment& segment : segments_) {
      if (segment.start * 1000 + segment.durationMillis <= nowMillis) complete.push_back(segment);
    }
    std::vector<LiveSegment> window;
    const auto from = request.query.find("abtimeshift");
    if (from != request.query.end()) {
      const int64_t since = core::common::toInt64(from->second, 0);
      for (const LiveSegment& segment : complete) {
        if (segment.start >= since) window.push_back(segment);
      }
    } else {
      window.assign(complete.size() > 10 ? complete.end() - 10 : complete.begin(), complete.end());
    }
    if (window.empty() && !complete.empty()) window.push_back(complete.back());
    if (!window.empty()) window.front().programId = programId_;
    return livePlaylist(window);
  }

  const std::string programId_;
  std::vector<LiveSegment> segments_;
  std::vector<std::string> files_;
  std::vector<std::string> prefixes_;
  // Last, so that it stops before the segments go away.
  testing_support::CdnFixture node_;
};

}  // namespace logic::live::testing

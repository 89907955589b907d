#pragma once
// Test support for the live channel: the channel with its segments in a
// bucket of the test's own, playlists of this service's own live flavour and
// load-balancing answers with the live stream's times.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/common/text.h"
#include "engine/core/storage/bucket.h"
#include "engine/logic/live/channel.h"

namespace logic::live::testing {

// The live channel with its segments in the test's bucket.
class BucketChannel : public Channel {
 public:
  using Channel::Channel;
  std::shared_ptr<core::storage::Bucket> bucket() override { return storage; }
  std::shared_ptr<core::storage::Bucket> storage;
};

struct LiveSegment {
  int64_t id = 0;
  int64_t start = 0;            // Unix seconds
  int64_t durationMillis = 10000;
  std::string uri;              // "seg<id>.ts" when empty
  std::string programId;        // a program starts here when not empty
  std::vector<std::string> pieceLines;  // "PN=...,SZ=...,CKS=..." values
};

// Segments id, id + 1, ... of durationMillis each, the first starting at
// start, all of the program.
inline std::vector<LiveSegment> liveRun(int64_t id, int64_t start, int count, int64_t durationMillis = 10000,
                                        const std::string& programId = "match") {
  std::vector<LiveSegment> out;
  for (int i = 0; i < count; ++i) {
    LiveSegment segment;
    segment.id = id + i;
    segment.start = start + i * durationMillis / 1000;
    segment.durationMillis = durationMillis;
    if (i == 0) segment.programId = programId;
    out.push_back(segment);
  }
  return out;
}

// A live playlist with "#EXT-VEXA-M3U8-TYPE", and per segment its program
// mark, "#EXT-VEXA-SEGMENT-ID" and "#EXT-VEXA-START-TIME" (each unless
// turned off) and piece lines.
inline std::string livePlaylist(const std::vector<LiveSegment>& segments, bool segmentIds = true,
                                bool startTimes = true) {
  int64_t target = 1;
  for (const LiveSegment& segment : segments) target = std::max<int64_t>(target, (segment.durationMillis + 999) / 1000);
  std::string text = core::common::format(
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:%ld\n#EXT-X-MEDIA-SEQUENCE:%ld\n#EXT-VEXA-M3U8-TYPE:live\n",
      static_cast<long>(target), static_cast<long>(segments.empty() ? 0 : segments.front().id));
  for (const LiveSegment& segment : segments) {
    if (!segment.programId.empty()) text += "#EXT-VEXA-PROGRAM-ID:" + segment.programId + "\n";
    if (segmentIds) core::common::appendFormat(text, "#EXT-VEXA-SEGMENT-ID:%ld\n", static_cast<long>(segment.id));
    if (startTimes) core::common::appendFormat(text, "#EXT-VEXA-START-TIME:%ld\n", static_cast<long>(segment.start));
    for (const std::string& piece : segment.pieceLines) text += "#EXT-VEXA-CKS:" + piece + "\n";
    core::common::appendFormat(text, "#EXTINF:%ld.%03ld,\n", static_cast<long>(segment.durationMillis / 1000),
                               static_cast<long>(segment.durationMillis % 1000));
    text += (segment.uri.empty() ? "seg" + std::to_string(segment.id) + ".ts" : segment.uri) + "\n";
  }
  return text;
}

struct LiveGslbAnswer {
  std::string location;
  std::vector<std::string> nodes;  // node locations; the location alone when empty
  int64_t forcegslb = 600;
  bool hasLivesftime = true;
  int64_t livesftime = 30;
  int64_t curtime = 0;
  int64_t starttime = 0;

  std::string toJson() const {
    std::string list;
    const std::vector<std::string> locations = nodes.empty() ? std::vector<std::string>{location} : nodes;
    for (size_t i = 0; i < locations.size(); ++i) {
      if (i > 0) list += ",";
      list += core::common::format(R"({"name":"n%d","location":"%s"})", static_cast<int>(i + 1), locations[i].c_str());
    }
    std::string text = core::common::format(
        R"({"ercode":0,"errinfo":"","location":"%s","nodelist":[%s],"forcegslb":%ld,"geo":"CN.1.1.1",)"
        R"("desc":"test","remote":"127.0.0.1","curtime":%ld,"starttime":%ld)",
        location.c_str(), list.c_str(), static_cast<long>(forcegslb), static_cast<long>(curtime),
        static_cast<long>(starttime));
    if (hasLivesftime) core::common::appendFormat(text, R"(,"livesftime":%ld)", static_cast<long>(livesftime));
    return text + "}";
  }
};

}  // namespace logic::live::testing

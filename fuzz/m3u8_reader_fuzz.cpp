// Playlists from outside, read in every channel kind: the reader must keep
// the model consistent, and the local playlist written from it must stay a
// playlist of our own lines.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/core/supernode/meta.h"
#include "engine/json/value.h"

namespace {

using core::supernode::MetaData;
using core::supernode::MetaSegment;

void check(bool condition) {
  if (!condition) std::abort();
}

void checkModel(const MetaData& meta) {
  int64_t indexed = 0;
  for (size_t i = 0; i < meta.segments.size(); ++i) {
    const MetaSegment& segment = meta.segments[i];
    check(segment.index == static_cast<int64_t>(i));
    check(i == 0 || meta.segments[i - 1].id <= segment.id);
    check(segment.duration >= 1);
    check(!segment.url.empty());
    for (const char c : segment.url) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
    check(!segment.pieces.empty());
    for (const auto& piece : segment.pieces) {
      check(piece.size >= 0 && piece.offset >= 0);
      check(piece.random >= 0 && piece.random < 100);
    }
    if (!segment.unindexed) indexed += static_cast<int64_t>(segment.pieces.size());
  }
  check(meta.pieceTotal == indexed);
  check(meta.totalDuration >= 0);
}

void checkLocalPlaylist(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r') check(i + 1 < text.size() && text[i + 1] == '\n');
    else if (c == '\n') check(i > 0 && text[i - 1] == '\r');
    else check(c >= 0x20 && c != 0x7F);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (core::common::ChannelKind type : {core::common::ChannelKind::kVod, core::common::ChannelKind::kLive}) {
    for (bool direct : {false, true}) {
      MetaData meta;
      meta.type = type;
      meta.direct = direct;
      meta.channelId = "fz";
      meta.baseUrl = "http://cdn.example/a/b/index.m3u8";
      meta.parseM3u8(text, 7, true);
      checkModel(meta);

      meta.buildLocalPlaylist(-1, true, false);
      checkLocalPlaylist(meta.localPlaylist);
      if (!meta.segments.empty()) {
        meta.buildLocalPlaylist(meta.segments.back().startTime / 1000, false, true);
        checkLocalPlaylist(meta.localPlaylist);
      }

      MetaData copy = meta;
      check(copy.mergeSegments(meta, false, true) == 0);
      copy.appendNewSegments(meta);
      copy.accumulateGaps();
      checkModel(copy);

      json::Value state;
      meta.toJson(-1, 60000, json::Value(), state);
    }
  }
  return 0;
}

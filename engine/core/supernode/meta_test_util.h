#pragma once
// Test helpers for the playlist model: a log capture and small builders.
#include <cstdarg>
#include <string>
#include <vector>

#include "engine/core/common/log.h"
#include "engine/core/common/text.h"
#include "engine/core/supernode/meta.h"
#include "testing/log_capture.h"

namespace core::supernode::test {

using LogCapture = testing_support::LogCapture;

// A segment with the given id, start time and duration (ms) and one
// whole-segment piece.
inline MetaSegment makeSegment(int64_t id, int64_t startTime, int64_t duration, const std::string& url = "") {
  MetaSegment segment;
  segment.id = id;
  segment.startTime = startTime;
  segment.duration = duration;
  segment.url = url.empty() ? core::common::format("s%ld.ts", id) : url;
  MetaPiece piece;
  piece.type = core::common::PieceKind::kPn;
  piece.id = id;
  segment.pieces.push_back(piece);
  segment.piecePnCount = 1;
  return segment;
}

}  // namespace core::supernode::test

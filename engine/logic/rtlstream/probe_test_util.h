#pragma once
// End-to-end support for the stream outputs: ffprobe's view of a written
// file, what it should show for a source FLV file, and an output that writes
// the FLV it is given to memory.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "engine/logic/rtlstream/http_out.h"
#include "testing/flv_reader.h"
#include "testing/process.h"

namespace logic::rtlstream::test {

struct MemoryBufferHolder {
  std::stringbuf buffer;
};

// The FLV output's writing, to memory.
class MemoryFlvOut : public MemoryBufferHolder, public logic::rtlstream::FLVfromRTMPBase {
 public:
  MemoryFlvOut() : FLVfromRTMPBase(&buffer) {}
};

struct Probe {
  std::vector<std::string> codecs;    // per stream, in order
  std::vector<double> videoPtsMs;     // per packet, in order
  std::vector<double> audioPtsMs;
  std::string errors;
};

// timeBaseMs: milliseconds per pts unit (1/90 for MPEG-TS, 1 for FLV).
inline Probe probeFile(const std::string& path, double timeBaseMs) {
  Probe probe;
  const std::string ffprobe = testing_support::findProgram("ffprobe");
  const testing_support::RunResult streams =
      testing_support::runProgram({ffprobe, "-v", "error", "-show_entries", "stream=index,codec_name", "-of",
                                   "csv=p=0", path},
                                  120);
  const testing_support::RunResult packets =
      testing_support::runProgram({ffprobe, "-v", "error", "-show_entries", "packet=codec_type,pts", "-of",
                                   "csv=p=0", path},
                                  120);
  probe.errors = streams.errors + packets.errors;
  // Streams of MPEG-TS programs are listed again under their program.
  std::istringstream codecLines(streams.output);
  std::vector<std::string> seen;
  for (std::string line; std::getline(codecLines, line);) {
    const size_t comma = line.find(',');
    if (comma == std::string::npos || std::find(seen.begin(), seen.end(), line.substr(0, comma)) != seen.end())
      continue;
    seen.push_back(line.substr(0, comma));
    probe.codecs.push_back(line.substr(comma + 1));
  }
  std::istringstream packetLines(packets.output);
  for (std::string line; std::getline(packetLines, line);) {
    const size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    const double ms = std::atof(line.c_str() + comma + 1) * timeBaseMs;
    (line.compare(0, comma, "video") == 0 ? probe.videoPtsMs : probe.audioPtsMs).push_back(ms);
  }
  return probe;
}

// The presentation times (ms) of the source's frames an output writes:
// from the first video key frame on, counted from it (fromKeyFrame), or all
// of them as they are.
struct ExpectedTimes {
  std::vector<double> videoPtsMs;
  std::vector<double> audioPtsMs;
};

inline ExpectedTimes expectedTimes(const testing_support::FlvFile& file, bool fromKeyFrame) {
  ExpectedTimes out;
  bool keyFrameSeen = !fromKeyFrame;
  uint32_t base = 0;
  for (const testing_support::FlvTagRecord& tag : file.tags) {
    const auto* body = reinterpret_cast<const uint8_t*>(tag.body.data());
    if (tag.body.size() < 2) continue;
    if (tag.type == 9) {
      // Sequence headers and the end of a sequence are no frames.
      if ((body[0] & 15) == 7 && (body[1] == 0 || body[1] == 2)) continue;
      if (!keyFrameSeen) {
        if ((body[0] >> 4) != 1) continue;
        keyFrameSeen = true;
        base = tag.timestamp;
      }
      int32_t cts = 0;
      if ((body[0] & 15) == 7 && tag.body.size() >= 5) {
        cts = (body[2] << 16) | (body[3] << 8) | body[4];
        if (cts & 0x800000) cts -= 0x1000000;
      }
      out.videoPtsMs.push_back(static_cast<double>(tag.timestamp - base) + cts);
    } else {
      if ((body[0] >> 4) == 10 && body[1] == 0) continue;  // sequence header
      if (!keyFrameSeen) continue;
      out.audioPtsMs.push_back(static_cast<double>(tag.timestamp - base));
    }
  }
  return out;
}

}  // namespace logic::rtlstream::test

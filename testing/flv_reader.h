#pragma once
// Reads an FLV file into its tags, so tests can hand the tag bodies and
// timestamps to the engine's media classes the way an RTMP source does.
#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

struct FlvTagRecord {
  uint8_t type = 0;  // 8 audio, 9 video, 18 script
  uint32_t timestamp = 0;
  std::string body;
};

struct FlvFile {
  bool hasAudio = false;
  bool hasVideo = false;
  std::vector<FlvTagRecord> tags;  // audio and video tags in file order
  // The AMF0 values of the "onMetaData" script tag, after its name (what an
  // RTMP source hands a media sink); empty when there is none.
  std::string metadataValues;
};

// False with a reason when the bytes are no FLV stream.
bool parseFlv(const std::string& bytes, FlvFile& out, std::string& error);
bool readFlvFile(const std::string& path, FlvFile& out, std::string& error);

}  // namespace testing_support

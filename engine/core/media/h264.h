#pragma once
// H.264 in the form FLV and RTMP carry it (ISO/IEC 14496-15): the AVC
// decoder configuration record of a sequence header, with its parameter
// sets in Annex B form and as the SDP "sprop-parameter-sets" text, and a
// walk over the length-prefixed NAL units of a frame.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace core::media::lib::h264 {

class AVCDecoderConfigurationRecord {
 public:
  // Reads a record; false (the record unchanged) when it is malformed or not
  // of version 1. A missing or malformed extension of the High profiles is
  // skipped.
  bool parse(const uint8_t* data, size_t length);
  // 00 00 00 01 and each SPS, then each PPS; nothing before a parse.
  void writeParameterSets(std::string& out) const;
  // Base64 of the SPS bytes, ",", base64 of the PPS bytes; nothing before a
  // parse.
  void spropParameterSets(std::string& out) const;

  bool parsed = false;
  uint8_t configurationVersion = 0;
  uint8_t AVCProfileIndication = 0;
  uint8_t profile_compatibility = 0;
  uint8_t AVCLevelIndication = 0;
  uint8_t lengthSizeMinusOne = 0;
  uint8_t numOfSequenceParameterSets = 0;
  std::vector<std::string> sequenceParameterSets;
  uint8_t numOfPictureParameterSets = 0;
  std::vector<std::string> pictureParameterSets;
  uint8_t chroma_format = 0;
  uint8_t bit_depth_luma_minus8 = 0;
  uint8_t bit_depth_chroma_minus8 = 0;
  uint8_t numOfSequenceParameterSetExt = 0;
  std::vector<std::string> sequenceParameterSetExts;
};

// The NAL units of a frame, each behind a big-endian length of lengthSize
// bytes (1 to 4). The walk stops, not valid, at a length or unit that runs
// past the end.
class NaluReader {
 public:
  NaluReader(const uint8_t* data, size_t length, uint32_t lengthSize);
  // The next unit; false at the end or once not valid.
  bool next(const uint8_t*& unit, size_t& size);
  bool valid() const { return valid_; }

 private:
  const uint8_t* data_;
  size_t length_;
  uint32_t lengthSize_;
  size_t position_ = 0;
  bool valid_ = true;
};

}  // namespace core::media::lib::h264

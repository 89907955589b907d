#include "engine/core/media/h264.h"

#include "engine/core/common/encoding.h"
#include "engine/core/common/log.h"

namespace core::media::lib::h264 {
namespace {

// A bounded cursor over the record's bytes.
struct RecordCursor {
  const uint8_t* data;
  size_t length;
  size_t at = 0;

  size_t left() const { return length - at; }
  bool byte(uint8_t& out) {
    if (left() < 1) return false;
    out = data[at++];
    return true;
  }
  // A 16-bit length and that many bytes.
  bool parameterSet(std::string& out) {
    if (left() < 2) return false;
    const size_t size = (size_t{data[at]} << 8) | data[at + 1];
    if (left() - 2 < size) return false;
    out.assign(reinterpret_cast<const char*>(data + at + 2), size);
    at += 2 + size;
    return true;
  }
  bool parameterSets(size_t count, std::vector<std::string>& out) {
    out.clear();
    for (size_t i = 0; i < count; ++i) {
      std::string set;
      if (!parameterSet(set)) return false;
      out.push_back(std::move(set));
    }
    return true;
  }
};

}  // namespace

bool AVCDecoderConfigurationRecord::parse(const uint8_t* data, size_t length) {
  if (data == nullptr || length < 6) return false;
  if (data[0] != 1) {
    ENGINE_LOG(warning, "core::media::lib::h264::AVCDecoderConfigurationRecord(%d)::Unexpected h264 version: %d",
               __LINE__, static_cast<int>(data[0]));
    return false;
  }
  if (data[4] <= 251 || data[5] < 224) return false;
  AVCDecoderConfigurationRecord record;
  record.configurationVersion = data[0];
  record.AVCProfileIndication = data[1];
  record.profile_compatibility = data[2];
  record.AVCLevelIndication = data[3];
  record.lengthSizeMinusOne = data[4] & 3;
  record.numOfSequenceParameterSets = data[5] & 0x1F;
  RecordCursor cursor{data, length, 6};
  if (!cursor.parameterSets(record.numOfSequenceParameterSets, record.sequenceParameterSets)) return false;
  if (!cursor.byte(record.numOfPictureParameterSets)) return false;
  if (!cursor.parameterSets(record.numOfPictureParameterSets, record.pictureParameterSets)) return false;

  const uint8_t profile = record.AVCProfileIndication;
  if ((profile == 100 || profile == 110 || profile == 122 || profile == 144) && cursor.left() >= 4) {
    uint8_t chroma = 0, luma = 0, depth = 0, count = 0;
    std::vector<std::string> extensions;
    if (cursor.byte(chroma) && cursor.byte(luma) && cursor.byte(depth) && cursor.byte(count) && chroma > 251 &&
        luma > 247 && depth > 247 && cursor.parameterSets(count, extensions)) {
      record.chroma_format = chroma & 3;
      record.bit_depth_luma_minus8 = luma & 7;
      record.bit_depth_chroma_minus8 = depth & 7;
      record.numOfSequenceParameterSetExt = count;
      record.sequenceParameterSetExts = std::move(extensions);
    }
  }
  record.parsed = true;
  *this = std::move(record);
  return true;
}

void AVCDecoderConfigurationRecord::writeParameterSets(std::string& out) const {
  if (!parsed) return;
  static const char kStartCode[] = {0, 0, 0, 1};
  for (const std::string& set : sequenceParameterSets) out.append(kStartCode, 4).append(set);
  for (const std::string& set : pictureParameterSets) out.append(kStartCode, 4).append(set);
}

void AVCDecoderConfigurationRecord::spropParameterSets(std::string& out) const {
  if (!parsed) return;
  std::string sps, pps;
  for (const std::string& set : sequenceParameterSets) sps += set;
  for (const std::string& set : pictureParameterSets) pps += set;
  out += core::common::base64Encode(sps) + "," + core::common::base64Encode(pps);
}

NaluReader::NaluReader(const uint8_t* data, size_t length, uint32_t lengthSize)
    : data_(data), length_(length), lengthSize_(lengthSize) {
  if (lengthSize < 1 || lengthSize > 4) valid_ = false;
}

bool NaluReader::next(const uint8_t*& unit, size_t& size) {
  if (!valid_ || position_ >= length_) return false;
  if (length_ - position_ < lengthSize_) {
    valid_ = false;
    return false;
  }
  size_t announced = 0;
  for (uint32_t i = 0; i < lengthSize_; ++i) announced = (announced << 8) | data_[position_ + i];
  position_ += lengthSize_;
  if (length_ - position_ < announced) {
    valid_ = false;
    return false;
  }
  unit = data_ + position_;
  size = announced;
  position_ += announced;
  return true;
}

}  // namespace core::media::lib::h264

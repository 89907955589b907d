// Plain media files: the checksum document (XML) and the cutting of a file
// into pieces of the document's chunk size, ten pieces to a segment.
#include <tinyxml.h>

#include <algorithm>

#include "engine/core/common/hash.h"
#include "engine/core/common/log.h"
#include "engine/core/common/text.h"
#include "engine/core/supernode/meta.h"
#include "engine/core/supernode/url.h"
#include "engine/core/supernode/xml_guard.h"

namespace core::supernode {

namespace {

constexpr int32_t kDefaultPieceSize = 192512;  // 188 x 1024
constexpr int64_t kPiecesPerSegment = 10;
constexpr int64_t kSegmentDuration = 10000;  // ms
// A piece must fit one range answer of the downloader (64 MiB); ten of them
// still fit a segment's 32-bit size.
constexpr int32_t kMaxPieceSize = 64 * 1024 * 1024;
// The model holds at most this many pieces of one file, whatever the
// response claims its length to be.
constexpr int64_t kMaxFilePieces = 1 << 20;

}  // namespace

bool MetaData::parseChunkXml(int32_t& pieceSize, std::map<int32_t, uint32_t>& checksums, const std::string& xml) {
  if (xml.empty()) return false;

  std::string problem;
  if (!checkXmlMarkup(xml, kMaxXmlDepth, &problem)) {
    ENGINE_LOG(error, "core::supernode::MetaData(%d)::Parse xml document failed, size(%d), %s", __LINE__,
               static_cast<int>(xml.size()), problem.c_str());
    return false;
  }

  TiXmlDocument document;
  document.Parse(xml.c_str(), nullptr, TIXML_ENCODING_UNKNOWN);
  if (document.Error()) {
    ENGINE_LOG(error, "core::supernode::MetaData(%d)::Parse xml document failed, size(%d), error(id:%d, row:%d, col:%d, %s)",
               __LINE__, static_cast<int>(xml.size()), document.ErrorId(), document.ErrorRow(), document.ErrorCol(),
               document.ErrorDesc());
    return false;
  }
  const TiXmlElement* root = document.RootElement();
  if (root == nullptr) {
    ENGINE_LOG(error, "core::supernode::MetaData(%d)::Parse xml document failed, no root element", __LINE__);
    return false;
  }
  const char* sizeText = root->Attribute("chunkSize");
  const int32_t chunkSize = sizeText == nullptr ? 0 : core::common::toInt(sizeText, 0);
  if (chunkSize <= 0 || chunkSize > kMaxPieceSize) {
    ENGINE_LOG(error, "core::supernode::MetaData(%d)::Parse xml document failed, invalid chunk size<chunkSize:%d>",
               __LINE__, chunkSize);
    return false;
  }

  pieceSize = chunkSize;
  verifyMethod = 1;
  for (const TiXmlElement* clip = root->FirstChildElement("clip"); clip != nullptr;
       clip = clip->NextSiblingElement("clip")) {
    const char* id = clip->Attribute("id");
    const char* ck = clip->Attribute("ck");
    if (id == nullptr || ck == nullptr) break;
    checksums[core::common::toInt(id, 0)] = core::common::toUInt(ck, 0);
  }
  return true;
}

bool MetaData::buildFromFileResponse(const std::string& url, const std::map<std::string, std::string>& headers,
                                     const std::string& checksumXml) {
  reset();
  isPlaylist = false;
  const auto length = headers.find("content-length");
  totalSize = length == headers.end() ? 0 : core::common::toInt64(length->second, 0);

  int32_t pieceSize = kDefaultPieceSize;
  std::map<int32_t, uint32_t> checksums;
  if (parseChunkXml(pieceSize, checksums, checksumXml)) {
    Url meta;
    meta.parse(metaUrl);
    std::string path = meta.path;
    const size_t video = path.find("/video/");
    if (video != std::string::npos) path = path.substr(video + 7);
    programId = core::common::md5Hex(path, false);
    m3u8Version = core::common::format("|%ld|", totalSize);
    p2pGroupId = programId + m3u8Version + "1.3m3u8_12272000";
  }

  const int64_t pieceCount = totalSize <= 0 ? 0 : (totalSize - 1) / pieceSize + 1;
  if (pieceCount > kMaxFilePieces) {
    ENGINE_LOG(error,
               "core::supernode::MetaData(%d)::File of %ld bytes needs %ld pieces of %d bytes, more than %ld, "
               "no segments built",
               __LINE__, totalSize, pieceCount, pieceSize, kMaxFilePieces);
    reindex();
    return true;
  }

  const int64_t segmentSize = int64_t{pieceSize} * kPiecesPerSegment;
  int64_t pieceId = 0;
  for (int64_t g = 0, offset = 0; offset < totalSize; ++g, offset += segmentSize) {
    MetaSegment segment;
    segment.beginOfMeta = g == 0;
    segment.id = g;
    segment.index = g;
    segment.fileOffset = offset;
    segment.size = static_cast<int32_t>(std::min(segmentSize, totalSize - offset));
    segment.duration = kSegmentDuration;
    segment.startTime = kSegmentDuration * g;
    segment.url = url;
    segment.cdnUrl = url;
    segment.localUrl = segment.localSliceUrl(channelId);
    for (int32_t k = 0, begin = 0; begin < segment.size; ++k, begin += pieceSize) {
      MetaPiece piece;
      piece.type = core::common::PieceKind::kPn;
      piece.id = pieceId;
      piece.index = k;
      piece.offset = begin;
      piece.size = std::min(pieceSize, segment.size - begin);
      const auto found = checksums.find(static_cast<int32_t>(pieceId));
      if (found != checksums.end()) {
        piece.checksum = found->second;
      } else {
        piece.wild = true;
      }
      segment.pieces.push_back(std::move(piece));
      ++segment.piecePnCount;
      ++pieceId;
    }
    segments.push_back(std::move(segment));
  }
  reindex();
  return true;
}

}  // namespace core::supernode

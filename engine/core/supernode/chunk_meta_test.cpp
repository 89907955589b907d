#include <gtest/gtest.h>

#include <map>
#include <string>

#include "engine/core/common/hash.h"
#include "engine/core/common/text.h"
#include "engine/core/supernode/meta.h"
#include "engine/core/supernode/meta_test_util.h"
#include "engine/core/supernode/xml_guard.h"

namespace core::supernode {
namespace {

using Headers = std::map<std::string, std::string>;

const char* const kFileUrl = "http://cdn.example/x/video/ab/c.mp4";

MetaData fileMeta(int64_t length, const std::string& xml, const std::string& metaUrl = kFileUrl) {
  MetaData meta;
  meta.channelId = "f1";
  meta.metaUrl = metaUrl;
  Headers headers;
  if (length >= 0) headers["content-length"] = std::to_string(length);
  EXPECT_TRUE(meta.buildFromFileResponse(kFileUrl, headers, xml));
  return meta;
}

std::string chunkXml(int chunkSize, int clips, const std::string& extra = "") {
  std::string xml = core::common::format("<?xml version=\"1.0\"?>\n<chunks chunkSize=\"%d\">\n", chunkSize);
  for (int i = 0; i < clips; ++i) core::common::appendFormat(xml, "  <clip id=\"%d\" ck=\"%u\"/>\n", i, 1000u + i);
  return xml + extra + "</chunks>\n";
}

TEST(ChunkMetaTest, CutsAFileWithoutChecksumsIntoDefaultPieces) {
  const MetaData meta = fileMeta(5'000'000, "");
  EXPECT_FALSE(meta.isPlaylist);
  EXPECT_EQ(meta.totalSize, 5'000'000);
  EXPECT_EQ(meta.verifyMethod, 0u);
  EXPECT_TRUE(meta.p2pGroupId.empty());
  EXPECT_TRUE(meta.programId.empty());
  ASSERT_EQ(meta.segments.size(), 3u);
  const int32_t sizes[] = {1'925'120, 1'925'120, 1'149'760};
  const size_t pieceCounts[] = {10, 10, 6};
  int64_t nextPiece = 0;
  for (size_t g = 0; g < 3; ++g) {
    SCOPED_TRACE(g);
    const MetaSegment& s = meta.segments[g];
    EXPECT_EQ(s.id, static_cast<int64_t>(g));
    EXPECT_EQ(s.index, static_cast<int64_t>(g));
    EXPECT_EQ(s.fileOffset, static_cast<int64_t>(g) * 1'925'120);
    EXPECT_EQ(s.size, sizes[g]);
    EXPECT_EQ(s.duration, 10000);
    EXPECT_EQ(s.startTime, static_cast<int64_t>(g) * 10000);
    EXPECT_EQ(s.beginOfMeta, g == 0);
    EXPECT_EQ(s.url, kFileUrl);
    EXPECT_EQ(s.cdnUrl, kFileUrl);
    EXPECT_EQ(s.localUrl, core::common::format("/play/slices/%zu.ts?id=f1&segment=%zu", g, g));
    ASSERT_EQ(s.pieces.size(), pieceCounts[g]);
    EXPECT_EQ(s.piecePnCount, static_cast<int32_t>(pieceCounts[g]));
    for (size_t k = 0; k < s.pieces.size(); ++k) {
      const MetaPiece& p = s.pieces[k];
      EXPECT_EQ(p.type, core::common::PieceKind::kPn);
      EXPECT_EQ(p.id, nextPiece++);
      EXPECT_EQ(p.index, static_cast<int64_t>(k));
      EXPECT_EQ(p.offset, static_cast<int32_t>(k) * 192'512);
      EXPECT_TRUE(p.wild);
      EXPECT_TRUE(p.cdnOnly());
    }
  }
  EXPECT_EQ(meta.segments[2].pieces.back().size, 187'200);
  EXPECT_EQ(nextPiece, 26);
  EXPECT_EQ(meta.pieceTotal, 26);
  EXPECT_EQ(meta.pnIndex.size(), 26u);
  EXPECT_EQ(meta.findSegmentIndexByPiece(core::common::PieceKind::kPn, 25), 2);
  EXPECT_EQ(meta.totalDuration, 30000);
}

TEST(ChunkMetaTest, AttachesChecksumsFromTheDocument) {
  const MetaData meta = fileMeta(1'000'000, chunkXml(100000, 10));
  EXPECT_EQ(meta.verifyMethod, 1u);
  EXPECT_EQ(meta.programId, core::common::md5Hex("ab/c.mp4", false));
  EXPECT_EQ(meta.m3u8Version, "|1000000|");
  EXPECT_EQ(meta.p2pGroupId, meta.programId + "|1000000|1.3m3u8_12272000");
  ASSERT_EQ(meta.segments.size(), 1u);
  ASSERT_EQ(meta.segments[0].pieces.size(), 10u);
  for (const MetaPiece& p : meta.segments[0].pieces) {
    EXPECT_EQ(p.size, 100000);
    EXPECT_FALSE(p.wild);
    EXPECT_FALSE(p.cdnOnly());
    EXPECT_EQ(p.checksum, 1000u + p.id);
  }
}

TEST(ChunkMetaTest, ClipListStopsAtAClipWithoutChecksum) {
  const std::string xml =
      "<r chunkSize='100'><clip id='0' ck='X1F'/><clip id='1' ck='4294967295'/><clip id='1' ck='5'/>"
      "<other id='2' ck='9'/><clip id='2'/><clip id='3' ck='3'/></r>";
  const MetaData meta = fileMeta(450, xml);
  ASSERT_EQ(meta.segments.size(), 1u);
  const auto& pieces = meta.segments[0].pieces;
  ASSERT_EQ(pieces.size(), 5u);
  EXPECT_EQ(pieces[0].checksum, 31u);  // a leading X reads hexadecimal
  EXPECT_EQ(pieces[1].checksum, 5u);   // a repeated id overwrites
  EXPECT_FALSE(pieces[1].wild);
  for (size_t k = 2; k < 5; ++k) EXPECT_TRUE(pieces[k].wild) << k;
  EXPECT_EQ(pieces[4].size, 50);
}

TEST(ChunkMetaTest, ProgramIdIsTheDigestOfThePathAfterVideo) {
  struct Case {
    const char* metaUrl;
    const char* digested;
  };
  const Case cases[] = {
      {"http://h/x/video/ab/c.mp4?t=1", "ab/c.mp4"},
      {"http://h/video/video/d.mp4", "video/d.mp4"},
      {"http://h/media/e.mp4", "/media/e.mp4"},
  };
  for (const Case& c : cases) {
    const MetaData meta = fileMeta(10, chunkXml(10, 1), c.metaUrl);
    EXPECT_EQ(meta.programId, core::common::md5Hex(c.digested, false)) << c.metaUrl;
  }
}

TEST(ChunkMetaTest, BadDocumentsFallBackToWildDefaultPieces) {
  struct Case {
    const char* name;
    std::string xml;
    const char* logged;  // null: nothing logged
  };
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "<a>";
  const Case cases[] = {
      {"empty", "", nullptr},
      {"mismatched end tag", "<r chunkSize='10'></q>", "Parse xml document failed, size(22), error(id:"},
      {"unclosed root", "<r chunkSize='10'>", "Parse xml document failed, size(18), error(id:"},
      {"no root element", "<!-- only a comment -->", "Parse xml document failed, no root element"},
      {"chunk size missing", "<r/>", "Parse xml document failed, invalid chunk size<chunkSize:0>"},
      {"chunk size zero", "<r chunkSize='0'/>", "invalid chunk size<chunkSize:0>"},
      {"chunk size negative", "<r chunkSize='-5'/>", "invalid chunk size<chunkSize:-5>"},
      {"chunk size beyond a range answer", "<r chunkSize='67108865'/>", "invalid chunk size<chunkSize:67108865>"},
      {"nesting too deep", deep, "elements nested deeper than 256"},
      {"unquoted attribute", "<r chunkSize=10/>", "unquoted attribute value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    MetaData probe;
    int32_t pieceSize = 192512;
    std::map<int32_t, uint32_t> checksums;
    EXPECT_FALSE(probe.parseChunkXml(pieceSize, checksums, c.xml));
    EXPECT_EQ(pieceSize, 192512);
    EXPECT_EQ(probe.verifyMethod, 0u);
    if (c.logged == nullptr) {
      EXPECT_TRUE(log.lines().empty());
    } else {
      EXPECT_TRUE(log.contains(c.logged)) << (log.lines().empty() ? "" : log.lines().back());
    }

    const MetaData meta = fileMeta(400'000, c.xml);
    ASSERT_EQ(meta.segments.size(), 1u);
    ASSERT_EQ(meta.segments[0].pieces.size(), 3u);
    EXPECT_EQ(meta.segments[0].pieces[0].size, 192512);
    EXPECT_TRUE(meta.segments[0].pieces[2].wild);
    EXPECT_TRUE(meta.p2pGroupId.empty());
  }
}

TEST(ChunkMetaTest, ErrorLineCarriesTinyXmlPosition) {
  test::LogCapture log;
  MetaData meta;
  int32_t pieceSize = 0;
  std::map<int32_t, uint32_t> checksums;
  const std::string xml = "<r chunkSize='10'>\n  <clip id='1' ck='2'/>\n</q>";
  EXPECT_FALSE(meta.parseChunkXml(pieceSize, checksums, xml));
  ASSERT_EQ(log.lines().size(), 1u);
  const std::string line = log.lines().back();
  EXPECT_NE(line.find(core::common::format("Parse xml document failed, size(%zu), error(id:", xml.size())),
            std::string::npos)
      << line;
  EXPECT_NE(line.find(", row:3, col:"), std::string::npos) << line;
}

TEST(ChunkMetaTest, ResponsesWithoutUsableLengthHaveNoSegments) {
  for (const int64_t length : {int64_t{-1}, int64_t{0}, int64_t{-500}}) {
    const MetaData meta = fileMeta(length, "");
    EXPECT_TRUE(meta.segments.empty()) << length;
    EXPECT_EQ(meta.pieceTotal, 0);
  }
  MetaData text;
  EXPECT_TRUE(text.buildFromFileResponse(kFileUrl, {{"content-length", "many"}}, ""));
  EXPECT_TRUE(text.segments.empty());

  // A length that would need more pieces than the model holds builds nothing.
  test::LogCapture log;
  const MetaData huge = fileMeta(int64_t{1} << 50, chunkXml(1000, 0));
  EXPECT_TRUE(huge.segments.empty());
  EXPECT_TRUE(log.contains("no segments built"));
}

TEST(XmlGuardTest, FollowsMarkupLikeAParser) {
  struct Case {
    const char* name;
    std::string xml;
    bool accepted;
  };
  const auto nested = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "<e x='1'>";
    for (int i = 0; i < depth; ++i) text += "</e >";
    return text;
  };
  const Case cases[] = {
      {"plain document", chunkXml(5, 3), true},
      {"markup characters inside quoted values", "<r a='/>' b=\"<x>\" c='>'><x/></r>", true},
      {"markup inside a comment", "<r><!-- <a><a><a> --></r>", true},
      {"markup inside CDATA", "<r><![CDATA[<a><a>]]></r>", true},
      {"declaration and doctype", "<?xml version='1.0' encoding=\"UTF-8\"?><!DOCTYPE r><r/>", true},
      {"256 levels", nested(256), true},
      {"257 levels", nested(257), false},
      {"deep levels closed one by one stay shallow", [] {
         std::string text = "<r>";
         for (int i = 0; i < 5000; ++i) text += "<a></a><b/>";
         return text + "</r>";
       }(), true},
      {"unquoted attribute", "<r a=1/>", false},
      {"attribute without value", "<r a/>", false},
      {"attributes without blank between", "<r a='1'b='2'/>", false},
      {"element name starting with a digit", "<1r/>", false},
      {"blank after '<'", "< r/>", false},
      {"'>' inside a quoted declaration value", "<?xml version='>'?><r/>", false},
      {"stray quote in a declaration", "<?xml a\"b?><r/>", false},
      {"unterminated comment", "<r><!-- ", false},
      {"unterminated CDATA", "<r><![CDATA[ ", false},
      {"unterminated tag", "<r a='1'", false},
      {"unterminated value", "<r a='1/>", false},
      {"end tag without start", "</r>", false},
  };
  for (const Case& c : cases) {
    std::string problem;
    EXPECT_EQ(checkXmlMarkup(c.xml, kMaxXmlDepth, &problem), c.accepted) << c.name << ": " << problem;
    if (!c.accepted) {
      EXPECT_NE(problem.find(" at offset "), std::string::npos) << c.name;
    }
  }
}

}  // namespace
}  // namespace core::supernode

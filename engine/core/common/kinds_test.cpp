/*
 * Checks the kind names and the piece-kind range check, with casts to make numbers that match no
 * enumerator.
 */
#include "engine/core/common/kinds.h"

#include <gtest/gtest.h>

namespace core::common {
namespace {

TEST(KindNames, KnownAndUnknown) {
  EXPECT_STREQ(channelTypeName(ChannelKind::kVod), "vod");
  EXPECT_STREQ(channelTypeName(ChannelKind::kLive), "live");
  EXPECT_STREQ(channelTypeName(ChannelKind::kDownload), "download");
  EXPECT_STREQ(channelTypeName(ChannelKind::kStream), "stream");
  // One past kStream and one below kVod, so both ends of the range reach the fallback.
  EXPECT_STREQ(channelTypeName(static_cast<ChannelKind>(4)), "unknown");
  EXPECT_STREQ(channelTypeName(static_cast<ChannelKind>(-1)), "unknown");
  EXPECT_STREQ(pieceTypeName(PieceKind::kTn), "tn");
  EXPECT_STREQ(pieceTypeName(PieceKind::kPn), "pn");
  EXPECT_STREQ(pieceTypeName(static_cast<PieceKind>(2)), "unknown");
  EXPECT_STREQ(protocolTypeName(kProtocolCdn), "cdn");
  EXPECT_STREQ(protocolTypeName(kProtocolLocalCache), "localcache");
  EXPECT_STREQ(protocolTypeName(static_cast<ProtocolType>(6)), "unknown");
}

TEST(KindNames, PieceKindsFromPeersAreCheckedBeforeTheyIndexATable) {
  EXPECT_TRUE(isKnownPieceKind(PieceKind::kTn));
  EXPECT_TRUE(isKnownPieceKind(PieceKind::kPn));
  // 2 equals kPieceKindCount, so the upper bound has to be exclusive; -1 passes that bound and is
  // refused by the >= 0 half.
  EXPECT_FALSE(isKnownPieceKind(static_cast<PieceKind>(2)));
  EXPECT_FALSE(isKnownPieceKind(static_cast<PieceKind>(-1)));
  EXPECT_EQ(pieceKindIndex(PieceKind::kPn), 1);
}

}  // namespace
}  // namespace core::common

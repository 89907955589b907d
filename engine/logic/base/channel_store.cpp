// The channel's segment store: pieces from sessions checked and written into
// the storage bucket, the player's reads of segments and pieces, the urgent
// window, the ranges the channel shares with peers, and the progress and
// traffic values it publishes.
#include <algorithm>
#include <utility>

#include "engine/core/common/clock.h"
#include "engine/core/common/log.h"
#include "engine/core/common/text.h"
#include "engine/core/storage/bucket.h"
#include "engine/core/storage/pool.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/logic/base/channel.h"
#include "engine/logic/base/peer.h"
#include "engine/protocol/base/manager.h"
#include "engine/protocol/base/message.h"
#include "engine/protocol/base/session.h"
#include "engine/tools/collector/report_client.h"

namespace logic::base {
namespace {

using core::supernode::MetaPiece;
using core::supernode::MetaSegment;

// Reads [offset, offset + size) of a stored entry; false when the entry
// does not hold all of it.
bool readRange(core::storage::Bucket& store, const std::string& name, int64_t offset, int64_t size, char* out) {
  if (offset < 0 || size <= 0) return false;
  return store.read(name, static_cast<uint64_t>(offset), out, static_cast<uint64_t>(size)) == size;
}

const char* sessionProtocol(const Peer& peer) { return peer.session ? peer.session->protocolName() : "unknown"; }

std::string sessionAddress(const Peer& peer) { return peer.session ? peer.session->address : std::string(); }

}  // namespace

bool Channel::readSegmentData(int64_t segmentId, int64_t urgentId, int32_t& pieceIndex, int64_t& totalSize,
                              std::string& data, core::storage::FileRegion* region) {
  data.clear();
  if (region != nullptr) region->reset();
  activate(urgentId >= 0);
  if (urgentId >= 0) {
    if (playerSkipInitSegmentId < 0) playerSkipInitSegmentId = segmentId;
    if (type == kVod && playerSkipPosition > 0 && !playerSkipDone && meta.findSegment(segmentId) != nullptr &&
        playerSkipBeginSegmentId < segmentId && segmentId < playerSkipEndSegmentId) {
      ENGINE_LOG(info, "logic::base::Channel(%d)::Require segment data, but player buffer skipped", __LINE__);
      playerSkipDone = true;
      data.clear();
      return true;
    }
    setUrgentSegment(true, urgentId);
  }

  if (meta.segments.empty()) return true;
  MetaSegment* segment = meta.findSegment(segmentId);
  if (segment == nullptr) return false;

  if (urgentId >= 0 && !segment->adMonitorUrl.empty() && !segment->channelFlag) {
    tools::collector::SegmentReport report;
    report.url = segment->adMonitorUrl;
    report.cuid = params.get("cuid").asString();
    report.uuid = params.get("uuid").asString();
    reportClient_->sendSegmentReport(report);
    segment->channelFlag = true;
  }

  totalSize = segment->size;
  const std::shared_ptr<core::storage::Bucket> store = bucket();
  const std::string name = meta.channelUrl(segment->id);
  const bool stored = store && store->exists(name);
  const int64_t pieceCount = static_cast<int64_t>(segment->pieces.size());

  // The whole stored entry, counted as played: its file region when the
  // caller takes one and the bucket keeps the entry in a file, else its
  // bytes.
  const auto readWhole = [&](core::storage::FileRegion* file) {
    data.clear();
    if (file == nullptr || !store->openRegion(name, *file) || file->length() == 0) {
      if (file != nullptr) file->reset();
      if (store->readAll(name, 0, data) < 0) data.clear();
    }
    stat.totalPlayedDuration += segment->duration;
    int64_t bytes = 0;
    for (MetaPiece& piece : segment->pieces) {
      piece.playedTime = activeTime;
      if (piece.size > 0) bytes += piece.size;
    }
    stat.totalPlayedPieces += std::max<int64_t>(pieceCount, 1);
    stat.totalPlayedBytes += bytes;
    postSchedule(false);
  };

  if (pieceIndex < 0 && stored && segment->completedTime > 0) {
    readWhole(region);
    return true;
  }
  if (pieceIndex >= 0 && stored) {
    if (pieceIndex >= pieceCount) {
      readWhole(nullptr);
      return true;
    }
    data.clear();
    MetaPiece& piece = segment->pieces[static_cast<size_t>(pieceIndex)];
    if (piece.completedTime <= 0) return true;
    if (piece.size <= 0) {
      if (store->readAll(name, 0, data) < 0) data.clear();
    } else {
      data.resize(static_cast<size_t>(piece.size));
      if (!readRange(*store, name, piece.offset, piece.size, data.data())) data.clear();
    }
    if (data.empty()) return true;
    piece.playedTime = activeTime;
    ++stat.totalPlayedPieces;
    stat.totalPlayedBytes += static_cast<int64_t>(data.size());
    if (pieceIndex == pieceCount - 1) {
      stat.totalPlayedDuration += segment->duration;
      postSchedule(false);
    }
    return true;
  }

  data.clear();
  if (!stored && segment->completedPieceCount > 0) {
    // The store let the segment go: fetch it again.
    segment->resetCompletion();
    buildShareRanges(*shareMessage);
  } else if (pieceIndex < 0 && stored) {
    // The stored head of the segment: its pieces from the first on, while
    // each is complete and of known size.
    int64_t headBytes = 0;
    int32_t last = -1;
    for (const MetaPiece& piece : segment->pieces) {
      if (piece.completedTime <= 0 || piece.size <= 0) break;
      headBytes += piece.size;
      ++last;
    }
    if (last >= 0 && headBytes <= kMaxPieceBytes) {
      data.resize(static_cast<size_t>(headBytes));
      bool whole = true;
      for (int32_t i = 0; i <= last && whole; ++i) {
        MetaPiece& piece = segment->pieces[static_cast<size_t>(i)];
        whole = piece.offset >= 0 && piece.offset + static_cast<int64_t>(piece.size) <= headBytes &&
                readRange(*store, name, piece.offset, piece.size, data.data() + piece.offset);
        if (whole) piece.playedTime = activeTime;
      }
      if (whole) {
        pieceIndex = last;
      } else {
        data.clear();
      }
    }
  }
  postSchedule(false);
  return true;
}

void Channel::setUrgentSegment(bool apply, int64_t segmentId) {
  if (!apply) return;
  playerSegmentId = segmentId;
  urgentSegmentId = segmentId;
}

int32_t Channel::onPieceResponse(int64_t now, const std::shared_ptr<Peer>& peer, protocol::base::Message& message) {
  if (!peer) return 0;
  const std::shared_ptr<protocol::base::Session>& session = peer->session;
  const bool stable = session && session->isStable();
  const core::common::ProtocolType protocolType = session ? session->protocolType() : protocol::base::kProtocolReserved;
  const std::shared_ptr<core::storage::Bucket> store = bucket();
  const std::shared_ptr<Channel> self = shared_from_this();
  int32_t changes = 0;

  for (protocol::base::PieceResponse& response : message.responses) {
    if (response.pieceId < 0) break;
    const int64_t segmentIndex = response.segmentId >= 0
                                     ? meta.findSegmentIndex(response.segmentId)
                                     : meta.findSegmentIndexByPiece(response.pieceKind, response.pieceId);
    if (segmentIndex < 0) {
      ENGINE_LOG(error,
                 "logic::base::Channel(%d)::[%s]Response piece from session(%s://%s) segment not found for "
                 "channel(%s), segment idx(%d), piece type(%s), id(%ld), drop it!",
                 __LINE__, typeName(), sessionProtocol(*peer), sessionAddress(*peer).c_str(), id.c_str(),
                 static_cast<int>(segmentIndex), core::common::pieceTypeName(response.pieceKind),
                 static_cast<long>(response.pieceId));
      ++peer->totalInvalidErrors;
      continue;
    }
    MetaSegment& segment = meta.segments[static_cast<size_t>(segmentIndex)];
    const int64_t pieceIndex = segment.findPiece(response.pieceKind, response.pieceId);
    if (pieceIndex < 0) {
      ENGINE_LOG(error,
                 "logic::base::Channel(%d)::[%s]Response piece from session(%s://%s) piece not found for "
                 "channel(%s), segment idx(%d), piece type(%s), id(%ld), idx(%d), drop it!",
                 __LINE__, typeName(), sessionProtocol(*peer), sessionAddress(*peer).c_str(), id.c_str(),
                 static_cast<int>(segmentIndex), core::common::pieceTypeName(response.pieceKind),
                 static_cast<long>(response.pieceId), static_cast<int>(pieceIndex));
      ++peer->totalInvalidErrors;
      continue;
    }
    MetaPiece& piece = segment.pieces[static_cast<size_t>(pieceIndex)];
    piece.receiveByStable = false;
    piece.receiveStartTime = 0;

    const std::string& bytes = response.data;
    if (bytes.empty()) {
      ++peer->totalInvalidErrors;
      peer->setHave(piece.type, piece.id, false);
      if (stable) peer->lastReceiveSpeed = 0;
      continue;
    }

    // A piece without size or checksum cannot be checked: only a
    // content-delivery node is trusted with it. Nothing may exceed the
    // bound of a piece.
    const int64_t length = static_cast<int64_t>(bytes.size());
    const bool unverifiable = piece.cdnOnly() && !stable;
    const bool sizeWrong = (piece.size > 0 && piece.size != length) || length > kMaxPieceBytes;
    if (unverifiable || sizeWrong || !meta.verifyPiece(piece, bytes.data(), bytes.size())) {
      ENGINE_LOG(error,
                 "logic::base::Channel(%d)::[%s]Verify piece size/checksum failed from session(%s://%s), peer "
                 "id(%s), segment(%ld), piece type(%s), id(%ld), size(%d/%d)",
                 __LINE__, typeName(), sessionProtocol(*peer), sessionAddress(*peer).c_str(),
                 session ? session->id.c_str() : "", static_cast<long>(segment.id), piece.typeName(),
                 static_cast<long>(piece.id), static_cast<int>(std::min<int64_t>(length, INT32_MAX)), piece.size);
      peer->lastReceiveSpeed = 0;
      ++peer->totalInvalidErrors;
      peer->setBad(piece.type, piece.id, true);
      if (!sizeWrong) ++peer->totalChecksumErrors;
      traffic.addChecksumResults(*reportClient_, protocolType, 0, 1, false);
      continue;
    }

    traffic.addChecksumResults(*reportClient_, protocolType, 1, 0, false);
    ENGINE_LOG(trace, "logic::base::Channel(%d)::[%s]Received piece from %s://%s, %s/%ld/%s/%ld, %d/%d, peer id(%s)",
               __LINE__, typeName(), sessionProtocol(*peer), sessionAddress(*peer).c_str(), id.c_str(),
               static_cast<long>(segment.id), piece.typeName(), static_cast<long>(piece.id),
               static_cast<int>(pieceIndex) + 1, static_cast<int>(segment.pieces.size()),
               session ? session->id.c_str() : "");

    const std::string name = meta.channelUrl(segment.id);
    if (store && !store->exists(name) && segment.completedPieceCount > 0) {
      segment.resetCompletion();
      ++changes;
    }
    bool written = false;
    if (store && piece.offset >= 0) {
      if (segment.size > 0) store->reserve(name, static_cast<uint64_t>(segment.size));
      written = store->write(name, static_cast<uint64_t>(piece.offset), bytes.data(), length);
    }
    if (!written) {
      ENGINE_LOG(error,
                 "logic::base::Channel(%d)::[%s]Write piece to storage(%s) failed from session(%s://%s), peer id(%s), "
                 "segment(%ld), piece type(%s), id(%ld), size(%d/%d)",
                 __LINE__, typeName(), store ? store->name().c_str() : "", sessionProtocol(*peer),
                 sessionAddress(*peer).c_str(), session ? session->id.c_str() : "", static_cast<long>(segment.id),
                 piece.typeName(), static_cast<long>(piece.id), static_cast<int>(length), piece.size);
      if (store) store->remove(name);
      segment.resetCompletion();
      boost::asio::post(io_, [self]() {
        if (self->opened) self->onChannelError(3, "Write data to storage failed");
      });
      continue;
    }

    peer->firstPendingSegment = std::max(peer->firstPendingSegment, segment.id);
    if (mediaStartTime == 0) mediaStartTime = now;
    piece.receiveMark = 0;
    const int64_t segmentId = segment.id;
    if (piece.completedTime <= 0) {
      const bool urgent = urgentSegmentId < 0 || urgentSegmentEndId < 0 ||
                          (segmentId >= urgentSegmentId && segmentId <= urgentSegmentEndId);
      piece.completedTime = now;
      piece.receiveProtocol = protocolType;
      ++changes;
      peer->addReceived(1, length);
      stat.addReceived(urgent, protocolType, 1, length);
      traffic.addDownloadBytes(*reportClient_, protocolType, session ? session->clientType : 0, length, true);
      updateTraffic();
      const int64_t elapsed = now - (metaLoadTime > 0 ? metaLoadTime : openTime);
      if (firstStage(12)) reportClient_->reportStage(12, 0, sessionAddress(*peer), elapsed);
      if (!stable && firstStage(5)) reportClient_->reportStage(5, 0, sessionAddress(*peer), elapsed);
      if (listener_ != nullptr) listener_->onChannelData(self, segmentId, static_cast<int32_t>(pieceIndex));
    }

    // The listener may have read the segment; find it again.
    MetaSegment* current = meta.findSegment(segmentId);
    if (current == nullptr) continue;
    current->lastActiveTime = now;
    // Only a segment of one piece takes its size from the data: the pieces
    // of a longer one are not the whole of it.
    if (current->size <= 0 && current->pieces.size() == 1)
      current->size = static_cast<int32_t>(std::min<int64_t>(length, INT32_MAX));
    const bool wasComplete = current->completedTime > 0;
    current->updateCompletion();
    if (current->completedTime > 0 && !wasComplete) {
      if (firstSegmentLoadTime == 0) firstSegmentLoadTime = now;
      completedSegmentId = std::max(completedSegmentId, segmentId);
      stat.totalReceiveDuration += current->duration;
      core::storage::Pool* storage = core::storage::Pool::instance();
      const auto cache = storage != nullptr ? storage->cacheBucket() : nullptr;
      if (cache && current->cacheFlag && !current->cacheKey.empty() && store) {
        std::string whole;
        if (store->readAll(name, 0, whole) > 0)
          cache->write(current->cacheKey, whole.data(), static_cast<int64_t>(whole.size()));
      }
    }
  }

  if (!message.responses.empty()) {
    peer->timeoutCount = 0;
    peer->pendingRequestCount =
        std::max<int32_t>(0, peer->pendingRequestCount - static_cast<int32_t>(message.responses.size()));
    peer->outstandingPiece.receiveStartTime = 0;
    peer->measureSpeed(now);
  }
  return changes;
}

void Channel::buildShareRanges(protocol::base::Message& message) {
  message.ranges.clear();
  if (!context.p2pUploadEnabled || !environment_.p2pUploadEnabled) {
    message.ranges.push_back({core::common::PieceKind::kTn, 1, 0});
    return;
  }
  struct Run {
    int64_t first = -1;
    uint32_t count = 0;
  };
  Run runs[Peer::kPieceTypeCount];
  const auto closeRun = [&](core::common::PieceKind kind) {
    Run& run = runs[core::common::pieceKindIndex(kind)];
    if (run.first >= 0) message.ranges.push_back({kind, run.count, run.first});
    run = Run();
  };
  for (const MetaSegment& segment : meta.segments) {
    if (segment.unindexed) continue;
    for (const MetaPiece& piece : segment.pieces) {
      const core::common::PieceKind kind =
          piece.type == core::common::PieceKind::kTn ? core::common::PieceKind::kTn : core::common::PieceKind::kPn;
      Run& run = runs[core::common::pieceKindIndex(kind)];
      if (piece.completedTime > 0) {
        if (run.first < 0) run.first = piece.id;
        run.count = static_cast<uint32_t>(std::max<int64_t>(piece.id - run.first + 1, 1));
      } else {
        closeRun(kind);
      }
    }
  }
  closeRun(core::common::PieceKind::kTn);
  closeRun(core::common::PieceKind::kPn);
}

int32_t Channel::countUrgentPending() {
  urgentIncompleteCount = 0;
  if (urgentSegmentIndex < 0) return 0;
  const int64_t limit = static_cast<int64_t>(context.p2pUrgentSize) * 1000;
  int64_t sum = 0;
  int32_t walked = 0;
  for (size_t i = static_cast<size_t>(urgentSegmentIndex); i < meta.segments.size(); ++i) {
    const MetaSegment& segment = meta.segments[i];
    if (segment.completedTime <= 0) ++urgentIncompleteCount;
    sum += segment.duration;
    ++walked;
    if (walked >= 2 && sum >= limit) break;
  }
  return urgentIncompleteCount;
}

int64_t Channel::urgentWindow(int64_t factor) {
  const int64_t window = static_cast<int64_t>(context.p2pUrgentSize) * factor;
  if (urgentSegmentIndex < 0 || static_cast<size_t>(urgentSegmentIndex) + 1 >= meta.segments.size()) return window;
  const MetaSegment& urgent = meta.segments[static_cast<size_t>(urgentSegmentIndex)];
  const MetaSegment& next = meta.segments[static_cast<size_t>(urgentSegmentIndex) + 1];
  if (urgent.duration < window) return window;
  return std::max<int64_t>(urgent.duration, 0) + std::max<int64_t>(next.duration, 0);
}

int64_t Channel::bufferedTime() {
  if (meta.segments.empty()) return 0;
  size_t index = urgentSegmentIndex >= 0 && static_cast<size_t>(urgentSegmentIndex) < meta.segments.size()
                     ? static_cast<size_t>(urgentSegmentIndex)
                     : 0;
  const MetaSegment& start = meta.segments[index];
  int64_t buffered = type == kLive ? start.startTime : start.startTimeActual;
  for (; index < meta.segments.size(); ++index) {
    const MetaSegment& segment = meta.segments[index];
    if (segment.completedTime <= 0) break;
    buffered = (type == kLive ? segment.startTime : segment.startTimeActual) + segment.duration;
  }
  return buffered;
}

void Channel::updateProgress() {
  stat.downloadedDuration = bufferedTime();
  stat.downloadedPercent =
      meta.totalDuration < 1 ? 0.0 : static_cast<double>(stat.downloadedDuration) * 100.0 / meta.totalDuration;
  if (core::supernode::ChannelSlot* slot = environment_.channelSlot(progressSlot)) {
    slot->downloadedDuration = stat.downloadedDuration;
    slot->totalDuration = meta.totalDuration;
    slot->downloadedPercent = stat.downloadedPercent;
  }
}

void Channel::updateTraffic() {
  if (core::supernode::ChannelSlot* slot = environment_.channelSlot(progressSlot)) {
    slot->currentDownloadRate = stat.urgentReceiveSpeed;
    slot->previousDownloadRate = stat.lastReceiveSpeed;
  }
}

}  // namespace logic::base

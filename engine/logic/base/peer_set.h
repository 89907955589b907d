#pragma once
// A channel's peers: one record (Peer) per session of its transports. A
// session whose manager calls itself stable (the content-delivery nodes) is
// a stable peer, a session of any other transport another peer; the list is
// chosen when the session opens and never changes. Nothing here depends on
// which transports exist: a new one joins by its manager's stable test and
// its protocol type.
//
// The set keeps the requests in flight: the marks on the pieces of the
// segment store (asked of a stable peer, or of another peer, which peer, and
// when), each stable peer's pending count and each other peer's one
// outstanding piece. It takes requests back from peers that stay silent or
// that work behind the player, counts how many other peers announced each
// piece, and keeps what each peer announced and what it delivered wrongly: a
// piece is never asked again of a peer that delivered it wrongly (another
// peer or a node is asked instead).
//
// What one announcement of another peer can make it do is bounded (see the
// limits below). Event-loop thread only; operations that depend on time
// take `now` (engine clock, µs).
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>

#include "engine/core/common/kinds.h"
#include "engine/core/supernode/meta.h"

namespace protocol::base {
class Message;
class Session;
struct PieceRequest;
}  // namespace protocol::base

namespace logic::base {

class Peer;
class SegmentStore;

class PeerSet {
 public:
  using List = std::list<std::shared_ptr<Peer>>;

  // Another peer whose outstanding piece timed out more often than this is
  // not asked for pieces.
  static constexpr int32_t kMaxPeerTimeouts = 5;
  // Requests of one message to a stable peer.
  static constexpr size_t kMaxStableRequests = 50;
  // What another peer may announce in one message: each range sets at most
  // kMaxRangeBits bits, a message carries at most kMaxAnnouncedRanges ranges
  // and sets at most kMaxAnnouncedBits bits in all (two full bitmaps).
  static constexpr uint32_t kMaxRangeBits = 80'001;
  static constexpr size_t kMaxAnnouncedRanges = 1024;
  static constexpr int64_t kMaxAnnouncedBits = 2 * 80'001;

  // The store's pieces carry the request marks; its meta names the channel
  // in log lines.
  explicit PeerSet(SegmentStore& store);

  const List& stable() const { return stable_; }
  const List& others() const { return others_; }

  // Sessions coming and going.
  //
  // Files the session: its peer, made and appended to the list of the
  // session's stable test when it is new (a known one's time-out count
  // starts again). Its last request time is now either way.
  std::shared_ptr<Peer> open(const std::shared_ptr<protocol::base::Session>& session, int64_t now);
  // The session's peer, or null.
  std::shared_ptr<Peer> find(const std::shared_ptr<protocol::base::Session>& session) const;
  // Drops the session's peer after giving its requests back; false when the
  // session has none.
  bool close(const std::shared_ptr<protocol::base::Session>& session);
  // Drops every peer of the protocol from the list chosen by stable, giving
  // their requests back; the number dropped.
  int32_t closeProtocol(bool stable, core::common::ProtocolType protocol);
  int32_t countOfProtocol(bool stable, core::common::ProtocolType protocol) const;
  // Moves the first stable peer to the end of the list.
  void rotateStable();
  void clear();
  void clearOthers();

  // Queries of the schedules.
  //
  // The first stable peer with no pending request, or null.
  std::shared_ptr<Peer> findIdleStable() const;
  // The first other peer that announced the piece, did not deliver it
  // wrongly, has no piece outstanding and timed out at most kMaxPeerTimeouts
  // times; null when none.
  std::shared_ptr<Peer> findForPiece(core::common::PieceKind kind, int64_t pieceId) const;
  // Other peers with a piece outstanding.
  int32_t countBusy() const;
  // Whether the first stable peer with pending requests (speed 0 without
  // one) receives slower than the urgent segment's byte rate times
  // slowRate. False when the urgent segment is unknown or has no size or
  // duration.
  bool isStableSlow(double slowRate) const;
  // Each piece's owner count becomes the number of other peers that can
  // serve it (from the urgent segment on, or from the first).
  void countOwners(bool fromUrgent);
  // Each stable peer measures its receive speed.
  void refreshStable(int64_t now);
  // Both lists, the fastest peer first.
  void sortFastestFirst();

  // Requests in flight.
  //
  // A request for a piece of the segment; requestKind is the requester's
  // own class (1 to a stable peer, 0 otherwise).
  static protocol::base::PieceRequest pieceRequest(int32_t requestKind, const core::supernode::MetaSegment& segment,
                                                   const core::supernode::MetaPiece& piece);
  // Sends a stable peer a round's requests. A peer with nothing pending, or
  // none known, takes the first segment asked for as its first pending one.
  void sendStableRequests(const std::shared_ptr<Peer>& peer, protocol::base::Message& message, int64_t firstSegment,
                          int64_t now);
  // Asks the stable peer for the missing pieces of the first segment in the
  // window (from urgentIndex on, window ms long) that misses any, at most
  // kMaxStableRequests; nothing while a piece asked of a stable peer is on
  // its way (urgentSize seconds, half of it for a piece of known size). Each
  // piece is expected after the ones before it, by its share of its
  // segment's duration. Answers the pieces asked for.
  int32_t requestUrgentWindow(const std::shared_ptr<Peer>& peer, int64_t urgentIndex, int64_t window, int64_t now,
                              int32_t urgentSize);
  // Asks other peers for the pieces of one segment, one piece per peer,
  // while fewer than limit of them are busy: a piece that can be checked,
  // not stored, and never asked for, or asked for at least retryAfter µs
  // ago, or (stableSlow) asked of a stable peer. Answers the busy count.
  int32_t requestFromOthers(core::supernode::MetaSegment& segment, int32_t busy, int32_t limit, bool stableSlow,
                            int64_t now, int64_t retryAfter);
  // Asks another peer for one piece; the piece and the peer wait for it.
  void requestFrom(const std::shared_ptr<Peer>& peer, core::supernode::MetaSegment& segment,
                   core::supernode::MetaPiece& piece, int64_t now);
  // Gives back the pieces requested from the peer with that serial number.
  void release(int64_t peerSerial);
  // Tells the peer to drop everything it was asked for.
  void cancel(int64_t now, bool resetSpeed, const std::shared_ptr<Peer>& peer);
  // Gives back and cancels the requests of every stable peer that holds
  // some (the channel pauses).
  void cancelStable(int64_t now);
  // Stable peers silent past receiveTimeout (half of it for a meta not of
  // our own flavour) while they hold requests, or busy behind the urgent
  // segment on one no player waits for, have their requests taken back;
  // another peer's outstanding piece is given up after receiveTimeout.
  void checkTimeouts(int64_t now, int64_t receiveTimeout);
  // Pieces asked of a stable peer receiveTimeout or longer ago may be asked
  // again.
  void checkStableRequests(int64_t now, int64_t receiveTimeout);

  // Announcements.
  //
  // What another peer announced replaces what it announced before, within
  // the limits above; answers the number of newly set bits.
  int32_t takeRanges(const std::shared_ptr<Peer>& peer, const protocol::base::Message& message);
  // Sends the message to every other peer that has not heard an
  // announcement for interval µs.
  void announce(int64_t now, protocol::base::Message& share, int64_t interval);

 private:
  List& listOf(bool stable) { return stable ? stable_ : others_; }
  const List& listOf(bool stable) const { return stable ? stable_ : others_; }
  const char* kindName() const;
  const char* channelId() const;

  SegmentStore& store_;
  List stable_;
  List others_;
};

}  // namespace logic::base

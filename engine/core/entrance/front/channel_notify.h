#pragma once
// A player request the local server could not answer at once: the playlist
// of a channel whose open is still running (segment -1), or a segment whose
// pieces are still on their way. The local server keeps these in a list and
// writes the answer when the channel reports its open answer or a stored
// piece. A segment goes out whole or piece by piece as the pieces arrive,
// honouring a single "Range: bytes=" request header:
//
//   - "a-b", "a-" and the suffix form "-n" are served as 206 "Partial
//     Content" with "Content-Range: bytes first-last/length";
//   - a range that starts at or past the end, or asks for the last 0 bytes,
//     gets 416 with "Content-Range: bytes */length";
//   - a header that names no range ("bytes=-", "5", "b-a" with b after a,
//     several ranges, numbers that are not numbers) is ignored: the whole
//     body goes out with 200.
//
// A segment whose length is not known before its pieces arrive goes out
// chunked, without Content-Length and without a range; otherwise the writer
// never sends more body bytes than the head announced.
//
// A value type; the list holds it, and it holds the player's connection.
// Event-loop thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/core/supernode/http_connection.h"

namespace logic::base {
class SegmentWait;
}

namespace core::entrance {

class ChannelNotify {
 public:
  ChannelNotify();
  ChannelNotify(std::string channelId, int64_t segmentId, int32_t nextPiece,
                std::shared_ptr<core::supernode::HttpConnection> connection);
  ~ChannelNotify();
  ChannelNotify(const ChannelNotify&) = default;
  ChannelNotify(ChannelNotify&&) noexcept = default;
  ChannelNotify& operator=(const ChannelNotify&) = default;
  ChannelNotify& operator=(ChannelNotify&&) noexcept = default;

  // Reads the connection's "range" header into the range fields; mark only
  // changes the log text.
  void parseRange(bool mark);
  // The byte range asked for over a body of length bytes (> 0): first, last
  // and count. False when the range cannot be satisfied.
  bool computeRange(int64_t length, int64_t& first, int64_t& last, int64_t& count) const;
  // False when a range was asked for that a body of length bytes (> 0)
  // cannot satisfy: the answer is 416.
  bool satisfiable(int64_t length) const;

  // Answers with a whole segment (200, or 206/416 for a range). The body
  // bytes written.
  int64_t sendRangeData(const core::supernode::HttpConnection::SharedBody& data);
  int64_t sendRangeData(const std::string& data);
  // The same answer for a whole segment of length bytes stored in a file:
  // the body goes from the file descriptor (taken over and closed in every
  // case) straight to the player.
  int64_t sendRangeFile(int fd, int64_t length);
  // Writes one piece's share of the response: the piece's bytes, its offset
  // in the segment and the segment's whole length (0 or less: not known, the
  // response goes out chunked). The first call with bytes for the response
  // writes the head. The body bytes written. The piece is taken over: when
  // all of it goes out it is not copied.
  int64_t sendPieceRange(std::string piece, int64_t offset, int64_t length);
  // The same for a piece of size bytes stored in a file at fileOffset: its
  // share goes from the file descriptor (taken over and closed in every
  // case) straight to the player. A response that goes out chunked reads
  // the piece first.
  int64_t sendPieceFile(int fd, uint64_t fileOffset, int64_t size, int64_t offset, int64_t length);
  // Answers 416 for a range that a body of length bytes cannot satisfy.
  void sendUnsatisfiable(int64_t length);
  // Ends a response begun by sendPieceRange (the last chunk, or the end of
  // the body). A response that announced more than was written is cut short:
  // the connection closes so the player sees it. False when nothing could
  // be written.
  bool finish();
  // True once the head announced a length and every byte of it went out.
  bool complete() const;
  // Answers a request that waited for its channel's open with a failure:
  // the status, its text and the body ("text/plain"), with the extra
  // headers; an RTSP request hears its CSeq back. An answer that a stream
  // output began on the connection gets no second status line: it ends the
  // way it allows (its last chunk, then the connection closes). False when
  // nothing could be written (the request had its answer, or its connection
  // is gone).
  bool fail(uint32_t status, const std::string& statusText, const std::string& body,
            core::supernode::HttpConnection::Headers extraHeaders = {});

  bool isOpen() const { return connection && connection->isOpen(); }
  // The player's address, "none" without a connection.
  std::string peer() const;

  std::string channelId;
  int64_t segmentId = -1;  // -1: the channel's open answer
  bool rangeFlag = false;  // a usable range was asked for
  int64_t rangeFirst = 0;  // -1: a suffix range
  int64_t rangeLast = 0;   // -1: to the end (or, with rangeFirst -1, not given)
  int32_t nextPiece = 0;
  int64_t bytesSent = 0;    // body bytes written
  bool headerSent = false;  // the response has begun
  bool chunked = false;     // the response goes out chunked
  int64_t announced = -1;   // body bytes the head announced; -1: none
  int64_t waitSince = 0;    // when the request began to wait (engine clock, µs)
  std::shared_ptr<core::supernode::HttpConnection> connection;
  // The channel counts the segment as waited for while the request (any
  // copy of it) is kept.
  std::shared_ptr<logic::base::SegmentWait> wait;

 private:
  // Sends a status, its text, the body bytes from first for count and the
  // extra headers; true when the answer went out.
  using BodySender = std::function<bool(uint32_t, const char*, int64_t, int64_t,
                                        const core::supernode::HttpConnection::Headers&)>;
  // The whole body of length bytes (200), or the range asked for (206; 416
  // when it cannot be met), with the counts kept up to date.
  int64_t sendWholeOrRange(int64_t length, const BodySender& send);

  // The share of one piece that a response of known length writes: bytes
  // from..from+count of the piece, behind a head (200, or 206 with its
  // range headers, announcing `announced` bytes) when withHeader.
  struct PiecePart {
    bool withHeader = false;
    int64_t from = 0;
    int64_t count = 0;
    uint32_t status = 200;
    const char* statusText = "OK";
    int64_t announced = 0;
    core::supernode::HttpConnection::Headers headers;
  };
  using PartWriter = std::function<bool(const PiecePart&)>;
  // Works out a piece's share of a response of length bytes (the range
  // asked for, what went out already) and has write send it; the counts are
  // kept up to date. The body bytes written.
  int64_t sendPiecePart(int64_t size, int64_t offset, int64_t length, const PartWriter& write);
};

}  // namespace core::entrance

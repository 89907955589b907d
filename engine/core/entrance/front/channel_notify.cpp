#include "engine/core/entrance/front/channel_notify.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "engine/core/common/log.h"
#include "engine/core/common/text.h"

namespace core::entrance {
namespace {

using core::supernode::HttpConnection;

constexpr const char* kOctetStream = "application/octet-stream";
// More digits than this cannot be a byte position of anything we serve.
constexpr size_t kMaxPositionDigits = 15;

// A byte position: decimal digits only. Empty text reads as -1.
bool readPosition(const std::string& text, int64_t& out) {
  if (text.empty()) {
    out = -1;
    return true;
  }
  if (text.size() > kMaxPositionDigits) return false;
  int64_t value = 0;
  for (char c : text) {
    if (!common::isDigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  return true;
}

HttpConnection::Headers rangeHeaders(int64_t first, int64_t last, int64_t length) {
  return {{"Accept-Ranges", "bytes"},
          {"Content-Range", common::format("bytes %ld-%ld/%ld", static_cast<long>(first), static_cast<long>(last),
                                           static_cast<long>(length))}};
}

}  // namespace

ChannelNotify::ChannelNotify() = default;

ChannelNotify::ChannelNotify(std::string channel, int64_t segment, int32_t next, std::shared_ptr<HttpConnection> player)
    : channelId(std::move(channel)), segmentId(segment), nextPiece(next), connection(std::move(player)) {}

ChannelNotify::~ChannelNotify() = default;

std::string ChannelNotify::peer() const { return connection ? connection->peer : std::string("none"); }

void ChannelNotify::parseRange(bool mark) {
  rangeFlag = false;
  if (!connection) return;
  const auto header = connection->headers.find("range");
  if (header == connection->headers.end()) return;

  std::string value = header->second;
  common::trim(value);
  const std::string shown = value;
  const size_t equals = value.find('=');
  // Only byte ranges are served: another unit leaves the header unread.
  std::string unit = equals == std::string::npos ? std::string() : value.substr(0, equals);
  common::trim(unit);
  const bool byteUnit = equals == std::string::npos || common::compare(unit.c_str(), "bytes", true) == 0;
  if (equals != std::string::npos && equals + 1 < value.size()) value = value.substr(equals + 1);

  std::string firstText;
  std::string lastText;
  const size_t dash = value.find('-');
  const bool hasDash = dash != std::string::npos;
  if (hasDash) {
    firstText = value.substr(0, dash);
    lastText = value.substr(dash + 1);
  }
  common::trim(firstText);
  common::trim(lastText);

  int64_t first = -1;
  int64_t last = -1;
  const bool numbers = readPosition(firstText, first) && readPosition(lastText, last);
  ENGINE_LOG(trace, "core::entrance::ChannelNotify(%d)::Detect %s range request, Range: %s, Parsed: bytes=%ld - %ld",
             __LINE__, mark ? "MARK" : "-", shown.c_str(), static_cast<long>(first), static_cast<long>(last));

  // Only one plain range is served; anything else leaves the header unread
  // and the whole body goes out.
  const bool usable = byteUnit && hasDash && numbers && value.find(',') == std::string::npos &&
                      !(firstText.empty() && lastText.empty()) && !(first >= 0 && last >= 0 && last < first);
  if (!usable) {
    ENGINE_LOG(info, "core::entrance::ChannelNotify(%d)::Ignore unusable range(%s) from %s, channel(%s), segment(%ld)",
               __LINE__, shown.c_str(), peer().c_str(), channelId.c_str(), static_cast<long>(segmentId));
    return;
  }
  rangeFlag = true;
  rangeFirst = first;
  rangeLast = last;
}

bool ChannelNotify::computeRange(int64_t length, int64_t& first, int64_t& last, int64_t& count) const {
  first = last = count = 0;
  if (length <= 0) return false;
  if (rangeFirst >= 0) {
    if (rangeFirst >= length) return false;
    first = rangeFirst;
    last = rangeLast < 0 || rangeLast >= length ? length - 1 : rangeLast;
  } else {
    // The last rangeLast bytes.
    if (rangeLast <= 0) return false;
    first = rangeLast < length ? length - rangeLast : 0;
    last = length - 1;
  }
  count = last - first + 1;
  return true;
}

bool ChannelNotify::satisfiable(int64_t length) const {
  int64_t first = 0;
  int64_t last = 0;
  int64_t count = 0;
  return !rangeFlag || length <= 0 || computeRange(length, first, last, count);
}

void ChannelNotify::sendUnsatisfiable(int64_t length) {
  if (!connection || headerSent) return;
  connection->sendResponseWithHeaders(
      416, "Range Not Satisfiable", "text/plain", std::string(),
      {{"Content-Range", common::format("bytes */%ld", static_cast<long>(std::max<int64_t>(length, 0)))}});
  headerSent = true;
  announced = 0;
  ENGINE_LOG(
      info, "core::entrance::ChannelNotify(%d)::Range(%ld - %ld) not satisfiable over %ld byte(s), segment(%ld), to %s",
      __LINE__, static_cast<long>(rangeFirst), static_cast<long>(rangeLast), static_cast<long>(length),
      static_cast<long>(segmentId), peer().c_str());
}

int64_t ChannelNotify::sendRangeData(const std::string& data) {
  return sendRangeData(std::make_shared<const std::string>(data));
}

int64_t ChannelNotify::sendWholeOrRange(int64_t length, const BodySender& send) {
  if (rangeFlag && length > 0) {
    int64_t first = 0;
    int64_t last = 0;
    int64_t count = 0;
    if (!computeRange(length, first, last, count)) {
      sendUnsatisfiable(length);
      return 0;
    }
    const bool sent = send(206, "Partial Content", first, count, rangeHeaders(first, last, length));
    headerSent = true;
    announced = count;
    if (sent) bytesSent += count;
    ENGINE_LOG(trace,
               "core::entrance::ChannelNotify(%d)::Send data range data, segment(%ld), bytes=%ld - %ld/%ld, sent "
               "%ld/%ld bytes to %s",
               __LINE__, static_cast<long>(segmentId), static_cast<long>(first), static_cast<long>(last),
               static_cast<long>(length), static_cast<long>(bytesSent), static_cast<long>(count), peer().c_str());
    return sent ? count : 0;
  }
  const bool sent = send(200, "OK", 0, length, {});
  headerSent = true;
  announced = length;
  if (sent) bytesSent += length;
  return sent ? length : 0;
}

int64_t ChannelNotify::sendRangeData(const HttpConnection::SharedBody& data) {
  if (!connection) return 0;
  const int64_t length = data ? static_cast<int64_t>(data->size()) : 0;
  return sendWholeOrRange(length, [&](uint32_t status, const char* text, int64_t first, int64_t count,
                                      const HttpConnection::Headers& headers) {
    if (status == 200) return connection->sendResponse(status, text, kOctetStream, data);
    return connection->sendResponseWithHeaders(
        status, text, kOctetStream, data->substr(static_cast<size_t>(first), static_cast<size_t>(count)), headers);
  });
}

int64_t ChannelNotify::sendRangeFile(int fd, int64_t length) {
  if (!connection || length <= 0) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  bool taken = false;
  const int64_t written = sendWholeOrRange(length, [&](uint32_t status, const char* text, int64_t first,
                                                        int64_t count, const HttpConnection::Headers& headers) {
    taken = true;
    return connection->sendFileResponse(status, text, kOctetStream, fd, static_cast<uint64_t>(first),
                                        static_cast<uint64_t>(count), headers);
  });
  // An unsatisfiable range sends nothing from the file.
  if (!taken) ::close(fd);
  return written;
}

int64_t ChannelNotify::sendPieceRange(std::string piece, int64_t offset, int64_t length) {
  if (!connection || piece.empty()) return 0;
  const int64_t size = static_cast<int64_t>(piece.size());

  if (length <= 0 || chunked) {
    // The whole length is not known: no Content-Length and no range. Only
    // the bytes past what went out already are written (a piece of unknown
    // size comes as the whole stored segment).
    const int64_t skip = std::clamp<int64_t>(bytesSent - offset, 0, size);
    if (skip >= size) return 0;
    std::string part = skip == 0 ? std::move(piece) : piece.substr(static_cast<size_t>(skip));
    bool sent = false;
    if (!headerSent) {
      chunked = true;
      headerSent = true;
      sent = connection->sendChunkedResponse(200, "OK", kOctetStream, part, {});
    } else {
      sent = connection->writeChunk(part);
    }
    const int64_t partSize = static_cast<int64_t>(part.size());
    if (sent) bytesSent += partSize;
    ENGINE_LOG(trace,
               "core::entrance::ChannelNotify(%d)::Send piece chunk %s, segment(%ld), offset(%ld), size(%ld/%ld), sent "
               "%ld bytes to %s",
               __LINE__, sent ? "OK" : "FAILED", static_cast<long>(segmentId), static_cast<long>(offset + skip),
               static_cast<long>(partSize), static_cast<long>(size), static_cast<long>(bytesSent), peer().c_str());
    return sent ? partSize : 0;
  }

  return sendPiecePart(size, offset, length, [&](const PiecePart& part) {
    std::string bytes = part.from == 0 && part.count == size
                            ? std::move(piece)
                            : piece.substr(static_cast<size_t>(part.from), static_cast<size_t>(part.count));
    if (!part.withHeader) return connection->writeData(std::move(bytes));
    return connection->sendPieceResponse(part.status, part.statusText, kOctetStream, std::move(bytes),
                                         static_cast<uint64_t>(part.announced), part.headers);
  });
}

int64_t ChannelNotify::sendPieceFile(int fd, uint64_t fileOffset, int64_t size, int64_t offset, int64_t length) {
  if (!connection || size <= 0 || fd < 0) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  if (length <= 0 || chunked) {
    // Chunks are written from memory.
    std::string bytes(static_cast<size_t>(size), '\0');
    size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(fileOffset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got < bytes.size()) {
      ENGINE_LOG(error, "core::entrance::ChannelNotify(%d)::Read piece of segment(%ld) failed at %lu/%ld byte(s), to %s",
                 __LINE__, static_cast<long>(segmentId), static_cast<unsigned long>(got), static_cast<long>(size),
                 peer().c_str());
      connection->close();
      return 0;
    }
    return sendPieceRange(std::move(bytes), offset, length);
  }
  bool taken = false;
  const int64_t written = sendPiecePart(size, offset, length, [&](const PiecePart& part) {
    taken = true;
    // The file part follows the head at once; a head that cannot go out
    // leaves the file to the refused write, which closes it.
    const bool head = !part.withHeader ||
                      connection->sendPieceResponse(part.status, part.statusText, kOctetStream, std::string(),
                                                    static_cast<uint64_t>(part.announced), part.headers);
    const bool body =
        connection->writeFile(fd, fileOffset + static_cast<uint64_t>(part.from), static_cast<uint64_t>(part.count));
    return head && body;
  });
  if (!taken) ::close(fd);
  return written;
}

int64_t ChannelNotify::sendPiecePart(int64_t size, int64_t offset, int64_t length, const PartWriter& write) {
  int64_t first = 0;
  int64_t last = length - 1;
  int64_t count = length;
  int64_t from = 0;
  int64_t to = size - 1;
  if (rangeFlag) {
    if (!computeRange(length, first, last, count)) {
      sendUnsatisfiable(length);
      return 0;
    }
    if (first >= offset + size || last < offset) return 0;
    to = std::min(last - offset, size - 1);
    from = first > offset ? first - offset : 0;
    if (to < from) return 0;
  }
  int64_t partSize = to - from + 1;
  // Never more than the head announced.
  if (headerSent && announced >= 0) partSize = std::min(partSize, announced - bytesSent);
  if (!headerSent) partSize = std::min(partSize, count);
  if (partSize <= 0) return 0;

  PiecePart part;
  part.withHeader = !headerSent;
  part.from = from;
  part.count = partSize;
  if (part.withHeader) {
    headerSent = true;
    announced = count;
    part.announced = count;
    if (rangeFlag) {
      part.status = 206;
      part.statusText = "Partial Content";
      part.headers = rangeHeaders(first, last, length);
    }
  }
  const bool sent = write(part);
  if (sent) bytesSent += partSize;
  ENGINE_LOG(trace,
             "core::entrance::ChannelNotify(%d)::Send piece range data %s, segment(%ld), offset(%ld), size(%ld/%ld), "
             "bytes=%ld - %ld/%ld, from(%ld - %ld), header(%s), sent %ld/%ld bytes to %s",
             __LINE__, sent ? "OK" : "FAILED", static_cast<long>(segmentId), static_cast<long>(offset),
             static_cast<long>(partSize), static_cast<long>(size), static_cast<long>(first), static_cast<long>(last),
             static_cast<long>(length), static_cast<long>(from), static_cast<long>(from + partSize - 1),
             part.withHeader ? "yes" : "no", static_cast<long>(bytesSent), static_cast<long>(count), peer().c_str());
  return sent ? partSize : 0;
}

bool ChannelNotify::complete() const { return headerSent && !chunked && announced >= 0 && bytesSent >= announced; }

bool ChannelNotify::finish() {
  if (!connection) return false;
  if (chunked) return connection->writeChunk(std::string());
  if (!headerSent || (announced >= 0 && bytesSent < announced)) {
    ENGINE_LOG(error,
               "core::entrance::ChannelNotify(%d)::Response to %s ends short, channel(%s), segment(%ld), sent %ld/%ld "
               "byte(s)",
               __LINE__, peer().c_str(), channelId.c_str(), static_cast<long>(segmentId), static_cast<long>(bytesSent),
               static_cast<long>(announced));
    connection->close();
    return false;
  }
  return connection->writeData(std::string());
}

bool ChannelNotify::fail(uint32_t status, const std::string& statusText, const std::string& body,
                         core::supernode::HttpConnection::Headers extraHeaders) {
  if (!connection) return false;
  headerSent = true;
  if (connection->answerBegun()) {
    ENGINE_LOG(info, "core::entrance::ChannelNotify(%d)::Begun answer to %s ends: %s", __LINE__, peer().c_str(),
               body.c_str());
    return connection->endBegunAnswer();
  }
  const auto cseq = connection->headers.find("cseq");
  if (cseq != connection->headers.end()) extraHeaders["CSeq"] = cseq->second;
  return connection->sendResponseWithHeaders(status, statusText, "text/plain", body, extraHeaders);
}

}  // namespace core::entrance

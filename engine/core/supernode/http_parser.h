#pragma once
// Byte-level parsing of HTTP/1.1 messages for the engine's server and client:
// request heads and bodies (HttpRequestParser, used by HttpConnection) and
// reply heads and bodies with chunked framing (HttpReplyParser, used by
// HttpDownloader). Both are incremental: bytes are fed as they arrive and
// the parser keeps only what it cannot use yet. Neither touches a socket or
// the log, so tests and fuzzers drive them directly; their owners write the
// log lines for the errors they report.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace core::supernode {

// A head (request or reply line and header lines, without the blank line)
// may hold at most this many bytes.
inline constexpr size_t kHttpMaxHeadLength = 102400;
// At most this many unparsed bytes are held at once (64 MiB plus a head).
inline constexpr size_t kHttpMaxInputLength = 67211264;
// A reply body may hold at most 64 MiB.
inline constexpr size_t kHttpMaxReplyBodyLength = 67108864;
// A request body may hold at most 64 KiB.
inline constexpr size_t kHttpMaxRequestBodyLength = 65536;
// A chunk's line (its size and extensions, without the line end) may hold
// at most this many bytes.
inline constexpr size_t kHttpMaxChunkLineLength = 4096;

// Splits one header line at its first ':' into a trimmed, lower-cased key and
// a trimmed value. A line without ':' is a key with an empty value.
void splitHeaderLine(std::string_view line, std::string& key, std::string& value);

// True when the text holds a byte below 0x20 or the byte 0x7F (horizontal tab
// allowed when allowTab).
bool hasControlBytes(std::string_view text, bool allowTab = false);
// The text with every such byte (tab included) written as %XX, for header
// values and log lines.
std::string percentEncodeControlBytes(const std::string& text);

struct HttpRequest {
  std::string method;
  std::string url;  // "//" at the start reduced to "/", dot segments removed
  std::string path;
  std::string version;
  // URL-decoded keys (case kept) and values; a later duplicate wins.
  std::map<std::string, std::string> queryParams;
  // Lower-cased, trimmed keys and trimmed values; a later duplicate wins.
  std::map<std::string, std::string> headers;
  int64_t contentLength = 0;
  // False when a "connection" line carried anything but "keep-alive".
  bool keepAliveAsked = true;
  // Two "content-length" lines that differ, or one beside a
  // "transfer-encoding" line: the body's end is ambiguous.
  bool ambiguousLength = false;
  std::string body;
};

// Parses the request line, query and header lines of one head. Fails with
// kNoLine or kFirstLineError (the request line must have exactly three parts
// separated by single spaces).
enum class HttpHeadError { kNone, kNoLine, kFirstLineError };
HttpHeadError parseRequestHead(std::string_view head, HttpRequest& request);

class HttpRequestParser {
 public:
  enum class Status {
    kNeedMore,          // everything at hand was taken; feed more bytes
    kRequest,           // request() holds one complete request
    kInputTooLarge,     // more than kHttpMaxInputLength bytes at hand
    kHeadTooLarge,      // a head longer than kHttpMaxHeadLength
    kNoLine,            // an empty head
    kFirstLineError,    // a request line without exactly three parts
    kBadContentLength,  // a negative, non-numeric or ambiguous content length
    kBodyTooLarge,      // a content length above kHttpMaxRequestBodyLength
  };

  // Appends received bytes.
  void append(const char* data, size_t length);
  // Parses what is at hand: one complete request, a need for more bytes, or
  // an error. After an error the parser stays failed and reports it again.
  Status next();

  // The last complete request (kRequest), or after kBadContentLength and
  // kBodyTooLarge the head that caused it, or after kHeadTooLarge what could
  // be read of the head (its request line and the header lines that end
  // within the bound). Valid until the next call.
  HttpRequest& request() { return request_; }
  // Length of the last head, or of the bytes at hand for kHeadTooLarge and
  // kInputTooLarge (for log lines).
  size_t errorLength() const { return errorLength_; }
  size_t buffered() const { return buffer_.size() - offset_; }
  // The raw content-length text that was refused.
  const std::string& badContentLength() const { return badContentLength_; }

 private:
  void compact();
  // Fills request_ from the lines of a head over its bound that end within
  // it.
  void readCutHead();

  std::string buffer_;
  size_t offset_ = 0;
  size_t searchFrom_ = 0;  // where the blank-line search resumes
  bool headParsed_ = false;
  Status failed_ = Status::kNeedMore;
  size_t errorLength_ = 0;
  std::string badContentLength_;
  HttpRequest request_;
};

// What a reply carried.
struct HttpReply {
  int32_t statusCode = -1;  // -1 until a status line is parsed
  std::string version;
  std::string statusText;
  std::map<std::string, std::string> headers;
  int32_t contentLength = -1;  // -1: not announced
  bool chunked = false;
  std::string contentEncoding;  // "gzip", "deflate" or empty
  std::string serverName;
  std::string body;  // de-chunked; never inflated here
};

class HttpReplyParser {
 public:
  enum class Error {
    kNone,
    kInputTooLarge,    // more than kHttpMaxInputLength bytes at hand
    kHeadTooLarge,     // a head longer than kHttpMaxHeadLength
    kNoLine,           // an empty head
    kFirstLineError,   // a status line with fewer than two parts
    kChunkTooLarge,    // chunked body beyond the body limit
    kEofBodyTooLarge,  // body read to end of stream beyond the limit
    kBodyTooLarge,     // body with a content length beyond the limit (at
                       // the head for a length beyond 2^31 - 1)
    kBadContentLength,  // a content length that is not a number
    kChunkLineTooLong,  // a chunk line longer than kHttpMaxChunkLineLength
  };
  enum class Feed { kNeedMore, kComplete, kError, kStopped };
  // Runs after every body step that took bytes while the reply has no
  // content encoding; returning false stops feeding at once (kStopped).
  using BodyStep = std::function<bool()>;

  // Starts over for a new reply written into *reply (which must outlive the
  // parser's use). A reply to "HEAD" completes with its head.
  void reset(HttpReply* reply, bool headRequest);
  // A body longer than this fails (kHttpMaxReplyBodyLength unless set).
  void setBodyLimit(size_t limit) { bodyLimit_ = limit; }
  size_t bodyLimit() const { return bodyLimit_; }
  // Works through the bytes (valid only during the call), keeping an
  // incomplete head or chunk for the next call.
  Feed feed(const char* data, size_t length, const BodyStep& bodyStep = BodyStep());
  // The stream ended: a body without length or chunking is complete now.
  // True when the reply is complete.
  bool finishAtEnd();

  bool headReceived() const { return headReceived_; }
  bool complete() const { return complete_; }
  Error error() const { return error_; }
  // The length that broke a limit (bytes at hand, head or body length).
  size_t errorLength() const { return errorLength_; }
  size_t headLength() const { return headLength_; }
  std::string_view headText() const { return headText_; }
  // The content length of a reply that failed for it (kBadContentLength,
  // or kBodyTooLarge at the head), as the head wrote it.
  const std::string& contentLengthText() const { return contentLengthText_; }

 private:
  // One step over the bytes at hand: >0 taken, 0 need more, -1 error.
  long step(const char* data, size_t length, bool& bodyStep);
  long detectHead(const char* data, size_t length);
  bool parseHead(std::string_view head);
  long bodyStep(const char* data, size_t length);

  HttpReply* reply_ = nullptr;
  size_t bodyLimit_ = kHttpMaxReplyBodyLength;
  bool headRequest_ = false;
  bool headReceived_ = false;
  bool complete_ = false;
  Error error_ = Error::kNone;
  size_t errorLength_ = 0;
  size_t headLength_ = 0;
  std::string headText_;
  std::string contentLengthText_;
  std::string pending_;
};

}  // namespace core::supernode

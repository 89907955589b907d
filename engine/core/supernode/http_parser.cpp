#include "engine/core/supernode/http_parser.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/core/common/encoding.h"
#include "engine/core/common/text.h"

namespace core::supernode {
namespace {

constexpr std::string_view kBlankLine("\r\n\r\n");

std::string trimmed(std::string_view text) {
  std::string out(text);
  common::trim(out);
  return out;
}

// Calls fn for every piece of text between '\n' separators (empty pieces
// kept); the first piece is returned in first instead.
template <typename Fn>
bool forEachLine(std::string_view head, std::string_view& first, Fn fn) {
  size_t start = 0;
  bool haveFirst = false;
  while (start <= head.size()) {
    size_t end = head.find('\n', start);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(start, end - start);
    if (!haveFirst) {
      first = line;
      haveFirst = true;
    } else {
      fn(line);
    }
    start = end + 1;
  }
  return haveFirst;
}

// A content-length text: digits only, at least one. A value too large for
// 64 bits reads as the largest.
bool readLength(const std::string& text, uint64_t& value) {
  if (text.empty()) return false;
  value = 0;
  constexpr uint64_t kLargest = std::numeric_limits<uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<uint64_t>(c - '0');
    value = value > (kLargest - digit) / 10 ? kLargest : value * 10 + digit;
  }
  return true;
}

// A reply's content length: one length, or a list of the same length
// repeated (what a chain of servers may join into one line).
bool readListedLength(const std::string& text, uint64_t& value) {
  bool first = true;
  for (size_t start = 0; start <= text.size();) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    uint64_t item = 0;
    if (!readLength(trimmed(std::string_view(text).substr(start, comma - start)), item)) return false;
    if (!first && item != value) return false;
    value = item;
    first = false;
    start = comma + 1;
  }
  return true;
}

// No blank line in text yet: true while one could still end a head of at
// most kHttpMaxHeadLength bytes (the text is short enough, or it ends with
// the start of a blank line that begins within the limit).
bool headMayStillEnd(std::string_view text) {
  if (text.size() <= kHttpMaxHeadLength) return true;
  for (size_t k = 1; k <= 3 && k <= text.size(); ++k) {
    if (text.size() - k <= kHttpMaxHeadLength && text.substr(text.size() - k) == kBlankLine.substr(0, k)) return true;
  }
  return false;
}

// Where the head of a request that starts at start ends: at its first empty
// line, whether its lines end in CRLF or in a bare LF. Returns the position of
// the line end before the empty line (npos when there is none yet) and sets
// length to the bytes from there to the end of the empty line.
size_t findRequestHeadEnd(std::string_view text, size_t start, size_t from, size_t& length) {
  for (size_t at = text.find('\n', from); at != std::string_view::npos; at = text.find('\n', at + 1)) {
    size_t after = 0;
    if (at + 1 < text.size() && text[at + 1] == '\n') {
      after = 2;
    } else if (at + 2 < text.size() && text[at + 1] == '\r' && text[at + 2] == '\n') {
      after = 3;
    } else {
      continue;
    }
    const bool crBefore = at > start && text[at - 1] == '\r';
    length = after + (crBefore ? 1 : 0);
    return crBefore ? at - 1 : at;
  }
  return std::string_view::npos;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;  // any other character counts as the digit 0
}

}  // namespace

void splitHeaderLine(std::string_view line, std::string& key, std::string& value) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    key = trimmed(line);
    value.clear();
  } else {
    key = trimmed(line.substr(0, colon));
    value = trimmed(line.substr(colon + 1));
  }
  common::toLower(key);
}

bool hasControlBytes(std::string_view text, bool allowTab) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && !(allowTab && byte == '\t')) || byte == 0x7F) return true;
  }
  return false;
}

std::string percentEncodeControlBytes(const std::string& text) {
  if (!hasControlBytes(text)) return text;
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      common::appendFormat(out, "%%%02X", unsigned{byte});
    } else {
      out.push_back(c);
    }
  }
  return out;
}

HttpHeadError parseRequestHead(std::string_view head, HttpRequest& request) {
  std::string_view first;
  request.queryParams.clear();
  request.headers.clear();
  request.contentLength = 0;
  request.keepAliveAsked = true;
  request.ambiguousLength = false;
  if (head.empty()) return HttpHeadError::kNoLine;

  std::string headerKey;
  std::string headerValue;
  forEachLine(head, first, [&](std::string_view line) {
    splitHeaderLine(line, headerKey, headerValue);
    if (headerKey == "connection" && common::compare(headerValue.c_str(), "keep-alive", true) != 0) {
      request.keepAliveAsked = false;
    }
    if (headerKey == "content-length") {
      const auto earlier = request.headers.find(headerKey);
      if (earlier != request.headers.end() && earlier->second != headerValue) request.ambiguousLength = true;
    }
    request.headers[headerKey] = headerValue;
  });
  if (request.headers.count("content-length") != 0 && request.headers.count("transfer-encoding") != 0)
    request.ambiguousLength = true;

  // Exactly three parts at single spaces; the third takes the rest.
  const size_t space1 = first.find(' ');
  if (space1 == std::string_view::npos) return HttpHeadError::kFirstLineError;
  const size_t space2 = first.find(' ', space1 + 1);
  if (space2 == std::string_view::npos) return HttpHeadError::kFirstLineError;
  request.method = trimmed(first.substr(0, space1));
  request.url = trimmed(first.substr(space1 + 1, space2 - space1 - 1));
  request.version = trimmed(first.substr(space2 + 1));

  if (request.url.size() > 1 && request.url[0] == '/' && request.url[1] == '/') request.url.erase(0, 1);
  common::normalizeUrlPath(request.url);

  const size_t question = request.url.find('?');
  const size_t hash = request.url.find('#');
  request.path = request.url.substr(0, std::min(question, hash));
  if (question != std::string::npos && question + 1 < request.url.size() &&
      (hash == std::string::npos || question < hash)) {
    const size_t end = hash == std::string::npos ? request.url.size() : hash;
    std::map<std::string, std::string> raw;
    common::parsePairs(request.url.substr(question + 1, end - question - 1), raw, '&', '=');
    for (const auto& [key, value] : raw) request.queryParams[common::urlDecode(key)] = common::urlDecode(value);
  }
  return HttpHeadError::kNone;
}

void HttpRequestParser::append(const char* data, size_t length) {
  if (failed_ != Status::kNeedMore) return;
  buffer_.append(data, length);
}

void HttpRequestParser::readCutHead() {
  request_ = HttpRequest();
  const std::string_view held = std::string_view(buffer_).substr(offset_, kHttpMaxHeadLength);
  const size_t lastLineEnd = held.rfind('\n');
  if (lastLineEnd == std::string_view::npos ||
      parseRequestHead(held.substr(0, lastLineEnd), request_) != HttpHeadError::kNone)
    request_ = HttpRequest();
}

void HttpRequestParser::compact() {
  if (offset_ == 0) return;
  if (offset_ >= buffer_.size()) {
    buffer_.clear();
  } else {
    buffer_.erase(0, offset_);
  }
  searchFrom_ = searchFrom_ > offset_ ? searchFrom_ - offset_ : 0;
  offset_ = 0;
}

HttpRequestParser::Status HttpRequestParser::next() {
  if (failed_ != Status::kNeedMore) return failed_;
  auto fail = [this](Status status) {
    failed_ = status;
    return status;
  };
  for (;;) {
    const size_t available = buffer_.size() - offset_;
    if (available > kHttpMaxInputLength) {
      errorLength_ = available;
      return fail(Status::kInputTooLarge);
    }
    if (headParsed_) {
      const size_t missing = static_cast<size_t>(request_.contentLength) - request_.body.size();
      const size_t take = std::min(missing, available);
      request_.body.append(buffer_, offset_, take);
      offset_ += take;
      if (request_.body.size() < static_cast<size_t>(request_.contentLength)) {
        compact();
        return Status::kNeedMore;
      }
      headParsed_ = false;
      return Status::kRequest;
    }
    if (available <= 3) {
      compact();
      return Status::kNeedMore;
    }
    const size_t from = std::max(offset_, searchFrom_ >= 3 ? searchFrom_ - 3 : 0);
    size_t blankLength = 0;
    const size_t blank = findRequestHeadEnd(buffer_, offset_, from, blankLength);
    if (blank == std::string::npos) {
      if (!headMayStillEnd(std::string_view(buffer_).substr(offset_))) {
        errorLength_ = available;
        readCutHead();
        return fail(Status::kHeadTooLarge);
      }
      searchFrom_ = buffer_.size();
      compact();
      return Status::kNeedMore;
    }
    const size_t headLength = blank - offset_;
    errorLength_ = headLength;
    if (headLength > kHttpMaxHeadLength) {
      errorLength_ = headLength;
      readCutHead();
      return fail(Status::kHeadTooLarge);
    }
    switch (parseRequestHead(std::string_view(buffer_).substr(offset_, headLength), request_)) {
      case HttpHeadError::kNoLine:
        return fail(Status::kNoLine);
      case HttpHeadError::kFirstLineError:
        return fail(Status::kFirstLineError);
      case HttpHeadError::kNone:
        break;
    }
    offset_ = blank + blankLength;
    searchFrom_ = offset_;
    request_.body.clear();

    if (request_.ambiguousLength) {
      badContentLength_.clear();
      for (const char* name : {"content-length", "transfer-encoding"}) {
        const auto line = request_.headers.find(name);
        if (line == request_.headers.end()) continue;
        if (!badContentLength_.empty()) badContentLength_ += ", ";
        badContentLength_ += name;
        badContentLength_ += ": ";
        badContentLength_ += line->second;
      }
      return fail(Status::kBadContentLength);
    }
    const auto length = request_.headers.find("content-length");
    if (length != request_.headers.end()) {
      uint64_t value = 0;
      if (!readLength(length->second, value)) {
        badContentLength_ = length->second;
        return fail(Status::kBadContentLength);
      }
      if (value > kHttpMaxRequestBodyLength) {
        badContentLength_ = length->second;
        return fail(Status::kBodyTooLarge);
      }
      request_.contentLength = static_cast<int64_t>(value);
    }
    if (request_.contentLength == 0) return Status::kRequest;
    headParsed_ = true;
  }
}

void HttpReplyParser::reset(HttpReply* reply, bool headRequest) {
  reply_ = reply;
  *reply_ = HttpReply();
  headRequest_ = headRequest;
  headReceived_ = false;
  complete_ = false;
  error_ = Error::kNone;
  errorLength_ = 0;
  headLength_ = 0;
  headText_.clear();
  contentLengthText_.clear();
  pending_.clear();
}

HttpReplyParser::Feed HttpReplyParser::feed(const char* data, size_t length, const BodyStep& bodyStep) {
  if (error_ != Error::kNone) return Feed::kError;
  if (complete_) return Feed::kComplete;

  const bool usePending = !pending_.empty();
  if (usePending) pending_.append(data, length);
  const char* at = usePending ? pending_.data() : data;
  const size_t total = usePending ? pending_.size() : length;
  if (total > kHttpMaxInputLength) {
    error_ = Error::kInputTooLarge;
    errorLength_ = total;
    return Feed::kError;
  }

  size_t offset = 0;
  Feed result = Feed::kNeedMore;
  while (offset < total && !complete_) {
    bool wasBody = false;
    const long taken = step(at + offset, total - offset, wasBody);
    if (taken < 0) return Feed::kError;
    if (taken == 0) break;
    offset += static_cast<size_t>(taken);
    // The owner may have closed or restarted its task inside the callback:
    // leave everything as it is now.
    if (wasBody && reply_->contentEncoding.empty() && bodyStep && !bodyStep()) return Feed::kStopped;
  }
  if (complete_) result = Feed::kComplete;

  // Keep what could not be used yet (nothing once the reply is complete).
  if (complete_) {
    pending_.clear();
  } else if (usePending) {
    pending_.erase(0, offset);
  } else {
    pending_.assign(data + offset, length - offset);
  }
  return result;
}

bool HttpReplyParser::finishAtEnd() {
  if (error_ == Error::kNone && headReceived_ && !complete_ && reply_->contentLength < 0 && !reply_->chunked) {
    complete_ = true;
  }
  return complete_;
}

long HttpReplyParser::step(const char* data, size_t length, bool& wasBody) {
  if (headReceived_) {
    wasBody = true;
    return bodyStep(data, length);
  }
  if (length < 2) return 0;
  return detectHead(data, length);
}

long HttpReplyParser::detectHead(const char* data, size_t length) {
  if (length < 4) return 0;
  const std::string_view text(data, length);
  const size_t blank = text.find(kBlankLine);
  if (blank == std::string_view::npos) {
    if (!headMayStillEnd(text)) {
      error_ = Error::kHeadTooLarge;
      errorLength_ = length;
      return -1;
    }
    return 0;
  }
  if (blank > kHttpMaxHeadLength) {
    error_ = Error::kHeadTooLarge;
    errorLength_ = blank;
    return -1;
  }
  headReceived_ = true;
  headLength_ = blank;
  if (!parseHead(text.substr(0, blank))) return -1;
  if (!reply_->chunked && reply_->contentLength == 0) complete_ = true;
  // An announced body is held in one buffer from the start, never copied
  // as it grows (a longer one fails its limit on the way).
  if (!reply_->chunked && reply_->contentLength > 0)
    reply_->body.reserve(std::min(static_cast<size_t>(reply_->contentLength), bodyLimit_));
  return static_cast<long>(blank + kBlankLine.size());
}

bool HttpReplyParser::parseHead(std::string_view head) {
  headText_.assign(head);
  if (head.empty()) {
    error_ = Error::kNoLine;
    errorLength_ = 0;
    return false;
  }
  std::string_view first;
  std::string key;
  std::string value;
  forEachLine(head, first, [&](std::string_view line) {
    splitHeaderLine(line, key, value);
    reply_->headers[key] = value;
  });

  const size_t space1 = first.find(' ');
  if (space1 == std::string_view::npos) {
    error_ = Error::kFirstLineError;
    errorLength_ = head.size();
    return false;
  }
  const size_t space2 = first.find(' ', space1 + 1);
  reply_->version = trimmed(first.substr(0, space1));
  const std::string code(first.substr(space1 + 1, space2 == std::string_view::npos ? std::string_view::npos
                                                                                    : space2 - space1 - 1));
  reply_->statusCode = common::toInt(code, 0);
  if (space2 != std::string_view::npos) reply_->statusText = trimmed(first.substr(space2 + 1));
  reply_->contentLength = -1;

  const std::string* lengthText = nullptr;
  for (const auto& [name, text] : reply_->headers) {
    if (name == "content-length") {
      lengthText = &text;
    } else if (name == "transfer-encoding") {
      reply_->chunked = common::compare(text.c_str(), "chunked", true) == 0;
    } else if (name == "content-encoding") {
      const std::string encoding = common::toLowerCopy(text);
      reply_->contentEncoding = (encoding == "gzip" || encoding == "deflate") ? encoding : std::string();
    } else if (name == "server") {
      reply_->serverName = text;
    }
  }
  if (headRequest_) {
    // A reply to HEAD has no body, whatever its head announces.
    reply_->contentLength = 0;
    reply_->chunked = false;
    return true;
  }
  if (lengthText == nullptr) return true;
  // The length bounds the body unless the body is chunked, which ends by
  // itself: a length that is no number, or more than any body may hold,
  // fails at once (read to the end of the stream, such a body would keep
  // its reader waiting for a close that need not come). A longer body than
  // the limit within that fails as its bytes pass the limit.
  uint64_t length = 0;
  const bool number = readListedLength(*lengthText, length);
  constexpr uint64_t kMost = INT32_MAX;
  if (reply_->chunked) {
    if (number && length <= kMost) reply_->contentLength = static_cast<int32_t>(length);
    return true;
  }
  if (!number || length > kMost) {
    error_ = number ? Error::kBodyTooLarge : Error::kBadContentLength;
    errorLength_ = static_cast<size_t>(length);
    contentLengthText_ = *lengthText;
    return false;
  }
  reply_->contentLength = static_cast<int32_t>(length);
  return true;
}

long HttpReplyParser::bodyStep(const char* data, size_t length) {
  std::string& body = reply_->body;
  if (reply_->chunked) {
    // Extensions are skipped, within the bound of a line: a longer one
    // would be held and searched again at every read.
    const size_t searched = std::min(length, kHttpMaxChunkLineLength + 1);
    const void* cr = std::memchr(data, '\r', searched);
    if (cr == nullptr) {
      if (searched <= kHttpMaxChunkLineLength) return 0;
      error_ = Error::kChunkLineTooLong;
      errorLength_ = length;
      return -1;
    }
    const size_t lineLength = static_cast<size_t>(static_cast<const char*>(cr) - data);
    uint64_t size = 0;
    for (size_t i = 0; i < lineLength && data[i] != ';'; ++i) {
      // Saturate: anything this large fails the limit below.
      if (size <= bodyLimit_) size = size * 16 + static_cast<uint64_t>(hexDigit(data[i]));
    }
    if (size == 0) {
      complete_ = true;
      return static_cast<long>(std::min(lineLength + 2, length));
    }
    if (body.size() + size > bodyLimit_) {
      error_ = Error::kChunkTooLarge;
      errorLength_ = body.size() + size;
      return -1;
    }
    const size_t needed = lineLength + 2 + size + 2;
    if (length < needed) return 0;
    body.append(data + lineLength + 2, size);
    return static_cast<long>(needed);
  }
  if (reply_->contentLength < 0) {
    if (body.size() + length > bodyLimit_) {
      error_ = Error::kEofBodyTooLarge;
      errorLength_ = body.size() + length;
      return -1;
    }
    body.append(data, length);
    return static_cast<long>(length);
  }
  // A body of announced length gets its room at once: growing it by
  // doubling would copy a body of megabytes again and again on the loop.
  if (body.empty() && static_cast<uint64_t>(reply_->contentLength) <= bodyLimit_)
    body.reserve(static_cast<size_t>(reply_->contentLength));
  const size_t missing = static_cast<size_t>(reply_->contentLength) - std::min(body.size(), static_cast<size_t>(reply_->contentLength));
  const size_t take = std::min(missing, length);
  if (body.size() + take > bodyLimit_) {
    error_ = Error::kBodyTooLarge;
    errorLength_ = body.size() + take;
    return -1;
  }
  body.append(data, take);
  if (body.size() >= static_cast<size_t>(reply_->contentLength)) complete_ = true;
  return static_cast<long>(take);
}

}  // namespace core::supernode

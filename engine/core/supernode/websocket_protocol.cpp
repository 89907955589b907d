#include "engine/core/supernode/websocket_protocol.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/core/common/encoding.h"
#include "engine/core/common/hash.h"
#include "engine/core/common/text.h"

namespace core::supernode::websocket {

size_t frameHeaderLength(uint64_t payloadLength, bool masked) {
  size_t length = 2;
  if (payloadLength > 65535) {
    length = 10;
  } else if (payloadLength > 125) {
    length = 4;
  }
  return masked ? length + 4 : length;
}

void appendFrame(std::string& out, uint8_t opcode, const char* payload, size_t length,
                 const uint8_t* mask) {
  const size_t start = out.size();
  out.reserve(start + frameHeaderLength(length, mask != nullptr) + length);
  out.push_back(static_cast<char>(0x80 | (opcode & 0x0F)));
  const uint8_t maskBit = mask != nullptr ? 0x80 : 0x00;
  if (length <= 125) {
    out.push_back(static_cast<char>(maskBit | length));
  } else if (length <= 65535) {
    out.push_back(static_cast<char>(maskBit | 126));
    out.push_back(static_cast<char>((length >> 8) & 0xFF));
    out.push_back(static_cast<char>(length & 0xFF));
  } else {
    out.push_back(static_cast<char>(maskBit | 127));
    const uint64_t wide = length;
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((wide >> shift) & 0xFF));
  }
  if (mask == nullptr) {
    out.append(payload, length);
    return;
  }
  out.append(reinterpret_cast<const char*>(mask), 4);
  const size_t payloadStart = out.size();
  out.append(payload, length);
  char* bytes = out.data() + payloadStart;
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(bytes[i] ^ mask[i & 3]);
}

FrameDecoder::Result FrameDecoder::decode(char* data, size_t size) {
  if (deliveredFragments_) {
    fragments_.clear();
    deliveredFragments_ = false;
  }
  Result result;
  if (size < 2) return result;
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  const bool fin = (bytes[0] & 0x80) != 0;
  const uint8_t opcode = bytes[0] & 0x0F;
  const bool masked = (bytes[1] & 0x80) != 0;
  const uint8_t code = bytes[1] & 0x7F;
  size_t header = code == 127 ? 10 : code == 126 ? 4 : 2;
  if (masked) header += 4;
  if (size < header) return result;

  uint64_t length = code;
  if (code == 126) {
    length = (uint64_t{bytes[2]} << 8) | bytes[3];
  } else if (code == 127) {
    length = 0;
    for (int i = 2; i < 10; ++i) length = (length << 8) | bytes[i];
  }
  result.opcode = opcode;
  result.length = length;
  if (length > maxPayloadLength_) {
    result.status = Status::kPayloadTooLarge;
    return result;
  }
  const bool dataFrame = opcode == kContinuation || opcode == kText || opcode == kBinary;
  if (dataFrame && length + fragments_.size() > maxPayloadLength_) {
    result.status = Status::kMessageTooLarge;
    result.length = length + fragments_.size();
    return result;
  }
  if (size - header < length) return result;

  char* payload = data + header;
  const size_t payloadLength = static_cast<size_t>(length);
  if (masked) {
    const uint8_t* mask = bytes + header - 4;
    for (size_t i = 0; i < payloadLength; ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i & 3]);
  }
  result.consumed = header + payloadLength;

  if (!dataFrame) {
    result.status = opcode == kClose ? Status::kClose : Status::kControl;
    return result;
  }
  if (!fin) {
    fragments_.append(payload, payloadLength);
    result.status = Status::kFragment;
    return result;
  }
  result.status = Status::kMessage;
  if (fragments_.empty()) {
    result.data = payload;
    result.size = payloadLength;
  } else {
    fragments_.append(payload, payloadLength);
    deliveredFragments_ = true;
    result.data = fragments_.data();
    result.size = fragments_.size();
  }
  return result;
}

void FrameDecoder::reset() {
  fragments_.clear();
  deliveredFragments_ = false;
}

InputBuffer::Span InputBuffer::take(char* data, size_t size) {
  if (carried_.empty()) return Span{data, size};
  carried_.append(data, size);
  return Span{carried_.data(), carried_.size()};
}

void InputBuffer::keep(const Span& span, size_t consumed) {
  consumed = std::min(consumed, span.size);
  if (!carried_.empty() && span.data == carried_.data()) {
    carried_.erase(0, consumed);
  } else {
    carried_.assign(span.data + consumed, span.size - consumed);
  }
}

OutputQueue::Append OutputQueue::append(const char* data, size_t length) {
  if (inProgress_ == 0 && pending() == 0 && buffered_ + length < buffer_.size()) {
    std::memcpy(buffer_.data() + buffered_, data, length);
    buffered_ += length;
    return Append::kBuffered;
  }
  if (pending() > maxPending_) return Append::kDiscarded;
  if (pendingOffset_ > 0 && pendingOffset_ >= pending_.size() / 2) {
    pending_.erase(0, pendingOffset_);
    pendingOffset_ = 0;
  }
  pending_.append(data, length);
  return Append::kQueued;
}

size_t OutputQueue::startWrite() {
  if (inProgress_ > 0) return 0;
  if (buffered_ == 0 && pending() > 0) {
    const size_t take = std::min(buffer_.size(), pending());
    std::memcpy(buffer_.data(), pending_.data() + pendingOffset_, take);
    buffered_ = take;
    pendingOffset_ += take;
    if (pendingOffset_ == pending_.size()) {
      pending_.clear();
      pendingOffset_ = 0;
    }
  }
  inProgress_ = buffered_;
  return buffered_;
}

void OutputQueue::finishWrite(size_t written) {
  written = std::min(written, buffered_);
  std::memmove(buffer_.data(), buffer_.data() + written, buffered_ - written);
  buffered_ -= written;
  inProgress_ = 0;
}

void OutputQueue::clear() {
  buffered_ = 0;
  inProgress_ = 0;
  pending_.clear();
  pendingOffset_ = 0;
}

HeadStatus findHead(const char* data, size_t size, size_t& blockLength) {
  const std::string_view window(data, std::min(size, kMaxHeadLength));
  const size_t end = window.find("\r\n\r\n");
  if (end != std::string_view::npos) {
    blockLength = end;
    return HeadStatus::kComplete;
  }
  return size > kMaxHeadLength ? HeadStatus::kTooLong : HeadStatus::kNeedMore;
}

HeadError parseHead(std::string_view block, Head& out) {
  std::vector<std::string> lines;
  common::splitToVector(std::string(block), lines, '\n');
  if (lines.empty() || block.empty()) return HeadError::kNoLine;

  std::vector<std::string> parts;
  common::splitToVector(lines[0], parts, ' ', 3);
  if (parts.size() != 3) return HeadError::kFirstLine;
  for (size_t i = 0; i < 3; ++i) {
    out.first[i] = parts[i];
    common::trim(out.first[i]);
  }

  for (const std::string& line : lines) {
    const size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
    common::trim(name);
    common::toLower(name);
    common::trim(value);
    out.headers[name] = value;
  }
  return HeadError::kNone;
}

HeadError parseUpgradeRequest(std::string_view block, UpgradeRequest& out) {
  Head head;
  const HeadError error = parseHead(block, head);
  if (error != HeadError::kNone) return error;
  out.method = head.first[0];
  out.target = head.first[1];
  out.protocol = head.first[2];
  if (out.target.size() > 1 && out.target[0] == '/' && out.target[1] == '/') out.target.erase(0, 1);
  common::normalizeUrlPath(out.target);

  const size_t question = out.target.find('?');
  const size_t hash = out.target.find('#');
  out.path = out.target.substr(0, std::min(question, hash));
  if (question != std::string::npos && question + 1 < out.target.size() &&
      (hash == std::string::npos || question < hash) && question + 1 != hash) {
    const size_t end = hash == std::string::npos ? out.target.size() : hash;
    std::vector<std::string> pieces;
    common::splitToVector(out.target.substr(question + 1, end - question - 1), pieces, '&');
    for (const std::string& piece : pieces) {
      if (piece.empty()) continue;
      const size_t eq = piece.find('=');
      const std::string value = eq == std::string::npos ? std::string() : piece.substr(eq + 1);
      out.query[common::urlDecode(piece.substr(0, eq))] = common::urlDecode(value);
    }
  }
  out.headers = std::move(head.headers);
  const auto version = out.headers.find("sec-websocket-version");
  out.version = version == out.headers.end() ? 0 : common::toInt(version->second, 0);
  const auto key = out.headers.find("sec-websocket-key");
  out.key = key == out.headers.end() ? std::string() : key->second;
  return HeadError::kNone;
}

std::string acceptKey(const std::string& key) {
  const common::SHA1 sha(key + kAcceptGuid);
  return common::base64Encode(std::string(reinterpret_cast<const char*>(sha.digest()), 20));
}

std::string escapeRequestTarget(const std::string& target) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(target.size());
  for (const char c : target) {
    const auto byte = static_cast<uint8_t>(c);
    if (byte <= 0x20 || byte == 0x7F) {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string escapeHeaderText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace core::supernode::websocket

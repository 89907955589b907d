#include "engine/core/supernode/compression.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <new>
#include <vector>

#include "engine/core/common/hash.h"

namespace core::supernode {
namespace {

constexpr size_t kChunk = 16384;
constexpr unsigned char kGzipHeader[10] = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03};
constexpr int kAutoDetectWindowBits = 47;  // 32 KiB window, zlib or gzip header
constexpr int kRawWindowBits = -15;

void appendLittleEndian32(std::string& output, uint32_t value) {
  for (int i = 0; i < 4; ++i) output += static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

int32_t compressData(const void* data, size_t length, std::string& output, int level, bool gzip) {
  output.clear();
  if (length == 0) return Z_OK;
  std::vector<unsigned char> buffer;
  try {
    buffer.resize(kChunk);
  } catch (const std::bad_alloc&) {
    return Z_MEM_ERROR;
  }
  z_stream stream{};
  const int init = gzip ? deflateInit2(&stream, level, Z_DEFLATED, kRawWindowBits, 9, Z_DEFAULT_STRATEGY)
                        : deflateInit(&stream, level);
  if (init != Z_OK) return init;
  if (gzip) output.append(reinterpret_cast<const char*>(kGzipHeader), sizeof kGzipHeader);

  const unsigned char* next = static_cast<const unsigned char*>(data);
  size_t left = length;
  while (left > 0) {
    const size_t piece = std::min(left, kChunk);
    left -= piece;
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    stream.next_in = const_cast<unsigned char*>(next);
    stream.avail_in = static_cast<uInt>(piece);
    next += piece;
    do {
      stream.next_out = buffer.data();
      stream.avail_out = static_cast<uInt>(buffer.size());
      const int status = deflate(&stream, flush);
      if (status != Z_OK && status != Z_STREAM_END) {
        deflateEnd(&stream);
        return status;
      }
      output.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - stream.avail_out);
    } while (stream.avail_out == 0);
  }
  deflateEnd(&stream);

  if (gzip) {
    appendLittleEndian32(output, common::crc32(data, static_cast<int64_t>(length)));
    appendLittleEndian32(output, static_cast<uint32_t>(length));
  }
  return Z_OK;
}

int32_t decompressData(const void* data, size_t length, std::string& output, bool autoDetect, size_t maxOutput) {
  output.clear();
  if (length == 0) return Z_OK;
  Inflater inflater(autoDetect, maxOutput);
  const Inflater::Step step = inflater.inflate(std::string_view(static_cast<const char*>(data), length), output,
                                               std::numeric_limits<size_t>::max());
  if (step == Inflater::Step::kEnd) return Z_OK;
  // Every byte was used and the stream has not ended.
  if (step == Inflater::Step::kNeedInput) return Z_BUF_ERROR;
  return inflater.status();
}

Inflater::Inflater(bool autoDetect, size_t maxOutput) : autoDetect_(autoDetect), maxOutput_(maxOutput) {}

Inflater::~Inflater() {
  if (open_) inflateEnd(&stream_);
}

bool Inflater::begin(int windowBits) {
  if (open_) inflateEnd(&stream_);
  stream_ = z_stream{};
  open_ = inflateInit2(&stream_, windowBits) == Z_OK;
  return open_;
}

Inflater::Step Inflater::fail(int32_t status) {
  status_ = status;
  if (open_) inflateEnd(&stream_);
  open_ = false;
  buffer_ = std::vector<unsigned char>();
  return Step::kFailed;
}

Inflater::Step Inflater::inflate(std::string_view input, std::string& output, size_t budget) {
  if (failed()) return Step::kFailed;
  if (ended_) return Step::kEnd;
  if (!open_ && !begin(autoDetect_ ? kAutoDetectWindowBits : MAX_WBITS)) return fail(Z_MEM_ERROR);
  if (buffer_.empty()) {
    try {
      buffer_.resize(kChunk);
    } catch (const std::bad_alloc&) {
      return fail(Z_MEM_ERROR);
    }
  }
  size_t given = 0;
  while (true) {
    if (consumed_ > input.size()) return fail(Z_STREAM_ERROR);  // the caller's bytes shrank
    // zlib counts input in 32-bit units; larger inputs go in pieces.
    const size_t piece = std::min<size_t>(input.size() - consumed_, 1u << 30);
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data() + consumed_));
    stream_.avail_in = static_cast<uInt>(piece);
    stream_.next_out = buffer_.data();
    stream_.avail_out = static_cast<uInt>(buffer_.size());
    const int status = ::inflate(&stream_, Z_NO_FLUSH);
    consumed_ += piece - stream_.avail_in;
    const size_t made = buffer_.size() - stream_.avail_out;
    if (status == Z_DATA_ERROR && !raw_ && produced_ == 0 && made == 0) {
      // Not zlib or gzip data: once more from the first byte, as raw deflate
      // with no header.
      raw_ = true;
      consumed_ = 0;
      if (!begin(kRawWindowBits)) return fail(Z_MEM_ERROR);
      continue;
    }
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) return fail(status);
    if (produced_ + made > maxOutput_) return fail(kDecompressTooLarge);
    output.append(reinterpret_cast<const char*>(buffer_.data()), made);
    produced_ += made;
    given += made;
    if (status == Z_STREAM_END) {
      ended_ = true;
      inflateEnd(&stream_);
      open_ = false;
      buffer_ = std::vector<unsigned char>();
      return Step::kEnd;
    }
    // Room left in the buffer: zlib wants more input than is at hand.
    const bool outOfInput = stream_.avail_out != 0 && consumed_ == input.size();
    if (outOfInput) return Step::kNeedInput;
    if (given >= budget) return Step::kMore;
  }
}

}  // namespace core::supernode

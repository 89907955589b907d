#include "engine/core/supernode/compression.h"

#include <zlib.h>

#include <algorithm>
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

// Runs inflate over the whole input. Returns Z_STREAM_END when the stream
// ended, another status otherwise.
int inflateAll(z_stream& stream, const unsigned char* data, size_t length, std::string& output, size_t maxOutput,
               std::vector<unsigned char>& buffer) {
  // zlib counts input in 32-bit units; feed larger inputs piecewise.
  const unsigned char* next = data;
  size_t left = length;
  while (true) {
    if (stream.avail_in == 0 && left > 0) {
      const size_t piece = std::min<size_t>(left, 1u << 30);
      stream.next_in = const_cast<unsigned char*>(next);
      stream.avail_in = static_cast<uInt>(piece);
      next += piece;
      left -= piece;
    }
    stream.next_out = buffer.data();
    stream.avail_out = static_cast<uInt>(buffer.size());
    const int status = inflate(&stream, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) return status;
    const size_t produced = buffer.size() - stream.avail_out;
    if (output.size() + produced > maxOutput) return Z_MEM_ERROR;
    output.append(reinterpret_cast<const char*>(buffer.data()), produced);
    if (status == Z_STREAM_END) return Z_STREAM_END;
    // Room left in the buffer means the input is used up before the end.
    if (stream.avail_out != 0 && stream.avail_in == 0 && left == 0) return Z_BUF_ERROR;
  }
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
  std::vector<unsigned char> buffer;
  try {
    buffer.resize(kChunk);
  } catch (const std::bad_alloc&) {
    return Z_MEM_ERROR;
  }
  z_stream stream{};
  const int init = autoDetect ? inflateInit2(&stream, kAutoDetectWindowBits) : inflateInit(&stream);
  if (init != Z_OK) return init;

  const auto* input = static_cast<const unsigned char*>(data);
  int status = inflateAll(stream, input, length, output, maxOutput, buffer);
  if (status == Z_DATA_ERROR) {
    // Not zlib or gzip data: try it once more as raw deflate with no header.
    output.clear();
    inflateEnd(&stream);
    stream = z_stream{};
    if (inflateInit2(&stream, kRawWindowBits) != Z_OK) return Z_MEM_ERROR;
    status = inflateAll(stream, input, length, output, maxOutput, buffer);
  }
  inflateEnd(&stream);
  return status == Z_STREAM_END ? Z_OK : status;
}

}  // namespace core::supernode

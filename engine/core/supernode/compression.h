#pragma once
// Whole-buffer compression for response bodies and uploads, and inflation of
// the compressed bodies and play URLs the engine receives. Both return zlib's
// status: 0 on success, -2 stream error, -3 data error, -4 memory error, -5
// buffer error (also a stream that ends before its end), 2 need dictionary.
// The output is cleared first; on failure it holds what was produced before
// the failure.
#include <cstddef>
#include <cstdint>
#include <string>

namespace core::supernode {

// What decompressData answers for output beyond its cap (zlib's memory
// error, which it shares).
constexpr int32_t kDecompressTooLarge = -4;

// The largest inflated size unless the caller sets its own cap.
constexpr size_t kMaxDecompressedSize = 64 * 1024 * 1024;

// gzip form (fixed 10-byte header, raw deflate, CRC-32 and length trailer) or
// zlib form. An empty input gives an empty output and 0.
int32_t compressData(const void* data, size_t length, std::string& output, int level, bool gzip);

// autoDetect reads gzip or zlib data; without it only zlib data. In both
// modes, data that fails as such is tried once more as raw deflate without
// any header. Succeeds only when the stream reaches its end (for raw deflate,
// the end of its final block). Output beyond maxOutput bytes fails with -4.
int32_t decompressData(const void* data, size_t length, std::string& output, bool autoDetect,
                       size_t maxOutput = kMaxDecompressedSize);

}  // namespace core::supernode

#pragma once
// Whole-buffer compression for response bodies and uploads, and inflation of
// the compressed bodies and play URLs the engine receives, whole or while
// they arrive (Inflater). Both whole-buffer functions return zlib's status: 0
// on success, -2 stream error, -3 data error, -4 memory error, -5 buffer
// error (also a stream that ends before its end), 2 need dictionary. The
// output is cleared first; on failure it holds what was produced before the
// failure.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
// modes, data that fails as such before it gave any output is tried once
// more as raw deflate without any header. Succeeds only when the stream
// reaches its end (for raw deflate, the end of its final block). Output
// beyond maxOutput bytes fails with -4.
int32_t decompressData(const void* data, size_t length, std::string& output, bool autoDetect,
                       size_t maxOutput = kMaxDecompressedSize);

// Inflates one stream in steps, as decompressData does (same forms, same
// cap), while its bytes arrive: each call goes on from where the last one
// stopped and adds at most a budget of output, so a body that inflates a
// thousandfold is worked through a bounded piece at a time and stopped at
// its cap, never inflated whole in one go.
class Inflater {
 public:
  enum class Step {
    kNeedInput,  // every byte at hand was used; the stream goes on
    kMore,       // the budget is used up before the bytes at hand
    kEnd,        // the stream ended (bytes after its end are ignored)
    kFailed,     // status() says why (kDecompressTooLarge beyond the cap)
  };

  Inflater(bool autoDetect, size_t maxOutput);
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // input holds the stream's bytes from its first on, as far as they have
  // arrived (a raw deflate stream is tried from the first byte again);
  // output gets the next at most budget bytes (rounded up to the working
  // buffer, 16 KiB) appended.
  Step inflate(std::string_view input, std::string& output, size_t budget);
  // 0 while the stream is going well or ended, else zlib's status.
  int32_t status() const { return status_; }
  bool ended() const { return ended_; }
  bool failed() const { return status_ != Z_OK; }
  size_t produced() const { return produced_; }

 private:
  bool begin(int windowBits);
  Step fail(int32_t status);

  z_stream stream_{};
  std::vector<unsigned char> buffer_;
  const bool autoDetect_;
  const size_t maxOutput_;
  bool open_ = false;
  bool raw_ = false;      // the second try, as raw deflate
  bool ended_ = false;
  int32_t status_ = Z_OK;
  size_t consumed_ = 0;   // input bytes zlib has taken
  size_t produced_ = 0;   // output bytes appended
};

}  // namespace core::supernode

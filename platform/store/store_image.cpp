#include "platform/store/store_image.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "platform/foundation/files.h"

namespace platform::store_detail {
namespace {

// The log's layout: a header of 32 bytes, then frames of a 24-byte header
// and one page each (all numbers big-endian).
constexpr size_t kLogHeader = 32;
constexpr size_t kFrameHeader = 24;
constexpr uint32_t kLogMagic = 0x377f0682;  // the low bit: checksums of big-endian words
constexpr uint32_t kLogVersion = 3007000;
// No store of this application comes near it; a larger file is read as
// SQLite reads it, or not at all.
constexpr size_t kLargestImage = size_t{1} << 30;

uint32_t bigEndian32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// SQLite's log checksum over data (a multiple of 8 bytes), going on from
// sums: pairs of 32-bit words, of the byte order the log's magic names.
void addChecksum(bool bigEndianWords, const unsigned char* data, size_t size, uint32_t sums[2]) {
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint32_t first = 0;
    uint32_t second = 0;
    if (bigEndianWords) {
      first = bigEndian32(data + i);
      second = bigEndian32(data + i + 4);
    } else {
      first = uint32_t{data[i]} | (uint32_t{data[i + 1]} << 8) | (uint32_t{data[i + 2]} << 16) |
              (uint32_t{data[i + 3]} << 24);
      second = uint32_t{data[i + 4]} | (uint32_t{data[i + 5]} << 8) | (uint32_t{data[i + 6]} << 16) |
               (uint32_t{data[i + 7]} << 24);
    }
    sums[0] += first + sums[1];
    sums[1] += second + sums[0];
  }
}

std::string largerThanAnImage() { return "larger than " + std::to_string(kLargestImage) + " bytes"; }

// The whole file at path, reached as the store's files are; nothing when
// missing (found says so) or when it cannot be read (found.failure). Its
// size is looked at first: a file larger than an image is not read at all,
// and one that is read takes one buffer of its size.
std::optional<std::string> readWhole(const std::string& path, FileRead& found) {
  const int fd = openOwnFile(path, O_RDONLY, 0, &found);
  if (fd < 0) return std::nullopt;
  const auto fail = [&](std::string why) -> std::optional<std::string> {
    found.outcome = FileRead::Outcome::kPassingError;
    found.failure = std::move(why);
    ::close(fd);
    return std::nullopt;
  };
  struct stat status {};
  if (::fstat(fd, &status) != 0) return fail(std::strerror(errno));
  if (static_cast<uint64_t>(status.st_size) > kLargestImage) return fail(largerThanAnImage());
  std::string bytes;
  bytes.reserve(static_cast<size_t>(status.st_size));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    if (bytes.size() + static_cast<size_t>(n) > kLargestImage) return fail(largerThanAnImage());
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

// Whether the file at path holds bytes now (nothing: it is still not
// there, or still cannot be read), compared as it is read, a piece at a
// time.
bool holdsStill(const std::string& path, const std::optional<std::string>& bytes) {
  FileRead found;
  const int fd = openOwnFile(path, O_RDONLY, 0, &found);
  if (fd < 0) return !bytes;
  bool same = bytes.has_value();
  size_t at = 0;
  char buffer[1 << 16];
  while (same) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      same = n == 0 && at == bytes->size();
      break;
    }
    same = at + static_cast<size_t>(n) <= bytes->size() && std::memcmp(bytes->data() + at, buffer, n) == 0;
    at += static_cast<size_t>(n);
  }
  ::close(fd);
  return same;
}

// Why the store file alone may be half of a save: a rollback journal left
// beside it by a save that never ended holds what the file had before it,
// and only a write puts that back. Empty when there is none.
std::string hotJournal(const std::string& path) {
  FileRead found;
  const int fd = openOwnFile(path + "-journal", O_RDONLY, 0, &found);
  if (fd < 0) return "";
  char head[8];
  ssize_t n;
  while ((n = ::pread(fd, head, sizeof head, 0)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof head) || std::memcmp(head, "\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8) != 0) {
    return "";
  }
  return "its rollback journal " + path + "-journal holds a save that never ended, which only a run that may write "
         "there undoes";
}

}  // namespace

std::optional<size_t> applyLog(std::string& bytes, const std::string& log) {
  const auto* data = reinterpret_cast<const unsigned char*>(log.data());
  if (log.size() < kLogHeader || (bigEndian32(data) & ~uint32_t{1}) != kLogMagic ||
      bigEndian32(data + 4) != kLogVersion) {
    return 0;
  }
  const bool bigEndianWords = (bigEndian32(data) & 1) != 0;
  const size_t pageSize = bigEndian32(data + 8);
  if (pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1)) != 0) return 0;
  uint32_t sums[2] = {0, 0};
  addChecksum(bigEndianWords, data, 24, sums);
  if (sums[0] != bigEndian32(data + 24) || sums[1] != bigEndian32(data + 28)) return 0;
  size_t commits = 0;
  std::map<uint32_t, size_t> pending;  // page number -> the frame's page in the log, since the last commit
  for (size_t at = kLogHeader; at + kFrameHeader + pageSize <= log.size(); at += kFrameHeader + pageSize) {
    const unsigned char* frame = data + at;
    const uint32_t page = bigEndian32(frame);
    if (page == 0 || std::memcmp(frame + 8, data + 16, 8) != 0) break;
    addChecksum(bigEndianWords, frame, 8, sums);
    addChecksum(bigEndianWords, frame + kFrameHeader, pageSize, sums);
    if (sums[0] != bigEndian32(frame + 16) || sums[1] != bigEndian32(frame + 20)) break;
    pending[page] = at + kFrameHeader;
    const uint32_t pagesAfterCommit = bigEndian32(frame + 4);
    if (pagesAfterCommit == 0) continue;
    // The database's size after the commit, as the log gives it (checksums
    // show the log whole, not its numbers sane): no image is made larger
    // than any, and a page past that size is not the database's.
    const size_t size = size_t{pagesAfterCommit} * pageSize;
    if (size > kLargestImage) return std::nullopt;
    bytes.resize(size, '\0');
    for (const auto& [number, offset] : pending) {
      if (number <= pagesAfterCommit) bytes.replace((size_t{number} - 1) * pageSize, pageSize, log, offset, pageSize);
    }
    pending.clear();
    ++commits;
  }
  return commits;
}

namespace {

// What one read of the store file and its log found.
struct StoreRead {
  std::string file;
  std::optional<std::string> log;  // nothing: missing, or not read (logCause)
  std::string logCause;
};

// One read of the store file and its log; nothing, with the cause, when the
// file cannot be read or a hot rollback journal lies beside it.
std::optional<StoreRead> readStoreOnce(const std::string& path, std::string* failure) {
  FileRead found;
  auto bytes = readWhole(path, found);
  if (!bytes) {
    if (failure) *failure = found.missing() ? std::string("it does not exist") : found.failure;
    return std::nullopt;
  }
  if (std::string hot = hotJournal(path); !hot.empty()) {
    if (failure) *failure = std::move(hot);
    return std::nullopt;
  }
  StoreRead read;
  read.file = std::move(*bytes);
  FileRead logFound;
  read.log = readWhole(path + "-wal", logFound);
  if (!read.log && !logFound.missing()) read.logCause = path + "-wal " + logFound.unreadable();
  return read;
}

}  // namespace

std::optional<StoreImage> readStoreImage(const std::string& path, std::string* failure) {
  // Read without any lock: another program writing the store meanwhile (its
  // owner's, where this process may only read) could give a file of two
  // moments. A read that the next look finds again, byte for byte, is one
  // moment's; a second pair is tried when it is not.
  for (int pair = 0; pair < 2; ++pair) {
    auto read = readStoreOnce(path, failure);
    if (!read) return std::nullopt;
    if (!holdsStill(path, read->file) || !holdsStill(path + "-wal", read->log) || !hotJournal(path).empty()) {
      continue;
    }
    StoreImage image;
    image.bytes = std::move(read->file);
    image.logCause = std::move(read->logCause);
    if (read->log) {
      const auto commits = applyLog(image.bytes, *read->log);
      if (!commits) {
        if (failure) *failure = "with the saves of its log " + path + "-wal it is " + largerThanAnImage();
        return std::nullopt;
      }
      image.commits = *commits;
    }
    return image;
  }
  if (failure) *failure = "it changed each time it was read (another program writes it)";
  return std::nullopt;
}

sqlite3* openImage(std::string bytes) {
  // Read as a database of the rollback journal: nothing of it asks for a
  // log or an index beside it.
  if (bytes.size() >= 100 && bytes[18] == 2 && bytes[19] == 2) bytes[18] = bytes[19] = 1;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db);
    return nullptr;
  }
  sqlite3_extended_result_codes(db, 1);
  auto* buffer = static_cast<unsigned char*>(sqlite3_malloc64(bytes.size() == 0 ? 1 : bytes.size()));
  if (!buffer) {
    sqlite3_close_v2(db);
    return nullptr;
  }
  std::memcpy(buffer, bytes.data(), bytes.size());
  const auto size = static_cast<sqlite3_int64>(bytes.size());
  std::string().swap(bytes);  // one copy at a time
  if (sqlite3_deserialize(db, "main", buffer, size, size,
                          SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY) != SQLITE_OK) {
    sqlite3_close_v2(db);
    return nullptr;
  }
  return db;
}

}  // namespace platform::store_detail

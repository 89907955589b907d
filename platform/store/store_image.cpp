#include "platform/store/store_image.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/folder.h"
#include "platform/foundation/files.h"

namespace platform::store_detail {

std::optional<ImageBytes> ImageBytes::withRoomFor(size_t room) {
  ImageBytes bytes;
  bytes.data_ = static_cast<char*>(sqlite3_malloc64(room == 0 ? 1 : room));
  if (!bytes.data_) return std::nullopt;
  bytes.room_ = room;
  return bytes;
}

ImageBytes::ImageBytes(ImageBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      room_(std::exchange(other.room_, 0)) {}

ImageBytes& ImageBytes::operator=(ImageBytes&& other) noexcept {
  if (this != &other) {
    sqlite3_free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    room_ = std::exchange(other.room_, 0);
  }
  return *this;
}

ImageBytes::~ImageBytes() { sqlite3_free(data_); }

bool ImageBytes::resize(size_t size) {
  if (size > room_) return false;
  if (size > size_) std::memset(data_ + size_, 0, size - size_);
  size_ = size;
  return true;
}

char* ImageBytes::release() {
  size_ = 0;
  room_ = 0;
  return std::exchange(data_, nullptr);
}

namespace {

// The log's layout: a header of 32 bytes, then frames of a 24-byte header
// and one page each (all numbers big-endian).
constexpr size_t kLogHeader = 32;
constexpr size_t kFrameHeader = 24;
constexpr uint32_t kLogMagic = 0x377f0682;  // the low bit: checksums of big-endian words
constexpr uint32_t kLogVersion = 3007000;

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

// Reads what the file open at fd holds into `into`, at most `room` bytes
// (a file that has more, or changed, is found so by the look again); how
// many, or nothing with the cause.
std::optional<size_t> readInto(int fd, char* into, size_t room, std::string* why) {
  size_t at = 0;
  while (at < room) {
    const ssize_t n = ::read(fd, into + at, std::min(room - at, size_t{1} << 20));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = std::strerror(errno);
      return std::nullopt;
    }
    if (n == 0) break;
    at += static_cast<size_t>(n);
  }
  return at;
}

// A file of the store opened for reading as the store's files are, and its
// size; no descriptor when it is missing (found says so) or cannot be read
// (found.failure).
struct OpenedFile {
  base::Descriptor fd;
  size_t size = 0;
};
OpenedFile openToRead(const std::string& path, FileRead& found) {
  OpenedFile opened;
  opened.fd = base::Descriptor(openOwnFile(path, O_RDONLY, 0, &found));
  if (opened.fd.get() < 0) return opened;
  struct stat status {};
  if (::fstat(opened.fd.get(), &status) != 0) {
    found.outcome = FileRead::Outcome::kPassingError;
    found.failure = std::strerror(errno);
    opened.fd = base::Descriptor();
    return opened;
  }
  opened.size = static_cast<size_t>(status.st_size);
  return opened;
}

// Whether the file at path holds bytes now (nothing: it is still not
// there, or still cannot be read), compared as it is read, a piece at a
// time.
bool holdsStill(const std::string& path, const std::optional<std::string_view>& bytes) {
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

std::optional<LogCommits> wholeCommits(const std::string& log) {
  LogCommits found;
  const auto* data = reinterpret_cast<const unsigned char*>(log.data());
  if (log.size() < kLogHeader || (bigEndian32(data) & ~uint32_t{1}) != kLogMagic ||
      bigEndian32(data + 4) != kLogVersion) {
    return found;
  }
  const bool bigEndianWords = (bigEndian32(data) & 1) != 0;
  const size_t pageSize = bigEndian32(data + 8);
  if (pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1)) != 0) return found;
  uint32_t sums[2] = {0, 0};
  addChecksum(bigEndianWords, data, 24, sums);
  if (sums[0] != bigEndian32(data + 24) || sums[1] != bigEndian32(data + 28)) return found;
  found.pageSize = pageSize;
  for (size_t at = kLogHeader; at + kFrameHeader + pageSize <= log.size(); at += kFrameHeader + pageSize) {
    const unsigned char* frame = data + at;
    // A frame of another generation of the log (its salts), or not whole
    // (its checksums, which go on from every frame before it), ends it.
    if (bigEndian32(frame) == 0 || std::memcmp(frame + 8, data + 16, 8) != 0) break;
    addChecksum(bigEndianWords, frame, 8, sums);
    addChecksum(bigEndianWords, frame + kFrameHeader, pageSize, sums);
    if (sums[0] != bigEndian32(frame + 16) || sums[1] != bigEndian32(frame + 20)) break;
    const uint32_t pagesAfterCommit = bigEndian32(frame + 4);
    if (pagesAfterCommit == 0) continue;
    // The database's size after the commit, as the log gives it (checksums
    // show the log whole, not its numbers sane): no image is made larger
    // than any.
    const size_t size = size_t{pagesAfterCommit} * pageSize;
    if (size > kLargestImage) return std::nullopt;
    found.commits.push_back({at + kFrameHeader + pageSize, size});
    found.largest = std::max(found.largest, size);
  }
  return found;
}

void applyCommits(ImageBytes& bytes, const std::string& log, const LogCommits& commits) {
  const size_t pageSize = commits.pageSize;
  size_t at = kLogHeader;
  for (const LogCommits::Commit& commit : commits.commits) {
    // A page past the size the commit gives the database is not the
    // database's (as SQLite reads it); a later frame of a page in the same
    // commit is the page.
    if (!bytes.resize(commit.size)) return;
    for (; at < commit.end; at += kFrameHeader + pageSize) {
      const size_t page = bigEndian32(reinterpret_cast<const unsigned char*>(log.data()) + at);
      if (page * pageSize <= commit.size) {
        std::memcpy(bytes.data() + (page - 1) * pageSize, log.data() + at + kFrameHeader, pageSize);
      }
    }
  }
}

namespace {

// What one read of the store file and its log found.
struct StoreRead {
  ImageBytes file;
  std::optional<std::string> log;  // nothing: missing, or not read (logCause)
  std::string logCause;
  LogCommits commits;
};

// The cause of an image past its bound.
std::string pastTheBound(const std::string& path) {
  return "with the saves of its log " + path + "-wal it is " + largerThanAnImage();
}

// One read of the store file and its log; nothing, with the cause, when the
// file cannot be read, a hot rollback journal lies beside it, or the image
// would be past its bound (looked at by the sizes before anything is
// read). The log is read first: its commits give the room the file's bytes
// are read into, once.
std::optional<StoreRead> readStoreOnce(const std::string& path, std::string* failure) {
  const auto fail = [failure](std::string why) -> std::optional<StoreRead> {
    if (failure) *failure = std::move(why);
    return std::nullopt;
  };
  FileRead found;
  OpenedFile file = openToRead(path, found);
  if (file.fd.get() < 0) return fail(found.missing() ? std::string("it does not exist") : found.failure);
  if (file.size > kLargestImage) return fail(largerThanAnImage());
  StoreRead read;
  FileRead logFound;
  OpenedFile log = openToRead(path + "-wal", logFound);
  if (log.fd.get() < 0 && !logFound.missing()) read.logCause = path + "-wal " + logFound.unreadable();
  if (log.fd.get() >= 0) {
    if (log.size > kLargestImage - file.size) return fail(pastTheBound(path));
    std::string bytes(log.size, '\0');
    std::string why;
    if (const auto got = readInto(log.fd.get(), bytes.data(), bytes.size(), &why)) {
      bytes.resize(*got);
      read.log = std::move(bytes);
    } else {
      read.logCause = path + "-wal cannot be read (" + why + ")";
    }
  }
  if (read.log) {
    auto commits = wholeCommits(*read.log);
    if (!commits) return fail(pastTheBound(path));
    read.commits = std::move(*commits);
  }
  // The whole image: the database's bytes, the log held beside them and
  // what is kept of its commits.
  const size_t room = std::max(file.size, read.commits.largest);
  const size_t held = (read.log ? read.log->size() : 0) + read.commits.commits.size() * sizeof(LogCommits::Commit);
  if (held > kLargestImage || room > kLargestImage - held) return fail(pastTheBound(path));
  auto bytes = ImageBytes::withRoomFor(room);
  if (!bytes) return fail("its image of " + std::to_string(room) + " bytes finds no memory");
  bytes->resize(file.size);
  std::string why;
  const auto got = readInto(file.fd.get(), bytes->data(), file.size, &why);
  if (!got) return fail("it cannot be read (" + why + ")");
  bytes->resize(*got);
  if (std::string hot = hotJournal(path); !hot.empty()) return fail(std::move(hot));
  read.file = std::move(*bytes);
  return read;
}

}  // namespace

std::optional<StoreImage> readStoreImage(const std::string& path, std::string* failure) {
  // Read without any lock: another program writing the store meanwhile (its
  // owner's, where this process may only read) could give a file of two
  // moments. A read that the next look finds again, byte for byte, is one
  // moment's; a second pair is tried when it is not.
  try {
    for (int pair = 0; pair < 2; ++pair) {
      auto read = readStoreOnce(path, failure);
      if (!read) return std::nullopt;
      const std::optional<std::string_view> log =
          read->log ? std::optional<std::string_view>(*read->log) : std::nullopt;
      if (!holdsStill(path, read->file.view()) || !holdsStill(path + "-wal", log) || !hotJournal(path).empty()) {
        continue;
      }
      StoreImage image;
      image.logCause = std::move(read->logCause);
      if (read->log) applyCommits(read->file, *read->log, read->commits);
      image.bytes = std::move(read->file);
      image.commits = read->commits.commits.size();
      return image;
    }
  } catch (const std::bad_alloc&) {
    // Within the bound, the process may still have less room than that.
    if (failure) *failure = "the memory to read it cannot be had";
    return std::nullopt;
  }
  if (failure) *failure = "it changed each time it was read (another program writes it)";
  return std::nullopt;
}

sqlite3* openImage(ImageBytes bytes) {
  // Read as a database of the rollback journal: nothing of it asks for a
  // log or an index beside it.
  if (bytes.size() >= 100 && bytes.data()[18] == 2 && bytes.data()[19] == 2) bytes.data()[18] = bytes.data()[19] = 1;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db);
    return nullptr;
  }
  sqlite3_extended_result_codes(db, 1);
  const auto size = static_cast<sqlite3_int64>(bytes.size());
  const auto room = static_cast<sqlite3_int64>(bytes.room());
  // SQLite's from here on, whatever the answer: it frees the bytes.
  auto* data = reinterpret_cast<unsigned char*>(bytes.release());
  if (sqlite3_deserialize(db, "main", data, size, room, SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY) !=
      SQLITE_OK) {
    sqlite3_close_v2(db);
    return nullptr;
  }
  return db;
}

}  // namespace platform::store_detail

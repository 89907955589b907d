#pragma once
// A store file read as it is, with what its write-ahead log holds, without
// writing or making anything beside it: for a store whose log cannot be
// opened the way SQLite opens it (its index cannot be made in a read-only
// folder, on a read-only medium or on a full disk). The file's bytes are
// read, each whole commit of the log (every frame of it there, its salts
// those of the log's header, its checksums right, as SQLite's own recovery
// reads the log) is put over them in order, and the image is the database
// as the last of those commits left it. A log cut inside a commit, or one
// whose header does not check, gives what came before. Not for use outside
// platform/store.
//
// The image is bounded as a whole: the database's bytes (as large as the
// file or the largest size a commit gives it), the log held while its
// commits are put over them, and what is kept of those commits, together
// at most kLargestImage. Past it, or when the memory cannot be had, there
// is no image, and the cause says so.
// Decisions 247 and 267.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace platform::store_detail {

inline constexpr size_t kLargestImage = size_t{1} << 30;

// The bytes of an image, in memory of SQLite's own allocator, so that
// SQLite takes them as the database without a copy; never more than the
// room they were made with.
class ImageBytes {
 public:
  ImageBytes() = default;
  // Room for `room` bytes, none of them used yet; nothing when the memory
  // cannot be had.
  static std::optional<ImageBytes> withRoomFor(size_t room);
  ImageBytes(ImageBytes&& other) noexcept;
  ImageBytes& operator=(ImageBytes&& other) noexcept;
  ImageBytes(const ImageBytes&) = delete;
  ImageBytes& operator=(const ImageBytes&) = delete;
  ~ImageBytes();

  char* data() { return data_; }
  size_t size() const { return size_; }
  size_t room() const { return room_; }
  std::string_view view() const { return {data_, size_}; }
  // Zeros after the bytes held; false, and nothing changed, past the room.
  bool resize(size_t size);
  // The memory, SQLite's to free (sqlite3_free) from now on.
  char* release();

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t room_ = 0;
};

struct StoreImage {
  ImageBytes bytes;      // the database, in the rollback journal's format (no log)
  size_t commits = 0;    // commits of the log taken in
  std::string logCause;  // why the log beside it was not read (said by the caller); empty when it was, or none
};

// The image of the store at path and its log (path + "-wal"), each reached
// as the store's files are (no link at the name followed); nothing, with
// the cause in *failure, when the store file cannot be read, or when a hot
// rollback journal beside it (a save of the older journal mode that never
// ended) means the file alone may be half of a save, or when the image is
// past its bound or its memory cannot be had. Read, then looked at again
// byte for byte (at most two such pairs): no lock is taken, and what
// another program writes meanwhile would give a file of two moments.
// Decisions 247 and 267.
std::optional<StoreImage> readStoreImage(const std::string& path, std::string* failure);

// The whole commits of a log, in order: where each ends in the log and the
// database's size after it (in bytes).
struct LogCommits {
  struct Commit {
    size_t end = 0;
    size_t size = 0;
  };
  size_t pageSize = 0;
  std::vector<Commit> commits;
  size_t largest = 0;  // the largest size a commit gives the database
};
// Nothing when a commit gives the database a size larger than an image may
// be, whatever else the log holds: the log's numbers are outside input.
std::optional<LogCommits> wholeCommits(const std::string& log);
// Puts the commits over the file's bytes; bytes has room for
// commits.largest.
void applyCommits(ImageBytes& bytes, const std::string& log, const LogCommits& commits);

// A read-only connection to the image, which never waits and writes
// nothing anywhere; null when SQLite cannot take it.
sqlite3* openImage(ImageBytes bytes);

}  // namespace platform::store_detail

/*
 * Wraps a stdio stream in a class that opens, moves bytes and closes, and adds whole-path helpers
 * and the opening and removing of the engine's folders. Both public opens meet in openIn, which
 * takes either plain fopen or, with Own set, a descriptor that is then turned into a stream; the
 * other calls work on that one stream and refuse with a last-error value while none is open. Path
 * helpers turn '\' into '/' before they look at a path. The folder calls at the end work from a
 * base, held or opened by its text, and go down from its descriptor to the engine's own names.
 */
#include "engine/core/common/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/folder.h"
#include "base/own_file.h"
#include "base/whole_file.h"
#include "engine/core/common/log.h"
#include "engine/core/common/process.h"
#include "engine/core/common/text.h"

namespace core::common {

namespace {

constexpr int kNotOpen = ENOENT;        // 2
constexpr int kAlreadyExists = EEXIST;  // 17
constexpr size_t kReadChunk = 8192;
constexpr size_t kWriteChunk = 102400;

void fillInfo(const struct stat& st, FileInfo& info) {
  info.isDirectory = S_ISDIR(st.st_mode);
  info.ctime = st.st_ctime;
  info.mtime = st.st_mtime;
  info.atime = st.st_atime;
  info.size = static_cast<int64_t>(st.st_size);
}

// Write alone gives 'w', Read alone 'r', and both or neither 'r' with '+', so a file opened for
// both must already exist. Binary wins over Text, and neither means binary: Read|Write|Text (1+2+4
// = 7) gives "rt+".
std::string buildMode(uint32_t flags) {
  const bool read = (flags & File::Read) != 0;
  const bool write = (flags & File::Write) != 0;
  std::string mode;
  mode += (write && !read) ? 'w' : 'r';
  if (flags & File::Binary) {
    mode += 'b';
  } else if (flags & File::Text) {
    mode += 't';
  } else {
    mode += 'b';
  }
  if (read == write) mode += '+';
  return mode;
}

// The open(2) flags of an Own file's mode, as fopen would open it.
int ownOpenFlags(uint32_t flags) {
  const bool read = (flags & File::Read) != 0;
  const bool write = (flags & File::Write) != 0;
  // The emptying has to be asked for here: fdopen with a 'w' mode does not truncate, unlike fopen.
  // The three cases must stay in step with buildMode, or fdopen may refuse a descriptor whose
  // access does not suit the mode.
  if (write && !read) return O_WRONLY | O_CREAT | O_TRUNC;
  if (read && !write) return O_RDONLY;
  return O_RDWR;
}

}  // namespace

// The result of this close is lost, so a caller that must know whether its last buffered bytes
// were written calls close() itself.
File::~File() {
  if (isOpen()) close();
}

bool File::open(const std::string& path, uint32_t flags, std::string* failure) {
  return openIn(AT_FDCWD, normalizePath(path), flags, failure);
}

// Unlike open(), the name is passed on as written: a '\' in it stays part of the name.
bool File::openAt(int folder, const std::string& name, uint32_t flags, std::string* failure) {
  return openIn(folder, name, flags | Own, failure);
}

// The members are set only once a stream exists, so a failed open leaves the object closed and
// still carrying the path and flags of an earlier open. folder matters only on the Own branch;
// fopen resolves the path by itself.
bool File::openIn(int folder, const std::string& normalized, uint32_t flags, std::string* failure) {
  if (isOpen()) {
    setLastError(kAlreadyExists);
    if (failure != nullptr) *failure = std::strerror(kAlreadyExists);
    return false;
  }
  const std::string mode = buildMode(flags);
  FILE* stream = nullptr;
  std::string cause;
  if (flags & Own) {
    std::string notice;
    const int fd = ::base::openOwnFileAt(folder, normalized, ownOpenFlags(flags), cause, 0644, nullptr, &notice);
    if (!notice.empty() && ::base::firstTime("owner of " + normalized))
      ENGINE_LOG(warning, "core::common::File(%d)::File(%s): %s", __LINE__, normalized.c_str(), notice.c_str());
    if (fd >= 0) {
      stream = ::fdopen(fd, mode.c_str());
      // A failed fdopen does not take over the descriptor, so it is closed here; after a success
      // fclose closes it along with the stream.
      if (stream == nullptr) {
        ::base::ErrorKept keep;
        cause = std::strerror(errno);
        ::close(fd);
      }
    }
  } else {
    stream = std::fopen(normalized.c_str(), mode.c_str());
    if (stream == nullptr) cause = std::strerror(errno);
  }
  if (stream == nullptr) {
    if (failure != nullptr) *failure = cause;
    return false;
  }
  stream_ = stream;
  flags_ = flags;
  path_ = normalized;
  return true;
}

bool File::close() {
  if (!isOpen()) {
    setLastError(kNotOpen);
    return false;
  }
  // The stream is gone after fclose even when that reports a failure, such as buffered bytes that
  // could not be written, so the pointer is dropped either way and never closed twice.
  const bool ok = std::fclose(stream_) == 0;
  stream_ = nullptr;
  return ok;
}

size_t File::read(void* buffer, size_t elementSize, size_t count) {
  if (!isOpen()) {
    setLastError(kNotOpen);
    return 0;
  }
  // Counts whole elements, not bytes: 10 bytes left and an elementSize of 4 give 2. A short count
  // may mean the end or an error.
  return std::fread(buffer, elementSize, count, stream_);
}

size_t File::write(const void* data, size_t elementSize, size_t count) {
  if (!isOpen()) {
    setLastError(kNotOpen);
    return 0;
  }
  // A full count says only that stdio took the data; a write error may first show in flush() or
  // close().
  return std::fwrite(data, elementSize, count, stream_);
}

// Appends to text without clearing it and returns the bytes added by this call. With most at
// 10000, a long file is read as 8192 and then 1808 bytes.
size_t File::readAll(std::string& text, size_t most) {
  if (!isOpen()) {
    setLastError(kNotOpen);
    return 0;
  }
  size_t total = 0;
  char chunk[kReadChunk];
  while (total < most) {
    const size_t want = most - total < kReadChunk ? most - total : kReadChunk;
    const size_t got = std::fread(chunk, 1, want, stream_);
    if (got == 0) break;
    text.append(chunk, got);
    total += got;
  }
  return total;
}

// Anything less than length returned means a failed write, with the part before it already taken.
// A chunkSize of 0 falls back to 102400, as it would otherwise ask for nothing and stop at once:
// 250000 bytes then go out as 102400, 102400 and 45200.
size_t File::writeAll(const void* data, size_t length, size_t chunkSize) {
  if (!isOpen()) {
    setLastError(kNotOpen);
    return 0;
  }
  if (chunkSize == 0) chunkSize = kWriteChunk;
  const auto* p = static_cast<const uint8_t*>(data);
  size_t total = 0;
  while (total < length) {
    const size_t want = length - total < chunkSize ? length - total : chunkSize;
    const size_t put = std::fwrite(p + total, 1, want, stream_);
    if (put == 0) break;
    total += put;
  }
  return total;
}

bool File::seek(int64_t offset, int whence) {
  if (!isOpen()) {
    setLastError(kNotOpen);
    return false;
  }
  // A whence other than 1 or 2 counts from the start.
  int origin = SEEK_SET;
  if (whence == 1) origin = SEEK_CUR;
  if (whence == 2) origin = SEEK_END;
  return ::fseeko(stream_, static_cast<off_t>(offset), origin) == 0;
}

int64_t File::tell() {
  if (!isOpen()) {
    setLastError(kNotOpen);
    return -1;
  }
  return static_cast<int64_t>(::ftello(stream_));
}

int64_t File::size() {
  if (!isOpen()) {
    setLastError(kNotOpen);
    return -1;
  }
  // Buffered writes count towards the size the caller expects.
  std::fflush(stream_);
  struct stat st;
  // Asking the descriptor leaves the stream's position where it was, which seeking to the end
  // would not.
  if (::fstat(::fileno(stream_), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool File::truncate(int64_t length) {
  if (!isOpen()) {
    setLastError(kNotOpen);
    return false;
  }
  // Buffered bytes go out before the cut; written later, they could make the file grow again. The
  // stream's position is not moved, so a write from beyond the new end leaves a gap of zeros.
  if (std::fflush(stream_) != 0) return false;
  return ::ftruncate(::fileno(stream_), static_cast<off_t>(length)) == 0;
}

bool File::flush() {
  if (!isOpen()) {
    setLastError(kNotOpen);
    return false;
  }
  return std::fflush(stream_) == 0;
}

std::string normalizePath(const std::string& path) {
  std::string out = path;
  normalizePathInPlace(out);
  return out;
}

// Only the separators change: doubled '/', "." and ".." stay as they are.
void normalizePathInPlace(std::string& path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
}

bool pathExists(const std::string& path) {
  struct stat st;
  if (::stat(normalizePath(path).c_str(), &st) == 0) return true;
  // Only ENOENT counts as absent; another error, such as a folder that may not be searched,
  // answers true. stat follows links, so a link to nothing is absent.
  return errno != ENOENT;
}

// "a/b/c" gives "a/b", "/x" gives "/" and a bare "x" gives an empty string, which callers must
// handle themselves. A trailing '/' counts as a separator: "a/b/" gives "a/b".
std::string parentDirectory(const std::string& path) {
  const std::string normalized = normalizePath(path);
  const size_t slash = normalized.rfind('/');
  if (slash == std::string::npos) return std::string();
  if (slash == 0) return "/";
  return normalized.substr(0, slash);
}

std::string fileName(const std::string& path) {
  const std::string normalized = normalizePath(path);
  const size_t slash = normalized.rfind('/');
  if (slash == std::string::npos) return normalized;
  return normalized.substr(slash + 1);
}

// "a.tar.gz" gives "gz" and ".rc" gives "rc". A dot at the very end, or one in a folder's name as
// in "v1.2/readme", gives nothing.
std::string fileExtension(const std::string& path) {
  const std::string normalized = normalizePath(path);
  const size_t dot = normalized.rfind('.');
  if (dot == std::string::npos || dot + 1 == normalized.size()) return std::string();
  if (normalized.find('/', dot) != std::string::npos) return std::string();
  return normalized.substr(dot + 1);
}

size_t sanitizeFileName(std::string& name, const std::string& replacement) {
  static const char kUnsafe[] = {'/', '\\', ':', ';', '*', '?', '"', '<', '>', '|', '&'};
  size_t count = 0;
  // Each character has its own pass, so a replacement containing a character listed later is met
  // again by that character's pass.
  for (char c : kUnsafe) count += replaceAll(name, std::string(1, c), replacement);
  return count;
}

std::string sanitizedFileName(const std::string& name, const std::string& replacement) {
  std::string out = name;
  sanitizeFileName(out, replacement);
  return out;
}

bool makeDirectory(const std::string& path, unsigned mode, bool recursive) {
  const std::string normalized = normalizePath(path);
  const mode_t bits = static_cast<mode_t>(mode == 0 ? 0755 : mode);
  if (!recursive) return ::mkdir(normalized.c_str(), bits) == 0;

  size_t pos = 0;
  // Each round takes the path up to the next '/': "/a//b" tries "/a" and then "/a//b". Directories
  // made before a failure are left in place.
  while (pos < normalized.size()) {
    size_t slash = normalized.find('/', pos);
    if (slash == std::string::npos) slash = normalized.size();
    if (slash > pos) {  // empty components (leading or doubled '/') are skipped
      // A prefix counts as present only when it is a directory; a file in
      // the way, or a status error, must not end in a reported success.
      const std::string prefix = normalized.substr(0, slash);
      struct stat st;
      if (::stat(prefix.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
          setLastError(EEXIST);
          return false;
        }
      } else if (::mkdir(prefix.c_str(), bits) != 0) {
        return false;
      }
    }
    pos = slash + 1;
  }
  return true;
}

bool removeFile(const std::string& path) { return ::unlink(normalizePath(path).c_str()) == 0; }

bool listDirectory(const std::string& path, std::map<std::string, FileInfo>& out, bool withStatus,
                   size_t most) {
  const std::string normalized = normalizePath(path);
  DIR* dir = ::opendir(normalized.c_str());
  if (dir == nullptr) return false;
  out.clear();
  while (dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    FileInfo info;
    // The result is ignored on purpose of keeping the entry: one whose status cannot be read, such
    // as a link to nothing, stays listed with size -1.
    if (withStatus) getFileInfo(format("%s/%s", normalized.c_str(), name), info);
    out[name] = info;
    // The limit cuts in the order readdir gives, so the entries kept are not the first by name.
    if (most != 0 && out.size() >= most) break;
  }
  ::base::ErrorKept keep;
  ::closedir(dir);
  return true;
}

bool removeDirectory(const std::string& path, bool recursive) {
  const std::string normalized = normalizePath(path);
  if (recursive) {
    // O_NOFOLLOW: a link given as the directory itself is never descended.
    const int fd = ::open(normalized.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // A link and a plain file at the path thus fail with the same error.
      if (errno == ELOOP) errno = ENOTDIR;
      return false;
    }
    if (!::base::removeContents(fd)) return false;
  }
  return ::rmdir(normalized.c_str()) == 0;
}

int64_t fileSize(const std::string& path) {
  struct stat st;
  if (::stat(normalizePath(path).c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

// info is left untouched on failure; the overload below relies on that, its default size of -1
// showing that nothing was read.
bool getFileInfo(const std::string& path, FileInfo& info) {
  struct stat st;
  if (::stat(normalizePath(path).c_str(), &st) != 0) return false;
  fillInfo(st, info);
  return true;
}

FileInfo getFileInfo(const std::string& path) {
  FileInfo info;
  getFileInfo(path, info);
  return info;
}

FolderPath::FolderPath(const std::string& baseIn, const std::string& ownIn)
    : base(normalizePath(baseIn)), own(normalizePath(ownIn)) {}

std::string FolderPath::path() const {
  if (own.empty()) return base;
  // An empty base or one ending in '/' gets no separator: "/" and "logs" make "/logs", not
  // "//logs".
  return base.empty() || base.back() == '/' ? base + own : base + "/" + own;
}

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Sets failure to "<what>: <the error's text>" and keeps errno.
void sayFolderFailure(std::string& failure, const std::string& what) {
  // Building the text may change errno, which callers such as removeFolder still read afterwards.
  const int error = errno;
  failure = what + ": " + std::strerror(error);
  errno = error;
}

}  // namespace

// The descriptor returned is the caller's to close. With a held base its text serves only as a
// name passed along, and a base that has gone from its path is not made anew.
int openFolder(const FolderPath& path, bool make, mode_t mode, std::string& failure) {
  if (path.held) return ::base::openFolderAt(path.held->fd(), path.base, path.own, make, mode, failure);
  const std::string base = path.base.empty() ? std::string(".") : path.base;
  ::base::Descriptor folder(::open(base.c_str(), kFolderFlags));
  if (folder.get() < 0 && errno == ENOENT && make) {
    // The result is not checked because the second open decides, and its error is the one
    // reported.
    makeDirectory(base, mode, true);
    folder = ::base::Descriptor(::open(base.c_str(), kFolderFlags));
  }
  if (folder.get() < 0) {
    sayFolderFailure(failure, "\"" + base + "\"");
    return -1;
  }
  return ::base::openFolderAt(folder.get(), path.base, path.own, make, mode, failure);
}

bool removeFolder(const FolderPath& path, std::string& failure) {
  // A folder already missing counts as removed.
  if (path.own.empty()) {
    // A folder named as a whole: as removeDirectory takes it.
    if (removeDirectory(path.base, true) || errno == ENOENT) return true;
    sayFolderFailure(failure, "\"" + path.base + "\" cannot be removed");
    return false;
  }
  FolderPath top = path;
  // The copy keeps the held base, so with its own names cleared openFolder yields just the base,
  // from the held descriptor when there is one.
  top.own.clear();
  const ::base::Descriptor base(openFolder(top, false, 0, failure));
  // Without its base the folder cannot be there either, so this is a success, though failure may
  // have been filled in by then.
  if (base.get() < 0) return errno == ENOENT;
  return ::base::removeFolderAt(base.get(), path.base, path.own, failure);
}

}  // namespace core::common

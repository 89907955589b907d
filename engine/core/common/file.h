#pragma once
// Thin layer over stdio and POSIX file calls: an open file with mode flags,
// file status records and whole-path helpers. (Whole files are written by
// base's one writer, base/whole_file.h; nothing here copies or replaces
// one.) Paths may be written with '\' or '/'. Failures come back as results plus the thread's
// last-error value (2 not open, 17 already open or existing); nothing logs.
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/folder.h"

namespace core::common {

struct FileInfo {
  bool isDirectory = false;
  time_t ctime = 0;
  time_t mtime = 0;
  time_t atime = 0;
  int64_t size = -1;
};

class File {
 public:
  // Own: a file of the engine's own folders, opened as base::openOwnFileAt opens one
  // (never through a link, never waiting, a regular file only, of one link
  // when it is written; Write alone empties it only once it passed).
  enum Flags : uint32_t { Read = 1, Write = 2, Text = 4, Binary = 8, Own = 32 };

  File() = default;
  virtual ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // failure, when given, gets the cause of a failed open (see openOwnFile).
  bool open(const std::string& path, uint32_t flags, std::string* failure = nullptr);
  // Opens name in the folder open as folder as a file of the engine's own
  // (Own is implied; see openOwnFileAt); path() is then the name.
  bool openAt(int folder, const std::string& name, uint32_t flags, std::string* failure = nullptr);
  bool close();
  bool isOpen() const { return stream_ != nullptr; }
  size_t read(void* buffer, size_t elementSize, size_t count);
  size_t write(const void* data, size_t elementSize, size_t count);
  size_t readAll(std::string& text, size_t most);
  size_t writeAll(const void* data, size_t length, size_t chunkSize = 102400);
  bool seek(int64_t offset, int whence);
  int64_t tell();
  int64_t size();
  bool truncate(int64_t length);
  bool flush();
  const std::string& path() const { return path_; }
  uint32_t flags() const { return flags_; }
  FILE* stream() const { return stream_; }

 private:
  bool openIn(int folder, const std::string& path, uint32_t flags, std::string* failure);

  FILE* stream_ = nullptr;
  uint32_t flags_ = 0;
  std::string path_;
};

std::string normalizePath(const std::string& path);
void normalizePathInPlace(std::string& path);
bool pathExists(const std::string& path);
std::string parentDirectory(const std::string& path);
std::string fileName(const std::string& path);
std::string fileExtension(const std::string& path);
size_t sanitizeFileName(std::string& name, const std::string& replacement);
std::string sanitizedFileName(const std::string& name, const std::string& replacement);

// Recursive: every missing component is made; one that exists must be a
// directory.
bool makeDirectory(const std::string& path, unsigned mode = 0, bool recursive = false);
bool removeFile(const std::string& path);
bool listDirectory(const std::string& path, std::map<std::string, FileInfo>& out, bool withStatus,
                   size_t most = 0);
// Recursive removal never follows symbolic links: a link is removed itself.
bool removeDirectory(const std::string& path, bool recursive);
int64_t fileSize(const std::string& path);
bool getFileInfo(const std::string& path, FileInfo& info);
FileInfo getFileInfo(const std::string& path);

// The folders of the engine's own. A folder a user names (the data
// directory, a cache or download directory a setting gives) is opened as
// named: a link on its path is the user's choice. The folders the engine
// makes in it are its own, and anything can be left at their names, a link
// to a folder elsewhere among them; reached through one, the engine would
// write, read and empty that folder. So each of them is opened from the
// folder above it, held open, one name at a time with
// O_DIRECTORY|O_NOFOLLOW: a link, a FIFO or a file at a name fails the open
// (ELOOP or ENOTDIR, "is not a directory of its own"), and what is in the
// folder is reached from its descriptor (openat, fstatat, renameat,
// unlinkat), never by its path again.
//
// Where such a folder is: base, named by a user and opened as named, and
// own, the names the engine made in it ("ozm-buckets"; names joined by '/';
// empty when the folder is base itself).
// Decisions 130 and 141.
struct FolderPath {
  FolderPath() = default;
  // A folder a user named, as a whole (by its text: opened as named at
  // each use).
  FolderPath(const std::string& named) : FolderPath(named, std::string()) {}  // NOLINT: a path is a folder's text
  FolderPath(const std::string& base, const std::string& own);
  // The whole path, as messages name the folder.
  std::string path() const;
  bool empty() const { return base.empty(); }

  std::string base;
  std::string own;
  // base opened once, as named, and held (EngineFolders): the folder is
  // reached from it, never by base's text again. Null: base is opened by its
  // text at each use.
  std::shared_ptr<const ::base::HeldFolder> held;
};
// Opens folder: its base held, or as named (made with every missing folder
// of its path when make; "\"<base>\": <text>" when it cannot be opened),
// then its own names as base::openFolderAt does.
int openFolder(const FolderPath& folder, bool make, mode_t mode, std::string& failure);
// Removes folder with everything in it, its base opened as openFolder
// opens it, then as base::removeFolderAt removes it.
bool removeFolder(const FolderPath& folder, std::string& failure);

}  // namespace core::common

#include "engine/core/common/engine_folders.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "base/own_file.h"
#include "base/whole_file.h"
#include "engine/core/common/log.h"
#include "engine/core/common/process.h"
#include "engine/core/common/text.h"

namespace core::common {

namespace {

constexpr int kHeldFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// A folder's path as named() compares it.
std::string folderKey(const std::string& path) {
  std::string key = normalizePath(path);
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

// How deep below the data directory the start looks for copies a kill
// left: its own folders ("ozm-buckets", "downloads") and theirs.
constexpr int kLeftoverDepth = 3;

// Whether the folder open as folder is top or lies below it: its parents are
// walked up through ".." to the root (4,096 steps at most).
bool folderWithin(int folder, int top) {
  struct stat topStatus {};
  struct stat at {};
  if (::fstat(top, &topStatus) != 0 || ::fstat(folder, &at) != 0) return false;
  constexpr int kMostSteps = 4096;
  ::base::Descriptor current;
  for (int step = 0; step < kMostSteps; ++step) {
    if (at.st_dev == topStatus.st_dev && at.st_ino == topStatus.st_ino) return true;
    ::base::Descriptor up(::openat(current.get() >= 0 ? current.get() : folder, "..", kHeldFolderFlags));
    if (up.get() < 0) return false;
    struct stat above {};
    const bool read = ::fstat(up.get(), &above) == 0;
    current = std::move(up);
    // The root is its own parent.
    if (!read || (above.st_dev == at.st_dev && above.st_ino == at.st_ino)) return false;
    at = above;
  }
  return false;
}

}  // namespace

std::shared_ptr<EngineFolders> EngineFolders::open(const std::string& dataDirectory, std::string& failure,
                                                   bool make) {
  if (dataDirectory.empty()) return std::shared_ptr<EngineFolders>(new EngineFolders());
  std::string unused;
  auto folder =
      std::make_shared<const ::base::HeldFolder>(::base::HeldFolder::open(dataDirectory, make, 0700, unused));
  if (!folder->held()) {
    const OsError error;
    FileInfo info;
    const char* cause = "it does not exist and cannot be made";
    if (getFileInfo(dataDirectory, info))
      cause = info.isDirectory ? "it cannot be opened" : "it exists and is not a directory";
    failure = format("data directory %s cannot be used: %s (%u:%s)", dataDirectory.c_str(), cause, error.code(),
                     error.text.c_str());
    return nullptr;
  }
  std::shared_ptr<EngineFolders> folders(new EngineFolders());
  folders->dataPath_ = dataDirectory;
  folders->data_ = std::move(folder);
  return folders;
}

bool EngineFolders::lock(std::string& failure) {
  if (!data_) return true;
  lock_ = ::base::Descriptor(::base::lockFolder(data()));
  if (lock_.get() < 0) {
    const OsError error;
    failure = format(error.number == EWOULDBLOCK ? "data directory %s is in use by another engine (%u:%s)"
                                                 : "data directory %s cannot be locked (%u:%s)",
                     dataPath_.c_str(), error.code(), error.text.c_str());
    return false;
  }
  // No other engine runs here: a copy of a file of its own found now was
  // cut short by a kill.
  ::base::removeLeftovers(data(), kLeftoverDepth);
  // A file of its own: a link or a FIFO left at its name is not written, nor
  // waited for; one of several links gets a file of its own first.
  std::string cause;
  std::string notice;
  lockFile_ = ::base::Descriptor(
      ::base::openOwnFileAt(data(), kLockFileName, O_WRONLY | O_CREAT, cause, 0644, nullptr, &notice));
  if (!notice.empty() && ::base::firstTime("owner of " + dataPath_ + "/" + kLockFileName))
    ENGINE_LOG(warning, "core::common::EngineFolders(%d)::Lock file(%s/%s): %s", __LINE__, dataPath_.c_str(),
               kLockFileName, notice.c_str());
  if (lockFile_.get() < 0) {
    const OsError error;
    lock_ = ::base::Descriptor();
    failure = format("data directory %s cannot be used: its lock file cannot be written (%u:%s)", dataPath_.c_str(),
                     error.code(), cause.c_str());
    return false;
  }
  return true;
}

void EngineFolders::unlock() {
  lockFile_ = ::base::Descriptor();
  lock_ = ::base::Descriptor();
}

namespace {

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

std::vector<std::string> EngineFolders::changes() const {
  std::vector<std::string> lines;
  struct stat held {};
  if (!data_ || ::fstat(data(), &held) != 0) return lines;
  struct stat named {};
  if (::stat(dataPath_.c_str(), &named) != 0 || !sameFile(named, held))
    lines.push_back(format("Data directory(%s) no longer names the directory taken at the start, which the engine "
                           "used to the end",
                           dataPath_.c_str()));
  struct stat lockFile {};
  struct stat atName {};
  if (lockFile_.get() >= 0 && ::fstat(lockFile_.get(), &lockFile) == 0 &&
      (::fstatat(data(), kLockFileName, &atName, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(atName, lockFile)))
    lines.push_back(format("Lock file(%s/%s) was removed or replaced meanwhile, the lock on the directory itself held",
                           dataPath_.c_str(), kLockFileName));
  return lines;
}

bool EngineFolders::holdNamed(const std::string& path, bool make, std::string& failure) {
  const std::string key = folderKey(path);
  if (key.empty()) return false;
  auto folder = std::make_shared<const ::base::HeldFolder>(::base::HeldFolder::open(key, make, 0700, failure));
  if (!folder->held()) return false;
  // Copies a kill left in it, once this engine holds its data directory.
  if (lock_.get() >= 0) ::base::removeLeftovers(folder->fd(), kLeftoverDepth);
  named_[key] = std::move(folder);
  return true;
}

FolderPath EngineFolders::own(const std::string& names) const {
  FolderPath folder(dataPath_, names);
  folder.held = data_;
  return folder;
}

FolderPath EngineFolders::named(const std::string& path) const {
  const std::string key = folderKey(path);
  FolderPath folder(key);
  const auto held = named_.find(key);
  if (held != named_.end()) folder.held = held->second;
  return folder;
}

void EngineFolders::placeLog(const std::string& file) {
  // Whether the log lies in the data directory is what its folder is: the
  // data directory, or a folder below it, however either path is spelled
  // (through a linked folder name, for one). A log path named below the
  // data directory's path stays one of its files too.
  std::string folderPath = parentDirectory(file);
  if (folderPath.empty()) folderPath = ".";
  const int folder = ::open(folderPath.c_str(), kHeldFolderFlags);
  std::string dataPath = dataPath_;
  while (dataPath.size() > 1 && dataPath.back() == '/') dataPath.pop_back();
  const bool namedBelow = !dataPath.empty() && file.size() > dataPath.size() + 1 &&
                          file.compare(0, dataPath.size(), dataPath) == 0 && file[dataPath.size()] == '/';
  logOwn_ = namedBelow || (folder >= 0 && data_ && folderWithin(folder, data()));
  if (logOwn_ && folder >= 0 && lock_.get() >= 0) ::base::removeLeftovers(folder, 0);
  logFolder_ =
      folder >= 0 ? std::make_shared<const ::base::HeldFolder>(::base::Descriptor(folder), folderPath) : nullptr;
}

}  // namespace core::common

#include "base/own_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/folder.h"

namespace base {

namespace {

constexpr int kOwnFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr size_t kChunk = 1 << 20;
// Tries at a copy whose name changes under it.
constexpr int kCopyTries = 3;
// The part of a file's name its copy's name keeps (a name is 255 bytes at
// most).
constexpr size_t kNameKept = 200;

std::mutex faultMutex;
std::function<int(Step, const std::string&)>& faultRef() {
  static auto* fault = new std::function<int(Step, const std::string&)>();
  return *fault;
}

// The test fault of a step: 0, or the error the step fails with.
int fault(Step step, const std::string& name) {
  std::function<int(Step, const std::string&)> installed;
  {
    std::lock_guard<std::mutex> lock(faultMutex);
    installed = faultRef();
  }
  return installed ? installed(step, name) : 0;
}

// Sets errno to error and failure to cause: -1.
int failWith(int error, const std::string& cause, std::string& failure) {
  failure = cause;
  errno = error;
  return -1;
}

// The cause of an own file's open that failed, from errno: -1.
int openFailed(std::string& failure) {
  const int error = errno;
  if (error == ELOOP) return failWith(error, "a link", failure);
  if (error == EISDIR) return failWith(error, "a directory", failure);
  // A FIFO without a reader opened for writing, a socket, a device of no
  // device: none is a regular file.
  if (error == ENXIO) return failWith(EINVAL, "not a regular file", failure);
  return failWith(error, std::strerror(error), failure);
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string copyName(const std::string& name) {
  static thread_local std::mt19937 random{std::random_device{}()};
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string copy = kCopyPrefix + name.substr(0, kNameKept) + ".";
  for (int i = 0; i < 6; ++i) copy += kLetters[random() % (sizeof kLetters - 1)];
  return copy;
}

// Writes all of data to fd: 0 or the error number.
int writeAll(int fd, const char* data, size_t size) {
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Gives the file at name in folder, found as was (a regular file of several
// names), a copy of its own that takes its name; see the header. 0, EAGAIN
// when the name no longer holds that file (tried again), ECANCELED on a
// stop, or the error that kept the copy from being made.
int giveOwnCopy(int folder, const std::string& name, int flags, const struct stat& was,
                const std::function<bool()>& stopped) {
  // Its bytes are read through a descriptor of this copy's own: the caller's
  // may be write-only.
  const Descriptor in(::openat(folder, name.c_str(), O_RDONLY | kOwnFlags));
  struct stat st {};
  if (in.get() < 0 || ::fstat(in.get(), &st) != 0 || !sameFile(st, was)) return EAGAIN;
  if (const int error = fault(Step::kMakeCopy, name)) return error;
  std::string copy;
  Descriptor out;
  for (int tries = 0; out.get() < 0 && tries < 100; ++tries) {
    copy = copyName(name);
    out = Descriptor(::openat(folder, copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0 && errno != EEXIST) return errno;
  }
  if (out.get() < 0) return EEXIST;
  const auto dropCopy = [&](int error) {
    ::unlinkat(folder, copy.c_str(), 0);
    return error;
  };
  // The owner where this process may give it, then the mode, as the file
  // has them (not through the umask).
  if (::fchown(out.get(), was.st_uid, was.st_gid) != 0 && errno != EPERM) return dropCopy(errno);
  if (::fchmod(out.get(), was.st_mode & 07777) != 0) return dropCopy(errno);
  if ((flags & O_TRUNC) == 0) {
    std::vector<char> buffer(kChunk);
    for (off_t offset = 0;;) {
      if (stopped && stopped()) return dropCopy(ECANCELED);
      const ssize_t got = ::pread(in.get(), buffer.data(), buffer.size(), offset);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return dropCopy(errno);
      if (got == 0) break;
      if (const int error = fault(Step::kCopyChunk, name)) return dropCopy(error);
      if (const int error = writeAll(out.get(), buffer.data(), static_cast<size_t>(got))) return dropCopy(error);
      offset += got;
    }
  }
  if (stopped && stopped()) return dropCopy(ECANCELED);
  if (const int error = fault(Step::kSyncCopy, name)) return dropCopy(error);
  if (::fsync(out.get()) != 0) return dropCopy(errno);
  ::fsync(folder);
  if (const int error = fault(Step::kRenameCopy, name)) return dropCopy(error);
  // Only while the name still holds the file copied: a file another program
  // put there meanwhile (a sync client's) is not written over.
  struct stat now {};
  if (::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(now, was)) return dropCopy(EAGAIN);
  if (::renameat(folder, copy.c_str(), folder, name.c_str()) != 0) return dropCopy(errno);
  ::fsync(folder);
  return 0;
}

std::string links(const struct stat& st) { return "a file of " + std::to_string(st.st_nlink) + " links"; }

}  // namespace

int openOwnFileAt(int folder, const std::string& name, int flags, std::string& failure, mode_t mode,
                  const std::function<bool()>& stopped) {
  // A name with folders on its way: the file's own folder is where its copy
  // is made, looked at and renamed.
  if (const size_t slash = name.rfind('/'); slash != std::string::npos && slash + 1 < name.size()) {
    const std::string above = slash == 0 ? std::string("/") : name.substr(0, slash);
    const Descriptor at(::openat(folder, above.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (at.get() < 0) return failWith(errno, std::strerror(errno), failure);
    return openOwnFileAt(at.get(), name.substr(slash + 1), flags, failure, mode, stopped);
  }
  // O_TRUNC waits for the checks: a file refused or shared is left as it was.
  const int openFlags = (flags & ~O_TRUNC) | kOwnFlags;
  const bool writes = (flags & O_ACCMODE) != O_RDONLY;
  for (int tries = 0;; ++tries) {
    Descriptor fd(::openat(folder, name.c_str(), openFlags, mode));
    if (fd.get() < 0) return openFailed(failure);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failWith(errno, std::strerror(errno), failure);
    if (S_ISDIR(st.st_mode)) return failWith(EISDIR, "a directory", failure);
    if (!S_ISREG(st.st_mode)) return failWith(EINVAL, "not a regular file", failure);
    if (writes && st.st_nlink > 1) {
      if (tries == kCopyTries) {
        return failWith(EMLINK, links(st) + ": its own copy cannot be made: its name keeps changing", failure);
      }
      fd = Descriptor();
      const int error = giveOwnCopy(folder, name, flags, st, stopped);
      if (error == ECANCELED) return failWith(error, links(st) + ": its own copy was stopped", failure);
      if (error != 0 && error != EAGAIN) {
        return failWith(error, links(st) + ": its own copy cannot be made: " + std::strerror(error), failure);
      }
      continue;  // the name is opened again: the copy, or what took it
    }
    if ((flags & O_TRUNC) != 0 && writes && ::ftruncate(fd.get(), 0) != 0)
      return failWith(errno, std::strerror(errno), failure);
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0)
      return failWith(errno, std::strerror(errno), failure);
    return fd.release();
  }
}

bool copyFailed(const std::string& failure) { return failure.rfind("a file of ", 0) == 0; }

int makeOwnFileAt(int folder, const std::string& name, int flags, std::string& failure, mode_t mode) {
  if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
    const int error = errno;
    return failWith(error, error == EISDIR ? "a directory" : std::strerror(error), failure);
  }
  return openOwnFileAt(folder, name, flags | O_CREAT | O_EXCL, failure, mode);
}

bool copyOwnFileAt(int fromFolder, const std::string& from, int toFolder, const std::string& to, bool overwrite,
                   std::string& failure) {
  const Descriptor in(openOwnFileAt(fromFolder, from, O_RDONLY, failure));
  if (in.get() < 0) return false;
  const Descriptor out(overwrite ? makeOwnFileAt(toFolder, to, O_WRONLY, failure)
                                 : openOwnFileAt(toFolder, to, O_WRONLY | O_CREAT | O_EXCL, failure));
  if (out.get() < 0) return false;
  std::vector<char> buffer(kChunk);
  int error = 0;
  for (off_t offset = 0; error == 0;) {
    const ssize_t got = ::pread(in.get(), buffer.data(), buffer.size(), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      error = got < 0 ? errno : 0;
      break;
    }
    error = writeAll(out.get(), buffer.data(), static_cast<size_t>(got));
    offset += got;
  }
  if (error == 0) return true;
  ::unlinkat(toFolder, to.c_str(), 0);
  failWith(error, std::strerror(error), failure);
  return false;
}

int removeLeftovers(int folder, int depth) {
  const int own = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return 0;
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    ::close(own);
    return 0;
  }
  const std::string prefix = kCopyPrefix;
  std::vector<std::string> copies;
  std::vector<std::string> folders;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(own, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && name.compare(0, prefix.size(), prefix) == 0) copies.push_back(name);
    if (S_ISDIR(st.st_mode) && depth > 0) folders.push_back(name);
  }
  int removed = 0;
  for (const std::string& name : copies) removed += ::unlinkat(own, name.c_str(), 0) == 0 ? 1 : 0;
  if (removed > 0) ::fsync(own);
  for (const std::string& name : folders) {
    const Descriptor below(::openat(own, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (below.get() >= 0) removed += removeLeftovers(below.get(), depth - 1);
  }
  ::closedir(dir);
  return removed;
}

int renameWithoutReplacing(int folder, const std::string& from, const std::string& to) {
  if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the no-replace rename.
  struct stat taken {};
  if (::fstatat(folder, to.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return ::renameat(folder, from.c_str(), folder, to.c_str()) == 0 ? 0 : errno;
}

int moveTogether(int folder, const std::vector<std::pair<std::string, std::string>>& moves, size_t* which) {
  std::vector<size_t> linked;
  std::vector<size_t> renamed;
  int error = 0;
  size_t at = 0;
  for (; at < moves.size(); ++at) {
    const auto& [from, to] = moves[at];
    if ((error = fault(Step::kLink, from)) != 0) break;
    if (::linkat(folder, from.c_str(), folder, to.c_str(), 0) == 0) {
      linked.push_back(at);
      continue;
    }
    error = errno;
    if (error != EPERM && error != EOPNOTSUPP && error != EMLINK) break;
    if ((error = renameWithoutReplacing(folder, from, to)) != 0) break;
    renamed.push_back(at);
  }
  if (error != 0) {
    // Together or not at all: what was done is undone.
    for (const size_t done : linked) ::unlinkat(folder, moves[done].second.c_str(), 0);
    for (auto it = renamed.rbegin(); it != renamed.rend(); ++it)
      renameWithoutReplacing(folder, moves[*it].second, moves[*it].first);
    if (which != nullptr) *which = at;
    return error;
  }
  ::fsync(folder);
  // The old names of the linked ones, the last given first.
  for (auto it = linked.rbegin(); it != linked.rend(); ++it) {
    fault(Step::kRemoveName, moves[*it].first);
    ::unlinkat(folder, moves[*it].first.c_str(), 0);
  }
  ::fsync(folder);
  return 0;
}

void setFaultForTesting(std::function<int(Step step, const std::string& name)> installed) {
  std::lock_guard<std::mutex> lock(faultMutex);
  faultRef() = std::move(installed);
}

}  // namespace base

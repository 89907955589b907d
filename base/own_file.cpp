#include "base/own_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/folder.h"

namespace base {

namespace {

constexpr int kOwnFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
// Tries at a copy whose name changes under it.
constexpr int kCopyTries = 3;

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

// Gives the file at name in folder, found as was (a regular file of several
// names), a copy of its own that takes its name; see the header. 0, EAGAIN
// when the name no longer holds that file (tried again), ECANCELED on a
// stop, or the error that kept the copy from being made (never one that
// tells what is at a name).
int giveOwnCopy(int folder, const std::string& name, int flags, const struct stat& was,
                const std::function<bool()>& stopped, std::string* notice) {
  // Its bytes are read through a descriptor of this copy's own: the caller's
  // may be write-only.
  const Descriptor in(::openat(folder, name.c_str(), O_RDONLY | kOwnFlags));
  struct stat st {};
  if (in.get() < 0 || ::fstat(in.get(), &st) != 0 || !sameFile(st, was)) return EAGAIN;
  WholeFile copy(folder, name, 0600);
  if ((flags & O_TRUNC) == 0) copy.copyFrom(in.get(), stopped);
  if (copy.error() == 0 && stopped && stopped()) return ECANCELED;
  const int error = copy.error() != 0 ? copy.error() : copy.commitInPlaceOf(was);
  // Said over the tries: what one kept beside the name stays said.
  if (notice != nullptr && !copy.notice().empty() && notice->find(copy.notice()) == std::string::npos)
    *notice += (notice->empty() ? "" : "; ") + copy.notice();
  switch (error) {
    case ENOENT:  // the folder removed meanwhile
    case ELOOP:
    case EISDIR:
    case ENOTDIR:
    case EINVAL:
    case ENXIO: return EIO;
    default: return error;
  }
}

std::string links(const struct stat& st) { return "a file of " + std::to_string(st.st_nlink) + " links"; }

// Opens name in folder with flags. Where this process may give files away,
// O_CREAT without O_EXCL is tried as O_EXCL first, then without O_CREAT, so
// a file made here is known and given the folder's owner (giveFolderOwner).
int openTelling(int folder, const std::string& name, int flags, mode_t mode) {
  if ((flags & O_CREAT) == 0 || !mayGiveAway()) return ::openat(folder, name.c_str(), flags, mode);
  for (int tries = 0; tries < 8; ++tries) {
    int fd = ::openat(folder, name.c_str(), flags | O_EXCL, mode);
    if (fd >= 0) {
      giveFolderOwner(fd, folder);
      return fd;
    }
    if (errno != EEXIST || (flags & O_EXCL) != 0) return -1;
    fd = ::openat(folder, name.c_str(), flags & ~O_CREAT, mode);
    if (fd >= 0 || errno != ENOENT) return fd;
  }
  return ::openat(folder, name.c_str(), flags, mode);
}

}  // namespace

int openOwnFileAt(int folder, const std::string& name, int flags, std::string& failure, mode_t mode,
                  const std::function<bool()>& stopped, std::string* notice) {
  if (notice != nullptr) notice->clear();
  // A name with folders on its way: the file's own folder is where its copy
  // is made, looked at and renamed.
  if (const size_t slash = name.rfind('/'); slash != std::string::npos && slash + 1 < name.size()) {
    const std::string above = slash == 0 ? std::string("/") : name.substr(0, slash);
    const Descriptor at(::openat(folder, above.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (at.get() < 0) return failWith(errno, std::strerror(errno), failure);
    return openOwnFileAt(at.get(), name.substr(slash + 1), flags, failure, mode, stopped, notice);
  }
  // O_TRUNC waits for the checks: a file refused or shared is left as it was.
  const int openFlags = (flags & ~O_TRUNC) | kOwnFlags;
  const bool writes = (flags & O_ACCMODE) != O_RDONLY;
  for (int tries = 0;; ++tries) {
    Descriptor fd(openTelling(folder, name, openFlags, mode));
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
      const int error = giveOwnCopy(folder, name, flags, st, stopped, notice);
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
  WholeFile out(toFolder, to, 0644);
  if (out.copyFrom(in.get()) == 0) out.commit(overwrite ? WholeFile::Replace::kAny : WholeFile::Replace::kNothing);
  if (out.error() == 0) return true;
  failWith(out.error(), out.error() == EISDIR ? "a directory" : out.failure(), failure);
  return false;
}

int moveTogether(int folder, const std::vector<std::pair<std::string, std::string>>& moves, size_t* which) {
  std::vector<size_t> linked;
  std::vector<size_t> renamed;
  int error = 0;
  size_t at = 0;
  for (; at < moves.size(); ++at) {
    const auto& [from, to] = moves[at];
    if ((error = stepFault(Step::kLink, from)) != 0) break;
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
    stepFault(Step::kRemoveName, moves[*it].first);
    ::unlinkat(folder, moves[*it].first.c_str(), 0);
  }
  ::fsync(folder);
  return 0;
}

}  // namespace base

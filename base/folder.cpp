#include "base/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/whole_file.h"

namespace base {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Sets failure to "<what>: <the error's text>": -1, errno kept.
int folderFailed(std::string& failure, const std::string& what) {
  const int error = errno;
  failure = what + ": " + std::strerror(error);
  errno = error;
  return -1;
}

// Opens path as named, making what is missing on its way (mode) one name at
// a time from the folder above it, held: the names before the first missing
// one are opened as named (a link there is the path's own), and each from
// there on is made in the folder held above it and given that folder's
// owner (makeFolderAt), or found made meanwhile, and opened without
// following a link. No name is looked up by the path's text again after a
// folder is made, so nothing put on the way meanwhile is given an owner.
// The descriptor, or -1 with errno set.
int makeFolders(const std::string& path, mode_t mode) {
  Descriptor folder(::open(path.front() == '/' ? "/" : ".", kFolderFlags));
  if (folder.get() < 0) return -1;
  bool made = false;
  for (size_t at = 0; at <= path.size();) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(at, end - at);
    at = end + 1;
    if (name.empty() || name == ".") continue;
    Descriptor next(::openat(folder.get(), name.c_str(), kFolderFlags | (made ? O_NOFOLLOW : 0)));
    if (next.get() < 0 && errno == ENOENT) {
      if (const int error = makeFolderAt(folder.get(), name, mode); error != 0 && error != EEXIST) {
        errno = error;
        return -1;
      }
      made = true;
      next = Descriptor(::openat(folder.get(), name.c_str(), kFolderFlags | O_NOFOLLOW));
    }
    if (next.get() < 0) return -1;
    folder = std::move(next);
  }
  return folder.release();
}

std::string joined(const std::string& shown, const std::string& name) {
  return shown + (shown.empty() || shown.back() == '/' ? "" : "/") + name;
}

}  // namespace

Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

HeldFolder HeldFolder::open(const std::string& path, bool make, mode_t mode, std::string& failure) {
  const std::string named = path.empty() ? std::string(".") : path;
  Descriptor fd(::open(named.c_str(), kFolderFlags));
  if (fd.get() < 0 && errno == ENOENT && make) fd = Descriptor(makeFolders(named, mode));
  if (fd.get() < 0) {
    folderFailed(failure, "\"" + named + "\"");
    return HeldFolder();
  }
  return HeldFolder(std::move(fd), path);
}

bool notOwnFolder(int error) { return error == ELOOP || error == ENOTDIR; }

int openFolderAt(int parent, const std::string& shown, const std::string& below, bool make, mode_t mode,
                 std::string& failure) {
  Descriptor folder(::openat(parent, ".", kFolderFlags));
  if (folder.get() < 0) return folderFailed(failure, "\"" + shown + "\"");
  std::string reached = shown;
  size_t at = 0;
  while (at <= below.size()) {
    size_t end = below.find_first_of("/\\", at);
    if (end == std::string::npos) end = below.size();
    const std::string name = below.substr(at, end - at);
    at = end + 1;
    if (name.empty() || name == ".") continue;
    reached = joined(reached, name);
    if (name == "..") {
      errno = EPERM;
      failure = "\"..\" in \"" + reached + "\"";
      return -1;
    }
    Descriptor next(::openat(folder.get(), name.c_str(), kFolderFlags | O_NOFOLLOW));
    if (next.get() < 0 && errno == ENOENT && make) {
      if (const int made = makeFolderAt(folder.get(), name, mode); made != 0 && made != EEXIST) {
        errno = made;
        return folderFailed(failure, "\"" + reached + "\" cannot be made");
      }
      next = Descriptor(::openat(folder.get(), name.c_str(), kFolderFlags | O_NOFOLLOW));
    }
    if (next.get() < 0) {
      const int error = errno;
      if (!notOwnFolder(error)) return folderFailed(failure, "\"" + reached + "\"");
      failure = "\"" + reached + "\" is not a directory of its own";
      errno = error;
      return -1;
    }
    folder = std::move(next);
  }
  return folder.release();
}

bool removeContents(int folder) {
  DIR* dir = ::fdopendir(folder);
  if (dir == nullptr) {
    ErrorKept keep;
    ::close(folder);
    return false;
  }
  struct Entry {
    std::string name;
    bool isDirectory;
  };
  std::vector<Entry> entries;
  bool ok = true;
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    struct stat st {};
    if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // went away meanwhile
      ok = false;
      break;
    }
    entries.push_back({name, S_ISDIR(st.st_mode)});
  }
  if (ok && errno != 0) ok = false;
  for (size_t i = 0; ok && i < entries.size(); ++i) {
    const char* name = entries[i].name.c_str();
    if (entries[i].isDirectory) {
      const int child = ::openat(folder, name, kFolderFlags | O_NOFOLLOW);
      ok = child >= 0 && removeContents(child) && ::unlinkat(folder, name, AT_REMOVEDIR) == 0;
    } else {
      ok = ::unlinkat(folder, name, 0) == 0;
    }
  }
  ErrorKept keep;
  ::closedir(dir);
  return ok;
}

bool removeFolderAt(int parent, const std::string& shown, const std::string& below, std::string& failure) {
  // The folder above is held, and the folder is opened, emptied and removed
  // by its name in it: nothing on the way is looked up again between them,
  // and what was put at the name meanwhile, when not a directory, stays.
  std::string names = below;
  while (!names.empty() && (names.back() == '/' || names.back() == '\\')) names.pop_back();
  const size_t slash = names.find_last_of("/\\");
  const std::string aboveNames = slash == std::string::npos ? std::string() : names.substr(0, slash);
  const std::string name = slash == std::string::npos ? names : names.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    errno = EPERM;
    failure = "\"" + joined(shown, below) + "\" names no folder to remove";
    return false;
  }
  const Descriptor above(openFolderAt(parent, shown, aboveNames, false, 0, failure));
  if (above.get() < 0) return errno == ENOENT;
  const std::string path = joined(shown, below);
  const int fd = ::openat(above.get(), name.c_str(), kFolderFlags | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    const int error = errno;
    if (notOwnFolder(error)) {
      failure = "\"" + path + "\" is not a directory of its own";
    } else {
      folderFailed(failure, "\"" + path + "\"");
    }
    errno = error;
    return false;
  }
  if (!removeContents(fd)) {
    folderFailed(failure, "\"" + path + "\" cannot be emptied");
    return false;
  }
  if (::unlinkat(above.get(), name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
  folderFailed(failure, "\"" + path + "\" cannot be removed");
  return false;
}

int lockFolder(int folder) {
  Descriptor own(::openat(folder, ".", kFolderFlags));
  if (own.get() < 0) return -1;
  while (::flock(own.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    ErrorKept keep;
    own = Descriptor();
    return -1;
  }
  return own.release();
}

}  // namespace base

#include "platform/foundation/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/foundation/environment.h"
#include "platform/foundation/log.h"

namespace platform {
namespace {

std::mutex homeMutex;
std::string& homeOverride() {
  static auto* path = new std::string();
  return *path;
}

bool safeFolderName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::mutex faultMutex;
std::function<int(const std::string&, FileOperation)>& faultRef() {
  static auto* fault = new std::function<int(const std::string&, FileOperation)>();
  return *fault;
}

int faultFor(const std::string& path, FileOperation operation) {
  std::lock_guard<std::mutex> lock(faultMutex);
  return faultRef() ? faultRef()(path, operation) : 0;
}

std::string causeOf(int error) { return std::strerror(error); }

std::string folder(const std::string& relative) {
  std::string path = homeDirectory() + "/" + relative;
  createDirectories(path);
  return path;
}

}  // namespace

std::string homeDirectory() {
  {
    std::lock_guard<std::mutex> lock(homeMutex);
    if (!homeOverride().empty()) return homeOverride();
  }
  if (const char* env = std::getenv("PLATFORM_HOME"); env && *env) return env;
  std::string name = Bundle::mainBundle().bundleIdentifier();
  if (!safeFolderName(name)) name = "application";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.local/share/" + name;
}

void setHomeDirectory(const std::string& path) {
  std::lock_guard<std::mutex> lock(homeMutex);
  homeOverride() = path;
}

std::string documentsDirectory() { return folder("Documents"); }
std::string cachesDirectory() { return folder("Library/Caches"); }
std::string preferencesDirectory() { return folder("Library/Preferences"); }

std::optional<std::string> containerDirectoryForApplicationGroup(const std::string& identifier) {
  if (!safeFolderName(identifier)) return std::nullopt;
  const std::string groups = homeDirectory() + "/AppGroups";
  const std::string path = groups + "/" + identifier;
  if (!createDirectories(path)) return std::nullopt;
  // Other users of the machine see neither the groups nor their files.
  if (::chmod(groups.c_str(), 0700) != 0 || ::chmod(path.c_str(), 0700) != 0) return std::nullopt;
  return path;
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool createDirectories(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  return std::filesystem::is_directory(path, ec);
}

namespace {

// Flushes a folder's entries (a file made, renamed or linked in it) to the
// disk. Best effort: what was done is done either way.
void syncFolder(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::string folderOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

// A new file beside path ("." + its name + ".tmp-XXXXXX", mode 0600) holding
// data, written and flushed to the disk: its name, or nothing with the error
// number in *error (nothing is left behind then).
std::optional<std::string> writeNewFileBeside(const std::string& path, std::string_view data, int* error) {
  const int fault = faultFor(path, FileOperation::kWrite);
  const std::string name = std::filesystem::path(path).filename().string();
  std::string pattern = folderOf(path) + "/." + name + ".tmp-XXXXXX";
  std::vector<char> temp(pattern.begin(), pattern.end());
  temp.push_back('\0');
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    *error = errno;
    return std::nullopt;
  }
  *error = fault;
  size_t written = 0;
  while (*error == 0 && written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) *error = n < 0 ? errno : EIO;
    else written += static_cast<size_t>(n);
  }
  if (*error == 0 && ::fsync(fd) != 0) *error = errno;
  if (::close(fd) != 0 && *error == 0) *error = errno;
  if (*error == 0) return std::string(temp.data());
  ::unlink(temp.data());
  return std::nullopt;
}

}  // namespace

bool writeFileAtomically(const std::string& path, std::string_view data, std::string* failure) {
  const auto fail = [failure](const std::string& cause) {
    if (failure) *failure = cause;
    return false;
  };
  if (std::filesystem::path(path).filename().empty()) return fail("no file name in " + path);
  int error = 0;
  const auto temp = writeNewFileBeside(path, data, &error);
  if (!temp) return fail(causeOf(error));
  if (::rename(temp->c_str(), path.c_str()) != 0) {
    error = errno;
    ::unlink(temp->c_str());
    return fail(causeOf(error));
  }
  syncFolder(folderOf(path));
  return true;
}

namespace {

FileRead failedRead(FileRead::Outcome outcome, std::string cause, int errorNumber) {
  FileRead result;
  result.outcome = outcome;
  result.failure = std::move(cause);
  result.errorNumber = errorNumber;
  return result;
}

// What an open that failed with error tells: nothing there, what is there
// (damage), or nothing about the file (a passing error).
FileRead failedOpen(int error, bool followsLinks) {
  switch (error) {
    case ENOENT: return FileRead();
    case ENXIO:  // a socket, or a device with nothing behind it
      return failedRead(FileRead::Outcome::kDamaged, "not a regular file", error);
    case ELOOP:
      return failedRead(FileRead::Outcome::kDamaged,
                        followsLinks ? causeOf(error) : "a link, which is not followed", error);
    case EACCES:
    case EPERM: return failedRead(FileRead::Outcome::kDamaged, causeOf(error), error);
    default: return failedRead(FileRead::Outcome::kPassingError, causeOf(error), error);
  }
}

// Opens a regular file for reading, looking at what is there as it is
// opened: the descriptor, or -1 with what was found in *found. With
// ownFile, a link at the path is not followed and the file must have one
// link.
int openRegularFile(const std::string& path, size_t maxBytes, bool ownFile, FileRead* found, struct stat* status) {
  // Without blocking: a FIFO planted at the path is refused below instead of
  // waiting for a writer that never comes.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (ownFile ? O_NOFOLLOW : 0);
  const int fault = faultFor(path, FileOperation::kRead);
  const int fd = fault != 0 ? (errno = fault, -1) : ::open(path.c_str(), flags);
  if (fd < 0) {
    *found = failedOpen(errno, !ownFile);
    return -1;
  }
  const auto refuse = [&](FileRead::Outcome outcome, std::string cause, int error) {
    ::close(fd);
    *found = failedRead(outcome, std::move(cause), error);
    return -1;
  };
  if (::fstat(fd, status) != 0) return refuse(FileRead::Outcome::kPassingError, causeOf(errno), errno);
  if (!S_ISREG(status->st_mode)) {
    return refuse(FileRead::Outcome::kDamaged,
                  S_ISDIR(status->st_mode) ? "a directory, not a file" : "not a regular file", 0);
  }
  if (ownFile && status->st_nlink != 1) {
    return refuse(FileRead::Outcome::kDamaged, "a file of " + std::to_string(status->st_nlink) + " links", 0);
  }
  if (static_cast<uint64_t>(status->st_size) > maxBytes) {
    return refuse(FileRead::Outcome::kDamaged, "larger than " + std::to_string(maxBytes) + " bytes", 0);
  }
  return fd;
}

}  // namespace

FileRead readFileReporting(const std::string& path, size_t maxBytes) {
  FileRead result;
  struct stat status {};
  const int fd = openRegularFile(path, maxBytes, false, &result, &status);
  if (fd < 0) return result;
  std::string out;
  out.reserve(static_cast<size_t>(status.st_size));
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return failedRead(FileRead::Outcome::kPassingError, causeOf(error), error);
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > maxBytes) {
      ::close(fd);
      return failedRead(FileRead::Outcome::kDamaged, "larger than " + std::to_string(maxBytes) + " bytes", 0);
    }
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  result.outcome = FileRead::Outcome::kRead;
  result.data = std::move(out);
  return result;
}

FileRead inspectFile(const std::string& path) {
  FileRead result;
  struct stat status {};
  const int fd = openRegularFile(path, std::numeric_limits<size_t>::max(), true, &result, &status);
  if (fd < 0) return result;
  ::close(fd);
  result.outcome = FileRead::Outcome::kRead;
  return result;
}

std::optional<std::string> readFile(const std::string& path, size_t maxBytes) {
  FileRead found = readFileReporting(path, maxBytes);
  if (!found.read()) return std::nullopt;
  return std::move(found.data);
}

namespace {

// Renames from to to unless something is at to already: 0, or the error
// number (EEXIST when taken).
int renameWithoutReplacing(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the no-replace rename.
  struct stat taken {};
  if (::lstat(to.c_str(), &taken) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

bool somethingAt(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// The names a file at path is kept aside under, in the order they are
// tried: "<folder>/<stem>-damaged-<UTC stamp>[-<n>]<extension>".
class AsideNames {
 public:
  static constexpr int kTries = 100;

  static std::optional<AsideNames> of(const std::string& path, std::string* failure) {
    const std::filesystem::path whole(path);
    const std::string name = whole.filename().string();
    if (name.empty() || name == "." || name == "..") {
      *failure = "no file name in " + path;
      return std::nullopt;
    }
    const std::string dir = whole.parent_path().string();
    const size_t dot = name.rfind('.');
    const bool hasExtension = dot != std::string::npos && dot != 0;
    const std::string stem = hasExtension ? name.substr(0, dot) : name;
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
    AsideNames names;
    names.base_ = (dir.empty() ? std::string() : dir + "/") + stem + "-damaged-" + stamp;
    names.extension_ = hasExtension ? name.substr(dot) : std::string();
    return names;
  }

  // The name of the try'th place (1 first).
  std::string at(int number) const {
    return base_ + (number == 1 ? std::string() : "-" + std::to_string(number)) + extension_;
  }

 private:
  std::string base_;
  std::string extension_;
};

// The damaged file at path gives its place to whole: see
// settleFileNotReadWhole. Where the damaged file is now, or nothing with the
// cause in *failure (the damaged file is then at path as it was).
std::optional<std::string> replaceWithWholePart(const std::string& path, const std::string& whole,
                                                std::string* failure) {
  std::string cause;
  const auto names = AsideNames::of(path, &cause);
  if (!names) {
    *failure = cause;
    return std::nullopt;
  }
  int error = 0;
  const auto temp = writeNewFileBeside(path, whole, &error);
  if (!temp) {
    *failure = "what is whole of it cannot be written: " + causeOf(error);
    return std::nullopt;
  }
  const auto fail = [&](const std::string& why) -> std::optional<std::string> {
    ::unlink(temp->c_str());
    *failure = why;
    return std::nullopt;
  };
  // A second link of the damaged file at a free name aside (a link never
  // replaces what is there); the name keeps it until the rename below.
  if (const int fault = faultFor(path, FileOperation::kKeepAside); fault != 0) return fail(causeOf(fault));
  std::optional<std::string> aside;
  for (int number = 1; number <= AsideNames::kTries && !aside; ++number) {
    const std::string candidate = names->at(number);
    if (::linkat(AT_FDCWD, path.c_str(), AT_FDCWD, candidate.c_str(), 0) == 0) {
      aside = candidate;
    } else if (errno != EEXIST) {
      return fail(causeOf(errno));
    }
  }
  if (!aside) return fail("no free name beside it");
  if (::rename(temp->c_str(), path.c_str()) != 0) {
    error = errno;
    ::unlink(aside->c_str());
    return fail(causeOf(error));
  }
  syncFolder(folderOf(path));
  return aside;
}

}  // namespace

std::optional<std::string> keepFileAside(const std::string& path, std::string* failure,
                                         const std::vector<std::string>& companionSuffixes) {
  const auto fail = [failure](const std::string& cause) -> std::optional<std::string> {
    if (failure) *failure = cause;
    return std::nullopt;
  };
  std::string cause;
  const auto names = AsideNames::of(path, &cause);
  if (!names) return fail(cause);
  if (const int fault = faultFor(path, FileOperation::kKeepAside); fault != 0) return fail(causeOf(fault));
  std::vector<std::string> companions;
  for (const std::string& suffix : companionSuffixes) {
    if (!suffix.empty() && somethingAt(path + suffix)) companions.push_back(suffix);
  }
  for (int number = 1; number <= AsideNames::kTries; ++number) {
    const std::string aside = names->at(number);
    // Never over something already there: an earlier file kept aside stays,
    // and so do its companions.
    bool taken = false;
    for (const std::string& suffix : companionSuffixes) taken = taken || somethingAt(aside + suffix);
    if (taken) continue;
    const int error = renameWithoutReplacing(path, aside);
    if (error == EEXIST) continue;
    if (error != 0) return fail(causeOf(error));
    for (size_t moved = 0; moved < companions.size(); ++moved) {
      const int companionError = renameWithoutReplacing(path + companions[moved], aside + companions[moved]);
      if (companionError == 0) continue;
      // Together or not at all: a companion left at the old name would be
      // taken for one of whatever is made there next.
      for (size_t back = moved; back-- > 0;) {
        renameWithoutReplacing(aside + companions[back], path + companions[back]);
      }
      renameWithoutReplacing(aside, path);
      return fail(path + companions[moved] + ": " + causeOf(companionError));
    }
    syncFolder(folderOf(path));
    return aside;
  }
  return fail("no free name beside it");
}

std::string settleFileNotReadWhole(const std::string& path, const FileRead& found, const std::string& head,
                                   const std::string& kept, const std::string& held, const std::string* whole) {
  if (found.passingError()) {
    logError(head + "left as it is, so nothing is written over it in this run");
    return "the file at its name could not be read (" + found.failure + ")";
  }
  std::string failure;
  const auto aside = whole ? replaceWithWholePart(path, *whole, &failure) : keepFileAside(path, &failure);
  if (!aside) {
    logError(head + "not kept aside (" + failure + "), so nothing is written over it; " + held);
    return "the damaged file at its name could not be kept aside";
  }
  logError(head + "kept as " + *aside + "; " + kept);
  return "";
}

HomeHold holdHomeDirectory() {
  // The homes this process holds: the process that took each lock (a child
  // made by fork does not inherit it) and the descriptor, open until the
  // process ends.
  static std::mutex heldMutex;
  static auto* held = new std::map<std::string, std::pair<pid_t, int>>();
  const std::string home = homeDirectory();
  std::lock_guard<std::mutex> lock(heldMutex);
  HomeHold result;
  if (auto it = held->find(home); it != held->end()) {
    if (it->second.first == ::getpid()) {
      result.outcome = HomeHold::Outcome::kHeld;
      return result;
    }
    held->erase(it);
  }
  const auto refuse = [&](const std::string& what, const std::string& cause) {
    result.outcome = HomeHold::Outcome::kFailed;
    result.failure = "home directory " + home + " cannot be used: " + what + " (" + cause + ")";
    return result;
  };
  const std::string lockFile = std::string("its lock file ") + kHomeLockFileName;
  createDirectories(home);
  // The file is looked at as it is opened: a link is not followed, a FIFO
  // does not block the open, and what was opened is checked below.
  const std::string path = home + "/" + kHomeLockFileName;
  const int fault = faultFor(path, FileOperation::kWrite);
  const int fd = fault != 0 ? (errno = fault, -1)
                            : ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    const std::string cause = causeOf(error);
    struct stat status {};
    if (::stat(home.c_str(), &status) != 0) return refuse("it does not exist and cannot be made", cause);
    if (!S_ISDIR(status.st_mode)) return refuse("it exists and is not a directory", cause);
    if (error == ELOOP) return refuse(lockFile + " is a symbolic link, which is not followed", cause);
    return refuse(lockFile + " cannot be opened for writing", cause);
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    const std::string cause = causeOf(errno);
    ::close(fd);
    return refuse(lockFile + " cannot be looked at", cause);
  }
  if (!S_ISREG(status.st_mode)) {
    ::close(fd);
    return refuse(lockFile + " is not a regular file", S_ISFIFO(status.st_mode) ? "a FIFO" : "a special file");
  }
  struct flock request {};
  request.l_type = F_WRLCK;
  request.l_whence = SEEK_SET;
  request.l_start = 0;
  request.l_len = 0;  // the whole file
  if (::fcntl(fd, F_SETLK, &request) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EACCES || error == EAGAIN) {
      result.outcome = HomeHold::Outcome::kHeldByAnother;
      result.failure = "home directory " + home + " is in use by another process of the application (" +
                       causeOf(error) + ")";
      return result;
    }
    return refuse(lockFile + " cannot be locked", causeOf(error));
  }
  held->emplace(home, std::make_pair(::getpid(), fd));
  result.outcome = HomeHold::Outcome::kHeld;
  return result;
}

void setFileFaultForTesting(std::function<int(const std::string& path, FileOperation operation)> fault) {
  std::lock_guard<std::mutex> lock(faultMutex);
  faultRef() = std::move(fault);
}

int fileFaultForTesting(const std::string& path, FileOperation operation) { return faultFor(path, operation); }

}  // namespace platform

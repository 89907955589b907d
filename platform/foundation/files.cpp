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

bool writeFileAtomically(const std::string& path, std::string_view data, std::string* failure) {
  const auto fail = [failure](const std::string& cause) {
    if (failure) *failure = cause;
    return false;
  };
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  std::string name = std::filesystem::path(path).filename().string();
  if (name.empty()) return fail("no file name in " + path);
  const int fault = faultFor(path, FileOperation::kWrite);
  std::string pattern = dir + "/." + name + ".tmp-XXXXXX";
  std::vector<char> temp(pattern.begin(), pattern.end());
  temp.push_back('\0');
  const int fd = ::mkstemp(temp.data());  // mode 0600
  if (fd < 0) return fail(causeOf(errno));
  int error = fault;
  size_t written = 0;
  while (error == 0 && written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) error = n < 0 ? errno : EIO;
    else written += static_cast<size_t>(n);
  }
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp.data(), path.c_str()) != 0) error = errno;
  if (error == 0) return true;
  ::unlink(temp.data());
  return fail(causeOf(error));
}

namespace {

FileRead failedRead(std::string cause, int errorNumber) {
  FileRead result;
  result.outcome = FileRead::Outcome::kFailed;
  result.failure = std::move(cause);
  result.errorNumber = errorNumber;
  return result;
}

// Opens a regular file for reading, looking at what is there as it is
// opened: the descriptor, or -1 with what was found in *found.
int openRegularFile(const std::string& path, size_t maxBytes, FileRead* found, struct stat* status) {
  // Without blocking: a FIFO planted at the path is refused below instead of
  // waiting for a writer that never comes.
  const int fault = faultFor(path, FileOperation::kRead);
  const int fd = fault != 0 ? (errno = fault, -1) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int error = errno;
    *found = error == ENOENT ? FileRead() : failedRead(causeOf(error), error);
    return -1;
  }
  if (::fstat(fd, status) != 0) {
    const int error = errno;
    ::close(fd);
    *found = failedRead(causeOf(error), error);
    return -1;
  }
  if (!S_ISREG(status->st_mode)) {
    ::close(fd);
    *found = failedRead(S_ISDIR(status->st_mode) ? "a directory, not a file" : "not a regular file", 0);
    return -1;
  }
  if (static_cast<uint64_t>(status->st_size) > maxBytes) {
    ::close(fd);
    *found = failedRead("larger than " + std::to_string(maxBytes) + " bytes", 0);
    return -1;
  }
  return fd;
}

}  // namespace

FileRead readFileReporting(const std::string& path, size_t maxBytes) {
  FileRead result;
  struct stat status {};
  const int fd = openRegularFile(path, maxBytes, &result, &status);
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
      return failedRead(causeOf(error), error);
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > maxBytes) {
      ::close(fd);
      return failedRead("larger than " + std::to_string(maxBytes) + " bytes", 0);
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
  const int fd = openRegularFile(path, std::numeric_limits<size_t>::max(), &result, &status);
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

}  // namespace

std::optional<std::string> keepFileAside(const std::string& path, std::string* failure,
                                         const std::vector<std::string>& companionSuffixes) {
  const auto fail = [failure](const std::string& cause) -> std::optional<std::string> {
    if (failure) *failure = cause;
    return std::nullopt;
  };
  const std::filesystem::path whole(path);
  const std::string name = whole.filename().string();
  if (name.empty() || name == "." || name == "..") return fail("no file name in " + path);
  const std::string dir = whole.parent_path().string();
  const size_t dot = name.rfind('.');
  const bool hasExtension = dot != std::string::npos && dot != 0;
  const std::string stem = hasExtension ? name.substr(0, dot) : name;
  const std::string extension = hasExtension ? name.substr(dot) : std::string();
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  if (const int fault = faultFor(path, FileOperation::kKeepAside); fault != 0) return fail(causeOf(fault));
  const std::string base = (dir.empty() ? std::string() : dir + "/") + stem + "-damaged-" + stamp;
  std::vector<std::string> companions;
  for (const std::string& suffix : companionSuffixes) {
    if (!suffix.empty() && somethingAt(path + suffix)) companions.push_back(suffix);
  }
  for (int number = 1; number <= 100; ++number) {
    const std::string aside = base + (number == 1 ? std::string() : "-" + std::to_string(number)) + extension;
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
    return aside;
  }
  return fail("no free name beside it");
}

std::optional<std::string> keepDamagedFileAside(const std::string& path, const std::string& head,
                                                const std::string& kept, const std::string& held) {
  std::string failure;
  auto aside = keepFileAside(path, &failure);
  if (aside) {
    logError(head + "kept as " + *aside + "; " + kept);
  } else {
    logError(head + "not kept aside (" + failure + "), so nothing is written over it; " + held);
  }
  return aside;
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

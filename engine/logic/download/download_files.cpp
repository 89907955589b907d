/*
 * Carries out the file operations of downloads relative to an opened folder descriptor, not by
 * whole path. An operation on a single path goes through openPlace, which checks the path's text,
 * walks its folders and hands back the last one with the bare file name; a system call or base::
 * helper then acts on that name in that folder. Failures come back as errno plus a text, and
 * callers branch on errno, so it has to survive the building of the text. Digests are taken from
 * open descriptors, and the validator file is written and parsed as lines of text. The only state
 * kept between calls is the tests' hook, under its mutex.
 */
#include "engine/logic/download/download_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/folder.h"
#include "base/own_file.h"
#include "base/whole_file.h"
#include "engine/core/common/file.h"
#include "engine/core/common/log.h"
#include "engine/core/common/text.h"
#include "engine/logic/download/item.h"
#include "engine/logic/download/transfer_rules.h"

namespace logic::download {

namespace {

// The folder that holds a file below root, opened, and the file's name in it.
struct Place {
  ::base::Descriptor folder;
  // One path component, never empty, "." or ".." once openPlace has succeeded, so a call on it
  // cannot leave the folder.
  std::string name;
};

// Sets failure to "<what>: <the error's text>" and keeps errno.
bool failWith(std::string& failure, const std::string& what) {
  // Taken before the string is built, as that work may change errno. The result is false so that a
  // caller can fail and report in one return statement.
  const int error = errno;
  failure = what + ": " + std::strerror(error);
  errno = error;
  return false;
}

// Opens the folder of path and names the file in it. The download directory
// is made when missing (with makeFolders); below it each folder is opened
// without following a link, and made when missing with makeFolders.
bool openPlace(const Root& rootIn, const std::string& path, bool makeFolders, Place& place, std::string& failure) {
  // Trailing slashes are dropped next, so that the separator after the root is looked for exactly
  // at root.size(). A lone "/" is kept.
  std::string root = rootIn.empty() ? core::common::parentDirectory(path) : rootIn.path();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::string below;
  if (root.empty()) {
    // A bare file name has no parent folder: it is taken below the current directory.
    below = path;
    root = ".";
  } else if (root == "/" && path.size() > 1 && path.front() == '/') {
    // "/" is its own separator, so the general test below would not match it: "/x/f.bin" leaves
    // "x/f.bin".
    below = path.substr(1);
  } else if (path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/') {
    // The separator is part of the test: with root "/data/dl", "/data/dl/a/f" leaves "a/f", while
    // "/data/dl2/f" shares the prefix and is refused.
    below = path.substr(root.size() + 1);
  } else {
    // No system call failed here, so errno is set by hand. It must not be ENOENT, which
    // removeBelowIf and foldersReachableBelow take for a file that is not there.
    errno = EPERM;
    failure = "\"" + path + "\" is outside the download directory";
    return false;
  }
  std::vector<std::string> parts;
  core::common::splitToVector(below, parts, '/');
  std::string folders;
  std::string name;
  for (std::string& part : parts) {
    // "a//./f" reads as "a/f", and a trailing slash is ignored: "a/" names "a".
    if (part.empty() || part == ".") continue;
    // Refused, not resolved: ".." is a real folder entry, which opening without following links
    // would not stop.
    if (part == "..") {
      errno = EPERM;
      failure = "\"..\" in \"" + path + "\"";
      return false;
    }
    // The name lags one part behind: each new part shows that the one before was a folder.
    // "a/b/f.bin" ends with folders "a/b" and name "f.bin".
    if (!name.empty()) folders += (folders.empty() ? "" : "/") + name;
    name = std::move(part);
  }
  if (name.empty()) {
    errno = EISDIR;
    failure = "\"" + path + "\" names no file";
    return false;
  }

  std::string cause;
  ::base::Descriptor folder(
      core::common::openFolder(rootIn.empty() ? Root(root) : rootIn, makeFolders, 0700, cause));
  if (folder.get() < 0) {
    failure = "download directory " + cause;
    return false;
  }
  // The call ends before its result replaces folder, so the root's descriptor is still open while
  // the folders below it are walked.
  folder = ::base::Descriptor(::base::openFolderAt(folder.get(), root, folders, makeFolders, 0700, failure));
  if (folder.get() < 0) return false;
  place.folder = std::move(folder);
  place.name = std::move(name);
  return true;
}

// The digest of the regular file name in folder, read only while it is the
// file status names (device and inode): a link, a FIFO or another file put
// at the name meanwhile is not read. Empty when it is not, or cannot be read.
std::string digestAt(int folder, const char* name, const struct stat& status) {
  // Judged from the caller's earlier look, so a device or FIFO is not even opened.
  if (!S_ISREG(status.st_mode)) return std::string();
  // O_NONBLOCK keeps the open from waiting for a writer should a FIFO have taken the name. The
  // comparison then uses fstat on the descriptor, so it tells of the file really opened, whatever
  // happens to the name afterwards.
  const ::base::Descriptor file(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat opened {};
  if (file.get() < 0 || ::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
      opened.st_dev != status.st_dev || opened.st_ino != status.st_ino)
    return std::string();
  // The length is the opened file's, not the one in status: a file that grew since the look is
  // digested at its present length.
  return fileDigest(file.get(), static_cast<int64_t>(opened.st_size));
}

std::mutex beforeOpenMutex;
std::function<void(const std::string&)> beforeOpen;

}  // namespace

void setBeforeOpenBelow(std::function<void(const std::string& path)> hook) {
  std::lock_guard<std::mutex> lock(beforeOpenMutex);
  beforeOpen = std::move(hook);
}

namespace {

// The hook is copied under the lock and called outside it: a hook that holds one thread would
// otherwise block every other open, and setBeforeOpenBelow too.
void runBeforeOpen(const std::string& path) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(beforeOpenMutex);
    hook = beforeOpen;
  }
  if (hook) hook(path);
}

// "<path>" and the cause of an own file's open that failed; keeps errno.
int openFailed(const std::string& path, const std::string& cause, std::string& failure) {
  // ELOOP is what an open without following links gives for a link, so it gets its own wording in
  // place of the cause.
  const int error = errno;
  failure = error == ELOOP ? "\"" + path + "\" is a link" : "\"" + path + "\": " + cause;
  errno = error;
  return -1;
}

}  // namespace

namespace {

// openBelow and makeBelow without the tests' hook.
int openFileBelow(const Root& root, const std::string& path, int flags, mode_t mode, bool makeFolders,
                  std::string& failure, const std::function<bool()>& stopped) {
  Place place;
  if (!openPlace(root, path, makeFolders, place, failure)) return -1;
  std::string cause;
  std::string notice;
  // The notice is looked at whether or not the open succeeded, and goes to the log, never into
  // failure.
  const int fd = ::base::openOwnFileAt(place.folder.get(), place.name, flags, cause, mode, stopped, &notice);
  if (!notice.empty() && ::base::firstTime("owner of " + path))
    ENGINE_LOG(warning, "logic::download::Files(%d)::File(%s): %s", __LINE__, path.c_str(), notice.c_str());
  return fd >= 0 ? fd : openFailed(path, cause, failure);
}

int makeFileBelow(const Root& root, const std::string& path, int flags, mode_t mode, std::string& failure) {
  Place place;
  if (!openPlace(root, path, true, place, failure)) return -1;
  std::string cause;
  const int fd = ::base::makeOwnFileAt(place.folder.get(), place.name, flags, cause, mode);
  return fd >= 0 ? fd : openFailed(path, cause, failure);
}

}  // namespace

int openBelow(const Root& root, const std::string& path, int flags, mode_t mode, bool makeFolders,
              std::string& failure, const std::function<bool()>& stopped) {
  // Runs before any folder is opened, so what a test changes on the path meanwhile is met by the
  // walk. The validator file's functions call openFileBelow and makeFileBelow directly and do not
  // pass here.
  runBeforeOpen(path);
  return openFileBelow(root, path, flags, mode, makeFolders, failure, stopped);
}

int makeBelow(const Root& root, const std::string& path, int flags, mode_t mode, std::string& failure) {
  runBeforeOpen(path);
  return makeFileBelow(root, path, flags, mode, failure);
}

bool statBelow(const Root& root, const std::string& path, struct stat& status, std::string& failure) {
  Place place;
  if (!openPlace(root, path, false, place, failure)) return false;
  // The status is that of a link itself, so presentBelow is also true for a link that names
  // nothing.
  if (::fstatat(place.folder.get(), place.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
    return failWith(failure, "\"" + path + "\"");
  return true;
}

bool renameBelow(const Root& root, const std::string& from, const std::string& to, std::string& failure) {
  Place source;
  Place target;
  // Neither side makes folders, so a missing target folder fails the move. The first failure ends
  // the check and is the one reported.
  if (!openPlace(root, from, false, source, failure) || !openPlace(root, to, false, target, failure)) return false;
  struct stat sourceFolder {};
  struct stat targetFolder {};
  if (::fstat(source.folder.get(), &sourceFolder) != 0 || ::fstat(target.folder.get(), &targetFolder) != 0)
    return failWith(failure, "\"" + from + "\" to \"" + to + "\"");
  // Folders are compared by device and inode, not by text: "a/f" and "a/./g" lie in one folder.
  // From here on source.folder serves both names.
  if (sourceFolder.st_dev != targetFolder.st_dev || sourceFolder.st_ino != targetFolder.st_ino) {
    errno = EXDEV;
    return failWith(failure, "\"" + from + "\" to \"" + to + "\" (not one folder)");
  }
  // Never over what is at to: whatever is there is not this file's.
  if (const int error = ::base::renameWithoutReplacing(source.folder.get(), source.name, target.name); error != 0) {
    // The helper returns its error, while failWith and the callers read errno.
    errno = error;
    return failWith(failure, "\"" + from + "\" to \"" + to + "\"");
  }
  return true;
}

bool removeBelowIf(const Root& root, const std::string& path, const FileTest& ours, bool& other,
                   std::string& failure) {
  other = false;
  Place place;
  // A missing folder means that the file is gone already, which counts as success.
  if (!openPlace(root, path, false, place, failure)) return errno == ENOENT;
  const int folder = place.folder.get();
  const char* name = place.name.c_str();
  struct stat status {};
  if (::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT || failWith(failure, "\"" + path + "\"");
  // Reading a digest takes a while: the name must still hold the file
  // judged when it is removed, else what is there now is judged.
  for (int looks = 0; looks < 3; ++looks) {
    // The digest is handed over as a function, so a test that can decide from the status alone
    // reads nothing. It refers to status, so on a later look it reads the file found then.
    if (!ours(status, [&] { return digestAt(folder, name, status); })) break;
    struct stat now {};
    if (::fstatat(folder, name, &now, AT_SYMLINK_NOFOLLOW) != 0)
      return errno == ENOENT || failWith(failure, "\"" + path + "\"");
    // Still the file judged. Otherwise the newcomer is judged in turn; a name that changes at each
    // of the three looks counts as another file and is left alone.
    if (now.st_dev == status.st_dev && now.st_ino == status.st_ino) {
      // ENOENT means that someone else removed it first, which is as good. Without AT_REMOVEDIR a
      // directory at the name fails and stays.
      if (::unlinkat(folder, name, 0) != 0 && errno != ENOENT) return failWith(failure, "\"" + path + "\"");
      return true;
    }
    status = now;
  }
  other = true;
  return true;
}

bool removeBelow(const Root& root, const std::string& path, std::string& failure) {
  bool other = false;
  // Accepts whatever is there and never calls the digest function, so no file is read.
  return removeBelowIf(root, path, [](const struct stat&, const std::function<std::string()>&) { return true; }, other,
                       failure);
}

bool presentBelow(const Root& root, const std::string& path) {
  struct stat status {};
  std::string failure;
  return statBelow(root, path, status, failure);
}

bool foldersReachableBelow(const Root& root, const std::string& path, std::string& failure) {
  Place place;
  // Only the folders are opened; true says nothing about whether the file itself exists.
  return openPlace(root, path, false, place, failure) || errno == ENOENT;
}

namespace {

// Adds length bytes of fd from offset to the digest; false when they cannot
// all be read.
bool digestRange(EVP_MD_CTX* context, int fd, int64_t offset, int64_t length) {
  char buffer[16 * 1024];
  while (length > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(length, sizeof buffer));
    const ssize_t got = ::pread(fd, buffer, want, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    // 0 is the end of the file before length bytes: this fails, since a digest of fewer bytes
    // would not match the length already hashed.
    if (got <= 0) return false;
    EVP_DigestUpdate(context, buffer, static_cast<size_t>(got));
    offset += got;
    length -= got;
  }
  return true;
}

}  // namespace

bool sameBytes(int a, int b, int64_t length) {
  constexpr size_t kChunk = 256 * 1024;
  std::string left(kChunk, '\0');
  std::string right(kChunk, '\0');
  // With a length of 0 nothing is read and the files count as the same.
  for (int64_t at = 0; at < length;) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kChunk), length - at));
    const ssize_t got = ::pread(a, left.data(), want, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    // A read may return less than asked, so b is read until it matches the got bytes of a; only
    // then do both buffers cover the same range.
    size_t other = 0;
    while (other < static_cast<size_t>(got)) {
      const ssize_t more = ::pread(b, right.data() + other, static_cast<size_t>(got) - other,
                                   static_cast<off_t>(at) + static_cast<off_t>(other));
      if (more < 0 && errno == EINTR) continue;
      if (more <= 0) return false;
      other += static_cast<size_t>(more);
    }
    if (left.compare(0, static_cast<size_t>(got), right, 0, static_cast<size_t>(got)) != 0) return false;
    at += got;
  }
  return true;
}

std::string fileDigest(int fd, int64_t length) {
  if (fd < 0 || length < 0) return std::string();
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr) return std::string();
  bool read = EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
  unsigned char size[8];
  // Shifting gives the lowest byte first on any processor: a length of 258 becomes 2, 1, 0, 0, 0,
  // 0, 0, 0.
  for (int i = 0; i < 8; ++i) size[i] = static_cast<unsigned char>(static_cast<uint64_t>(length) >> (8 * i));
  if (read) EVP_DigestUpdate(context, size, sizeof size);
  // Exactly 1 MiB is still read whole; one byte more and only 384 KiB are read: 64 at each end and
  // 64 blocks of 4.
  if (read && length <= kDigestWholeBytes) {
    read = digestRange(context, fd, 0, length);
  } else if (read) {
    read = digestRange(context, fd, 0, kDigestEndBytes);
    // The blocks between the two ends, each at its share of that span.
    const int64_t span = length - 2 * kDigestEndBytes - kDigestBlockBytes;
    // Block 0 starts right after the head, and block 63 ends exactly where the tail begins. For 10
    // MiB the span is 10350592, so block 1 starts at 65536 + 10350592 / 63 = 229831. Multiplying
    // before dividing keeps the last block exact.
    for (int64_t i = 0; read && i < kDigestBlocks; ++i)
      read = digestRange(context, fd, kDigestEndBytes + span * i / (kDigestBlocks - 1), kDigestBlockBytes);
    if (read) read = digestRange(context, fd, length - kDigestEndBytes, kDigestEndBytes);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestBytes = 0;
  if (read) read = EVP_DigestFinal_ex(context, digest, &digestBytes) == 1;
  // Freed before the result is looked at, so that a failed read releases it too.
  EVP_MD_CTX_free(context);
  if (!read) return std::string();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < digestBytes; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0xf];
  }
  return text;
}

std::string digestBelow(const Root& root, const std::string& path, const struct stat& status) {
  if (!S_ISREG(status.st_mode)) return std::string();
  Place place;
  // Not passed on: an empty digest is all a caller learns of a failure.
  std::string failure;
  if (!openPlace(root, path, false, place, failure)) return std::string();
  return digestAt(place.folder.get(), place.name.c_str(), status);
}

std::vector<FoundFile> findPartFiles(const Root& root, const std::string& directory, const std::string& mark,
                                     const std::atomic<bool>& stopped) {
  std::vector<FoundFile> found;
  std::string cause;
  const ::base::Descriptor top(core::common::openFolder(root, false, 0700, cause));
  struct stat rootStatus {};
  // The root's device is kept to recognise mounts below it. A root that cannot be opened gives an
  // empty list, the same as one without such files.
  if (top.get() < 0 || ::fstat(top.get(), &rootStatus) != 0) return found;
  constexpr int kSweepDepth = 32;
  const std::function<void(int, const std::string&, int)> sweep = [&](int folder, const std::string& path,
                                                                       int depth) {
    // Opened again because the directory stream takes over its descriptor and closes it at
    // closedir, while folder stays the caller's.
    const int own = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0) return;
    DIR* dir = ::fdopendir(own);
    // The stream took nothing over, so the descriptor is still to be closed here.
    if (dir == nullptr) {
      ::close(own);
      return;
    }
    std::vector<std::string> folders;
    while (const dirent* entry = ::readdir(dir)) {
      if (stopped) break;
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      // Only names of the list's partial files, and folders, are looked at.
      const bool part = isPartName(name, mark);
      // Some file systems give no type (DT_UNKNOWN), so those names are looked at as well. The
      // type only saves a look; the status below decides.
      if (!part && entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
      struct stat status {};
      if (::fstatat(own, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(status.st_mode)) {
        // Another device number marks a mount point, which is not entered.
        if (status.st_dev == rootStatus.st_dev) folders.push_back(name);
        continue;
      }
      if (part && S_ISREG(status.st_mode))
        found.push_back({(path == "/" ? std::string() : path) + "/" + name, status.st_dev, status.st_ino});
    }
    // Folders are entered once the listing is read; the root has depth 0, so those at depth 32 are
    // still read, but not the ones in them. Each level keeps its descriptors open while the levels
    // below are swept, so the depth limit bounds these too.
    if (depth < kSweepDepth) {
      for (const std::string& name : folders) {
        if (stopped) break;
        // A link put at the name since the look fails to open, and the folder is skipped.
        const ::base::Descriptor below(::openat(own, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (below.get() >= 0) sweep(below.get(), (path == "/" ? std::string() : path) + "/" + name, depth + 1);
      }
    }
    ::closedir(dir);
  };
  // The walk follows the descriptor; directory only supplies the start of the paths reported.
  sweep(top.get(), directory, 0);
  return found;
}

bool writeValidatorFileBelow(const Root& root, const std::string& path, const ValidatorFile& contents,
                             std::string& failure) {
  std::string text = contents.validator + "\n";
  // The line is written even when empty, because readValidatorLines takes a placed mark from the
  // second line alone.
  text += contents.placed.empty() ? std::string("\n") : contents.placed + " " + contents.placedDigest + "\n";
  if (!contents.held.empty()) text += "held " + contents.held + "\n";
  for (const std::string& alias : contents.aliases) text += "alias " + alias + "\n";
  if (contents.ignored) text += "validators ignored\n";
  ::base::Descriptor file(makeFileBelow(root, path, O_WRONLY | O_CLOEXEC, 0644, failure));
  // A folder made read-only keeps the file at its name: written over in
  // place, so that what it said before never outlives what it says now.
  if (file.get() < 0 && errno == EACCES) {
    // The second try has its own text, so when both fail the caller reads the cause of the first.
    std::string inPlace;
    file = ::base::Descriptor(openFileBelow(root, path, O_WRONLY | O_TRUNC | O_CLOEXEC, 0644, false, inPlace, nullptr));
  }
  if (file.get() < 0) return false;
  if (const int error = ::base::writeAll(file.get(), text.data(), text.size()); error != 0) {
    errno = error;
    return failWith(failure, "\"" + path + "\"");
  }
  return true;
}

namespace {

// The lines after the validator's: the placed mark and digest (the second
// line), the held mark and the aliases.
void readValidatorLines(const std::string& text, size_t from, ValidatorFile& contents) {
  for (int line = 2; from < text.size(); ++line) {
    const size_t end = text.find('\n', from);
    // A last line without its newline may have been cut, by the read limit or an unfinished write,
    // and is dropped.
    if (end == std::string::npos) break;
    const std::string value = text.substr(from, end - from);
    from = end + 1;
    const size_t space = value.find(' ');
    // Skips an empty second line too; the line count still moves on.
    if (space == std::string::npos) continue;
    const std::string key = value.substr(0, space);
    const std::string rest = value.substr(space + 1);
    if (line == 2 && Item::placedMarkFits(key) && Item::digestFits(rest)) {
      contents.placed = key;
      contents.placedDigest = rest;
    } else if (key == "held" && Item::heldFits(rest)) {
      // A later held line replaces an earlier one, while aliases past kMostAliases are left out.
      contents.held = rest;
    } else if (key == "alias" && validatorNameFits(rest) && contents.aliases.size() < rules::kMostAliases) {
      contents.aliases.push_back(rest);
    } else if (key == "validators" && rest == "ignored") {
      contents.ignored = true;
    }
  }
}

}  // namespace

bool readValidatorFileBelow(const Root& root, const std::string& path, ValidatorFile& contents) {
  std::string failure;
  const ::base::Descriptor file(openFileBelow(root, path, O_RDONLY | O_CLOEXEC, 0644, false, failure, nullptr));
  if (file.get() < 0) return false;
  std::string text(kValidatorFileBytes, '\0');
  size_t got = 0;
  // A read may return less than asked, so it goes on to the end of the file or a full buffer.
  while (got < text.size()) {
    const ssize_t read = ::read(file.get(), text.data() + got, text.size() - got);
    if (read < 0 && errno == EINTR) continue;
    if (read < 0) return false;
    if (read == 0) break;
    got += static_cast<size_t>(read);
  }
  text.resize(got);
  const size_t end = text.find('\n');
  // An empty file, or one cut within its first line, leaves contents untouched.
  if (end == std::string::npos) return false;
  // Clears what the caller had there, so nothing old mixes with what is read. A validator refused
  // below has already replaced contents, so they count only when the result is true.
  contents = ValidatorFile();
  contents.validator = text.substr(0, end);
  if (!Item::validatorFits(contents.validator)) return false;
  readValidatorLines(text, end + 1, contents);
  return true;
}

std::string validatorName(const std::string& validator) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestBytes = 0;
  if (EVP_Digest(validator.data(), validator.size(), digest, &digestBytes, EVP_sha256(), nullptr) != 1)
    return std::string();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  // Each byte gives two digits, so the first 8 bytes of the digest make the 16 of the name.
  for (unsigned int i = 0; i < digestBytes && text.size() < kValidatorNameBytes; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0xf];
  }
  return text;
}

// Upper case is refused because validatorName writes lower case only; the empty name it gives on
// failure does not fit either.
bool validatorNameFits(const std::string& text) {
  if (text.size() != kValidatorNameBytes) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace logic::download

/*
 * Builds the sentences that tell a user why the store cannot be written and what to do about it.
 * The error number picks the kind of trouble, while owner, mode and the immutable attribute are
 * read from disk at the moment of the call, so the same error can get different words later.
 * folderTookNoFile and logWasNotWritable explain a refusal met when the store was opened: they
 * look whether it still stands, and speak of it as past once it does not. An empty string means
 * that there is nothing to explain. No state is kept between calls.
 */
#include "platform/store/store_words.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/files.h"
#include "platform/store/store_error.h"

namespace platform::store_detail {
namespace {

// Why a store file SQLite finds moved is no longer at its path: the home
// lost for the run, its folder gone, or the file itself moved or removed.
std::string goneCause(const std::string& path) {
  // The widest cause is asked first, since a folder that is gone takes the file with it. The last
  // words are what remains when neither the home nor the folder explains the loss.
  if (std::string lost = homeLostCause(); !lost.empty()) return lost;
  const FileFolder folder(path);
  if (folder.fd() < 0) return "its folder " + folder.folder() + " was moved or removed while the application runs";
  return "it was moved or removed while the application runs";
}

// "owned by uid <n>, mode <bits in octal>".
std::string ownerAndMode(const struct stat& status) {
  // The mask drops the file type: st_mode 0100644 gives "0644", a folder's 041777 gives "1777".
  // That is four digits at most, so the buffer holds them and the closing null.
  char bits[8];
  std::snprintf(bits, sizeof bits, "%04o", static_cast<unsigned>(status.st_mode & 07777));
  return "owned by uid " + std::to_string(status.st_uid) + ", mode " + bits;
}

// Whether the folder open as fd is immutable (its "i" attribute, chattr
// +i): nothing can be made in it, whatever its mode says.
bool immutableFolder(int fd) {
  int flags = 0;
  // A file system that does not know these flags fails the ioctl and counts as not immutable;
  // logCannotBeMade then goes on to explain by owner and mode.
  return ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL) != 0;
}

}  // namespace

Error goneError(const std::string& path) {
  Error gone = makeStoreError(StoreErrorCode::Gone, "the store " + path + " is no longer at its path (" +
                                                        goneCause(path) +
                                                        "): nothing more is saved in this run, so the save is not "
                                                        "kept; the next start opens the store found at the path, "
                                                        "or makes a new one there");
  // Kept apart from the message too, so that a caller can read the path without taking the
  // sentence apart.
  gone.userInfo.set("path", path);
  return gone;
}

// Here path is the folder's, not the store file's. A full disk and a read-only medium are
// explained by the number alone; a refused permission needs the open folder for its owner and
// mode, and gives "" when that cannot be looked at.
std::string logCannotBeMade(int folder, const std::string& path, int error) {
  const std::string where = "its folder " + path;
  const std::string cannot = ": the store's log cannot be made beside it; ";
  const std::string again = " and start the application again";
  if (error == ENOSPC || error == EDQUOT) {
    return "the disk of " + where + " is full (" + std::strerror(error) + ")" + cannot +
           "make room on that disk" + again;
  }
  if (error == EROFS) {
    return where + " is on a read-only file system (" + std::strerror(error) + ")" + cannot + kHomeOnAWritableDisk;
  }
  if (error != EACCES && error != EPERM) return "";
  struct stat status {};
  if (folder < 0 || ::fstat(folder, &status) != 0) return "";
  // Asked before owner and mode are weighed: an immutable folder refuses even an owner whose mode
  // allows writing, so advice to chmod or chown would not help.
  if (error == EPERM && immutableFolder(folder)) {
    return where + " (" + ownerAndMode(status) + ") is immutable (its i attribute is set): no file can be made in "
           "it, whatever its mode" + cannot + "take the attribute away (chattr -i " + path + ", as root)" + again;
  }
  // The effective uid, to match the AT_EACCESS checks in this code.
  const uid_t uid = ::geteuid();
  const std::string user = std::to_string(uid);
  const std::string refused = where + " (" + ownerAndMode(status) + ") does not let uid " + user + " make files in it";
  // For uid 1000: its own folder with mode 0755 ends here, its own with 0555 gets the chmod
  // advice, root's gets the chown advice, and one of uid 1001 is only told to move PLATFORM_HOME.
  if (status.st_uid == uid && (status.st_mode & S_IWUSR) != 0) {
    // Its mode lets its owner write: what refuses is no mode (an access
    // control list, a security module, the file system).
    return refused + " (" + std::strerror(error) + ", which its mode does not explain)" + cannot +
           "let this user make files there, or set PLATFORM_HOME to a folder of this user's," + again;
  }
  if (status.st_uid == uid) return refused + cannot + "give the folder its write back (chmod u+w " + path + ")" + again;
  if (status.st_uid == 0) {
    return refused + cannot + "give the folder to uid " + user + " (chown " + user + " " + path + ")" + again;
  }
  // Another user's: a chown or chmod there would hand that user's files to
  // this one.
  return refused + ": it is another user's, and the store's log cannot be made beside the store; set "
                   "PLATFORM_HOME to a folder of this user's" + again;
}

std::string folderTookNoFile(int folder, const std::string& path, int error) {
  // Asked again because the folder may have changed since the open: 0 when it can be written now,
  // else the present reason. Without an open folder the old error is all there is.
  const int now = folder < 0 ? error : (::faccessat(folder, ".", W_OK, AT_EACCESS) == 0 ? 0 : errno);
  if (now == 0) {
    struct stat status {};
    const std::string mode = ::fstat(folder, &status) == 0 ? " (" + ownerAndMode(status) + " now)" : "";
    return "its folder " + path + mode + " did not let uid " + std::to_string(::geteuid()) +
           " make files in it when the store was opened (" + std::strerror(error) +
           "): the store's log could not be made beside it, and the store is read as it was then; start the "
           "application again to keep what it saves";
  }
  // The present reason comes first; if it has no words of its own, the error met at the open is
  // explained instead.
  const std::string words = logCannotBeMade(folder, path, now);
  return words.empty() ? logCannotBeMade(folder, path, error) : words;
}

int folderTakesNoFile(const FileFolder& folder) {
  // Permissions and a read-only medium show here, but a full disk does not: that is only met when
  // a file is made. A folder that is not open gives 0 as well.
  if (folder.fd() < 0 || ::faccessat(folder.fd(), ".", W_OK, AT_EACCESS) == 0) return 0;
  return logCannotBeMade(folder.fd(), folder.folder(), errno).empty() ? 0 : errno;
}

// name is looked up inside the open folder; path is the store file's whole path and serves the
// words only. Files are parted by owner because another user's need a chown and this user's a
// chmod; when both kinds occur, both pieces of advice go into one text.
std::string logNotWritable(int folder, const std::string& name, const std::string& path) {
  if (folder < 0) return "";
  struct Files {
    std::string named;
    std::vector<std::string> paths;
    void add(const std::string& what, const std::string& file, const struct stat& status) {
      // With /h/s-wal and /h/s-shm both root's, named reads "its log /h/s-wal (owned by uid 0,
      // mode 0644) and its log's index /h/s-shm (...)", while listed() gives " /h/s-wal /h/s-shm",
      // whose leading space lets it follow "chown 1000" directly.
      named += (named.empty() ? what : " and " + what) + file + " (" + ownerAndMode(status) + ")";
      paths.push_back(file);
    }
    std::string listed() const {
      std::string files;
      for (const std::string& file : paths) files += " " + file;
      return files;
    }
  };
  Files theirs;
  Files own;
  const uid_t uid = ::geteuid();
  static const std::pair<const char*, const char*> kFiles[] = {{"-wal", "its log "}, {"-shm", "its log's index "}};
  for (const auto& [suffix, what] : kFiles) {
    const std::string file = name + suffix;
    struct stat status {};
    // Passes over a file that is missing, one that is not regular (a link is looked at itself, not
    // its target) and one this process may read and write now.
    if (::fstatat(folder, file.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode) ||
        ::faccessat(folder, file.c_str(), R_OK | W_OK, AT_EACCESS) == 0) {
      continue;
    }
    (status.st_uid == uid ? own : theirs).add(what, path + suffix, status);
  }
  const std::string user = std::to_string(uid);
  const std::string cannot = ": the store's saves cannot be kept beside it; ";
  std::vector<std::string> parts;
  if (!theirs.paths.empty()) {
    parts.push_back(theirs.named + " cannot be written by uid " + user + cannot + "give " +
                    (theirs.paths.size() == 1 ? "it" : "them") + " to uid " + user + " (chown " + user +
                    theirs.listed() + ")");
  }
  if (!own.paths.empty()) {
    const bool one = own.paths.size() == 1;
    parts.push_back(own.named + (one ? " is" : " are") + " this user's and read-only" + cannot + "give " +
                    (one ? "it its" : "them their") + " write back (chmod u+w" + own.listed() + ")");
  }
  if (parts.empty()) return "";
  std::string words;
  for (const std::string& part : parts) words += (words.empty() ? "" : "; ") + part;
  return words + " and start the application again";
}

std::string logWasNotWritable(int folder, const std::string& name, const std::string& path) {
  const std::string now = logNotWritable(folder, name, path);
  if (!now.empty()) return now;
  return "its log " + path + "-wal or its log's index " + path + "-shm could not be written by uid " +
         std::to_string(::geteuid()) + " when the store was opened: the store is read as it was then; start the "
         "application again to keep what it saves";
}

std::string locksRefused(const std::string& path, int error) {
  return "its folder " + path + " is on a file system that takes no lock (" + std::strerror(error) +
         "), as a network disk whose lock service is not running: the store is not written without its locks until "
         "it takes them again (tried with each save and every minute); " +
         kHomeOnADiskWithLocks;
}

}  // namespace platform::store_detail

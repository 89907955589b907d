#include "base/whole_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace base {

namespace {

constexpr size_t kChunk = 1 << 20;
// The part of a file's name its new name keeps (a name is 255 bytes at
// most).
constexpr size_t kNameKept = 200;
constexpr int kWholeFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

std::mutex faultMutex;
std::function<int(Step, const std::string&)>& faultRef() {
  static auto* fault = new std::function<int(Step, const std::string&)>();
  return *fault;
}

bool sameInode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string newNameFor(const std::string& name) {
  static thread_local std::mt19937 random{std::random_device{}()};
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string made = kCopyPrefix + name.substr(0, kNameKept) + ".";
  for (int i = 0; i < 6; ++i) made += kLetters[random() % (sizeof kLetters - 1)];
  return made;
}

// Makes a new name for name in folder (O_EXCL, mode through the umask) and
// takes its lock before anything is in it: the descriptor, or -1 with errno
// set. A name a sweep took meanwhile (its lock held, or removed once the
// sweep let it go) is left to the sweep and another is made.
int makeNewName(int folder, const std::string& name, mode_t mode, std::string& made) {
  for (int tries = 0; tries < 100; ++tries) {
    made = newNameFor(name);
    Descriptor fd(::openat(folder, made.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    // Where the file system takes no lock the file is written unlocked:
    // the sweep, which cannot take one either, leaves it.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && (errno == EWOULDBLOCK || errno == EINTR)) continue;
    struct stat status {};
    if (::fstat(fd.get(), &status) == 0 && status.st_nlink == 0) continue;
    return fd.release();
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

int stepFault(Step step, const std::string& name) {
  std::function<int(Step, const std::string&)> installed;
  {
    std::lock_guard<std::mutex> lock(faultMutex);
    installed = faultRef();
  }
  return installed ? installed(step, name) : 0;
}

void setFaultForTesting(std::function<int(Step step, const std::string& name)> installed) {
  std::lock_guard<std::mutex> lock(faultMutex);
  faultRef() = std::move(installed);
}

int writeAll(int fd, const void* data, size_t size, size_t* written) {
  const char* bytes = static_cast<const char*>(data);
  size_t done = 0;
  int error = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (written != nullptr) *written = done;
  return error;
}

bool firstTime(const std::string& key) {
  static std::mutex mutex;
  static auto* met = new std::set<std::string>();
  std::lock_guard<std::mutex> lock(mutex);
  return met->insert(key).second;
}

bool mayGiveAway() { return ::geteuid() == 0; }

void giveFolderOwner(int fd, int folder) {
  if (!mayGiveAway()) return;
  struct stat above {};
  struct stat made {};
  if (::fstat(folder, &above) != 0 || above.st_uid == ::geteuid() || ::fstat(fd, &made) != 0) return;
  // Only what this process made: a thing of another owner put at the name
  // meanwhile is not given away.
  if (made.st_uid != ::geteuid()) return;
  if (made.st_uid != above.st_uid || made.st_gid != above.st_gid) {
    [[maybe_unused]] const int given = ::fchown(fd, above.st_uid, above.st_gid);
  }
}

namespace {

// The owner a file or folder of this process's own (uid owner) is given in
// place of it: that of the folder open as from, when this process may give
// files away and that folder is another user's. What that is, and the
// words for the notice; false when it keeps its owner.
bool ownerInPlaceOfRoots(uid_t owner, int from, struct stat& given, std::string& notice) {
  if (!mayGiveAway() || owner != ::geteuid()) return false;
  if (::fstat(from, &given) != 0 || given.st_uid == ::geteuid()) return false;
  notice = "it was uid " + std::to_string(owner) + "'s, as a run as root leaves it: it is given to uid " +
           std::to_string(given.st_uid) + ", gid " + std::to_string(given.st_gid);
  return true;
}

}  // namespace

bool giveBackRootsOwn(int fd, int from, std::string& notice) {
  struct stat status {};
  struct stat given {};
  std::string words;
  if (::fstat(fd, &status) != 0 || !ownerInPlaceOfRoots(status.st_uid, from, given, words)) return false;
  if (::fchown(fd, given.st_uid, given.st_gid) != 0) return false;
  notice = words;
  return true;
}

int makeFolderAt(int parent, const std::string& name, mode_t mode) {
  if (::mkdirat(parent, name.c_str(), mode) != 0) return errno;
  stepFault(Step::kFolderMade, name);
  if (mayGiveAway()) {
    const Descriptor made(::openat(parent, name.c_str(), kWholeFolderFlags | O_NOFOLLOW));
    if (made.get() >= 0) giveFolderOwner(made.get(), parent);
  }
  return 0;
}

namespace {

// Renames from in fromFolder to to in toFolder unless something is at to:
// 0, or the error number (EEXIST when taken).
int renameNotOver(int fromFolder, const std::string& from, int toFolder, const std::string& to) {
  if (::renameat2(fromFolder, from.c_str(), toFolder, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the no-replace rename.
  struct stat taken {};
  if (::fstatat(toFolder, to.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return ::renameat(fromFolder, from.c_str(), toFolder, to.c_str()) == 0 ? 0 : errno;
}

// "<stem>-<why>-<UTC yyyymmdd-HHMMSS of when>[-<number>]<extension>".
std::string asideName(const std::string& name, const char* why, std::time_t when, int number) {
  const size_t dot = name.rfind('.');
  const bool hasExtension = dot != std::string::npos && dot != 0;
  const std::string stem = hasExtension ? name.substr(0, dot) : name;
  std::tm utc{};
  gmtime_r(&when, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  return stem + "-" + why + "-" + stamp + (number <= 1 ? std::string() : "-" + std::to_string(number)) +
         (hasExtension ? name.substr(dot) : std::string());
}

}  // namespace

int renameWithoutReplacing(int folder, const std::string& from, const std::string& to) {
  return renameNotOver(folder, from, folder, to);
}

WholeFile::WholeFile(int folder, const std::string& name, mode_t mode) : unwinding_(std::uncaught_exceptions()) {
  std::string above = ".";
  name_ = name;
  if (const size_t slash = name.rfind('/'); slash != std::string::npos) {
    above = slash == 0 ? std::string("/") : name.substr(0, slash);
    name_ = name.substr(slash + 1);
  }
  folder_ = Descriptor(::openat(folder, above.c_str(), kWholeFolderFlags));
  if (folder_.get() < 0) {
    fail(errno);
    return;
  }
  if (name_.empty() || name_ == "." || name_ == "..") {
    fail(EISDIR);
    return;
  }
  if (const int error = stepFault(Step::kMakeCopy, name_)) {
    fail(error);
    return;
  }
  fd_ = Descriptor(makeNewName(folder_.get(), name_, mode, newName_));
  if (fd_.get() < 0) {
    newName_.clear();
    fail(errno);
    return;
  }
  // The mode the umask gives a new file, for one made at a free name; its
  // owner's alone until then.
  struct stat status {};
  if (::fstat(fd_.get(), &status) == 0) newMode_ = status.st_mode & 07777;
  if ((newMode_ & 07077) != 0) ::fchmod(fd_.get(), newMode_ & 0700);
}

WholeFile::~WholeFile() {
  // A throw through the writer stands for a kill: the new file stays for the
  // next start's sweep.
  if (std::uncaught_exceptions() > unwinding_) return;
  drop();
}

void WholeFile::drop() {
  if (!newName_.empty()) ::unlinkat(folder_.get(), newName_.c_str(), 0);
  newName_.clear();
  fd_ = Descriptor();
}

int WholeFile::fail(int error) {
  error_ = error != 0 ? error : EIO;
  failure_ = std::strerror(error_);
  drop();
  return error_;
}

int WholeFile::write(std::string_view bytes) {
  if (error_ != 0) return error_;
  if (const int error = writeAll(fd_.get(), bytes.data(), bytes.size())) return fail(error);
  return 0;
}

int WholeFile::copyFrom(int in, const std::function<bool()>& stopped) {
  if (error_ != 0) return error_;
  std::vector<char> buffer(kChunk);
  for (off_t offset = 0;;) {
    if (stopped && stopped()) return fail(ECANCELED);
    const ssize_t got = ::pread(in, buffer.data(), buffer.size(), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(errno);
    if (got == 0) return 0;
    if (const int error = stepFault(Step::kCopyChunk, name_)) return fail(error);
    if (const int error = writeAll(fd_.get(), buffer.data(), static_cast<size_t>(got))) return fail(error);
    offset += got;
  }
}

int WholeFile::finish(int folder, uid_t uid, gid_t gid, mode_t mode, bool keepOwner) {
  if (const int error = stepFault(Step::kSyncCopy, name_)) return fail(error);
  struct stat mine {};
  if (::fstat(fd_.get(), &mine) != 0) return fail(errno);
  // A file of root's own that a run as root left in a user's folder is the
  // user's once root writes it again.
  struct stat above {};
  if (keepOwner && ownerInPlaceOfRoots(uid, folder, above, notice_)) {
    uid = above.st_uid;
    gid = above.st_gid;
  }
  if (!keepOwner) {
    giveFolderOwner(fd_.get(), folder);
  } else if ((mine.st_uid != uid || mine.st_gid != gid) && ::fchown(fd_.get(), uid, gid) != 0) {
    // Not ours to give (a process that is not root): the group where it may,
    // and what could not be kept is said.
    const int error = errno;
    if (error != EPERM && error != EINVAL) return fail(error);
    const bool groupKept = mine.st_gid == gid || ::fchown(fd_.get(), static_cast<uid_t>(-1), gid) == 0;
    struct stat now {};
    ::fstat(fd_.get(), &now);
    notice_ = "its owner uid " + std::to_string(uid) +
              (groupKept ? std::string() : " and group gid " + std::to_string(gid)) + " cannot be kept (" +
              std::strerror(error) + "): the file is now uid " + std::to_string(now.st_uid) + ", gid " +
              std::to_string(now.st_gid);
  }
  if (::fchmod(fd_.get(), mode) != 0) return fail(errno);
  if (::fsync(fd_.get()) != 0) return fail(errno);
  return 0;
}

int WholeFile::commit(Replace replace, const std::function<int()>& beforeRename) {
  return commitAt(folder_.get(), name_, replace, beforeRename);
}

int WholeFile::commitAt(int folder, const std::string& name, Replace replace,
                        const std::function<int()>& beforeRename) {
  if (error_ != 0) return error_;
  // Another file system: nothing is done, the file stays for a copy.
  struct stat mine {};
  struct stat there {};
  if (::fstat(fd_.get(), &mine) != 0 || ::fstat(folder, &there) != 0) return fail(errno);
  if (mine.st_dev != there.st_dev) return EXDEV;
  struct stat was {};
  const bool replacing = replace == Replace::kAny && ::fstatat(folder, name.c_str(), &was, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISREG(was.st_mode);
  if (replacing) {
    if (finish(folder, was.st_uid, was.st_gid, was.st_mode & 07777, true) != 0) return error_;
  } else if (finish(folder, 0, 0, newMode_, false) != 0) {
    return error_;
  }
  if (beforeRename) {
    if (const int error = beforeRename()) return fail(error);
  }
  if (const int error = stepFault(Step::kRenameCopy, name_)) return fail(error);
  const int renamed = replace == Replace::kAny
                          ? (::renameat(folder_.get(), newName_.c_str(), folder, name.c_str()) == 0 ? 0 : errno)
                          : renameNotOver(folder_.get(), newName_, folder, name);
  // Two mounts of one file system: as another.
  if (renamed == EXDEV) return EXDEV;
  if (renamed != 0) return fail(renamed);
  newName_.clear();
  fd_ = Descriptor();
  ::fsync(folder);
  return 0;
}

int WholeFile::commitInPlaceOf(const struct stat& was) {
  if (error_ != 0) return error_;
  if (finish(folder_.get(), was.st_uid, was.st_gid, was.st_mode & 07777, true) != 0) return error_;
  if (const int error = stepFault(Step::kRenameCopy, name_)) return fail(error);
  // What took the name meanwhile (a sync client's file) is not written over.
  struct stat now {};
  if (::fstatat(folder_.get(), name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !sameInode(now, was)) {
    fail(EAGAIN);
    return EAGAIN;
  }
  if (const int error = stepFault(Step::kExchangeCopy, name_)) return fail(error);
  // And what takes it between that look and the swap comes back out of it:
  // the swap shows what it replaced.
  if (::renameat2(folder_.get(), newName_.c_str(), folder_.get(), name_.c_str(), RENAME_EXCHANGE) != 0) {
    const int error = errno;
    if (error != EINVAL && error != ENOSYS) return fail(error);
    // A file system without the exchange: renamed after the look.
    if (::renameat(folder_.get(), newName_.c_str(), folder_.get(), name_.c_str()) != 0) return fail(errno);
    newName_.clear();
    fd_ = Descriptor();
    ::fsync(folder_.get());
    return 0;
  }
  struct stat out {};
  if (::fstatat(folder_.get(), newName_.c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0 && sameInode(out, was)) {
    ::unlinkat(folder_.get(), newName_.c_str(), 0);
    newName_.clear();
    fd_ = Descriptor();
    ::fsync(folder_.get());
    return 0;
  }
  // Not the file copied: it goes back to the name, and the copy, which it
  // brings back here, goes.
  int back = stepFault(Step::kExchangeBack, name_);
  if (back == 0 && ::renameat2(folder_.get(), newName_.c_str(), folder_.get(), name_.c_str(), RENAME_EXCHANGE) != 0)
    back = errno;
  // The name removed meanwhile: what came out goes back to it all the same.
  if (back == ENOENT) renameNotOver(folder_.get(), newName_, folder_.get(), name_);
  struct stat mine {};
  struct stat atCopy {};
  if (::fstatat(folder_.get(), newName_.c_str(), &atCopy, AT_SYMLINK_NOFOLLOW) != 0) {
    newName_.clear();  // nothing left here
  } else if (::fstat(fd_.get(), &mine) != 0 || !sameInode(mine, atCopy)) {
    // Another program's file (one it renamed over the name between the two
    // swaps, or the one that came out when the swap back failed) is under
    // this copy's name, where nothing holds its lock: the next sweep would
    // take it. It is kept under a name of its own beside the name, and said.
    keepAside();
    newName_.clear();
  }
  fail(EAGAIN);
  return EAGAIN;
}

void WholeFile::keepAside() {
  const std::time_t now = std::time(nullptr);
  int error = EEXIST;
  std::string kept;
  for (int number = 1; number <= 100 && error == EEXIST; ++number) {
    kept = asideName(name_, "kept", now, number);
    error = renameNotOver(folder_.get(), newName_, folder_.get(), kept);
  }
  const std::string said = error == 0 ? "is kept beside it as \"" + kept + "\""
                                      : "is left under \"" + newName_ + "\" (it cannot be renamed: " +
                                            std::strerror(error) + ")";
  if (error == 0) ::fsync(folder_.get());
  notice_ += (notice_.empty() ? "" : "; ") + std::string("another file that took its name while it was given a copy ") +
             "of its own " + said;
}

int writeWholeFileAt(int folder, const std::string& name, std::string_view data, mode_t mode, std::string& failure,
                     std::string* notice) {
  WholeFile file(folder, name, mode);
  if (file.write(data) == 0) file.commit();
  if (notice != nullptr) *notice = file.notice();
  failure = file.failure();
  return file.error();
}

bool isNewName(const std::string& name) { return name.compare(0, std::strlen(kCopyPrefix), kCopyPrefix) == 0; }

bool removeLeftover(int folder, const std::string& name) {
  if (!isNewName(name)) return false;
  const Descriptor fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat held {};
  if (fd.get() < 0 || ::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) return false;
  // Its maker holds its lock until the file is renamed or removed: one held
  // is still being written. Where no lock can be taken, nothing tells, and
  // it stays.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  struct stat atName {};
  if (::fstatat(folder, name.c_str(), &atName, AT_SYMLINK_NOFOLLOW) != 0 || !sameInode(atName, held)) return false;
  return ::unlinkat(folder, name.c_str(), 0) == 0;
}

int removeLeftovers(int folder, int depth) {
  const int own = ::openat(folder, ".", kWholeFolderFlags);
  if (own < 0) return 0;
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    ::close(own);
    return 0;
  }
  std::vector<std::string> leftovers;
  std::vector<std::string> folders;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Only a copy's name, or a folder to look into, is looked at: a folder
    // the user fills holds many thousands of other files.
    const bool copy = isNewName(name);
    if (!copy && (depth == 0 || (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN))) continue;
    struct stat st {};
    if (::fstatat(own, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && copy) leftovers.push_back(name);
    if (S_ISDIR(st.st_mode) && depth > 0) folders.push_back(name);
  }
  int removed = 0;
  for (const std::string& name : leftovers) removed += removeLeftover(own, name) ? 1 : 0;
  if (removed > 0) ::fsync(own);
  for (const std::string& name : folders) {
    const Descriptor below(::openat(own, name.c_str(), kWholeFolderFlags | O_NOFOLLOW));
    if (below.get() >= 0) removed += removeLeftovers(below.get(), depth - 1);
  }
  ::closedir(dir);
  return removed;
}

std::string damagedName(const std::string& name, std::time_t when, int number) {
  return asideName(name, "damaged", when, number);
}

}  // namespace base

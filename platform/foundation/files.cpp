#include "platform/foundation/files.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/folder.h"
#include "base/own_file.h"
#include "base/whole_file.h"
#include "platform/foundation/environment.h"
#include "platform/foundation/home_holder.h"
#include "platform/foundation/log.h"
#include "platform/foundation/user_defaults.h"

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

// What the password database gives the process's user as its home folder
// (getpwuid_r, as shells and libraries find it without HOME): looked up once
// per user, again after a failure that passes. Empty, with why in failure,
// when it gives none.
// Decision 218.
std::string passwordHome(std::string& failure) {
  struct Found {
    std::string home;
    std::string failure;
  };
  static std::mutex mutex;
  static auto* found = new std::map<uid_t, Found>();
  const uid_t uid = ::geteuid();
  std::lock_guard<std::mutex> lock(mutex);
  if (auto it = found->find(uid); it != found->end()) {
    failure = it->second.failure;
    return it->second.home;
  }
  const long bound = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(bound > 0 ? static_cast<size_t>(bound) : 16384);
  struct passwd entry {};
  struct passwd* user = nullptr;
  int error = 0;
  while ((error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &user)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  const std::string head = "no home directory: HOME is not set and the password database ";
  const std::string what = "; set HOME, or PLATFORM_HOME, to a folder of this user's";
  if (error != 0) {
    failure = head + "cannot be read (" + std::strerror(error) + ")" + what;
    return "";
  }
  Found result;
  if (user == nullptr) {
    result.failure = head + "has no entry for uid " + std::to_string(uid) + what;
  } else if (user->pw_dir == nullptr || user->pw_dir[0] != '/') {
    result.failure = head + "names no home folder for uid " + std::to_string(uid) + " (\"" +
                     (user->pw_dir ? user->pw_dir : "") + "\")" + what;
  } else {
    result.home = user->pw_dir;
  }
  found->emplace(uid, result);
  failure = result.failure;
  return result.home;
}

// Where the home is: the path set (tests), PLATFORM_HOME as named, or a
// folder of the application's own below the user's home folder, HOME, else
// the password database's.
struct HomePlace {
  std::string path;  // empty when there is none
  // For the default home: the user's home folder and the names of the
  // folders from it down to the home (".local", "share", the application's).
  std::string userHome;
  std::vector<std::string> below;
  std::string failure;  // why there is no home
};

HomePlace homePlace() {
  HomePlace place;
  {
    std::lock_guard<std::mutex> lock(homeMutex);
    place.path = homeOverride();
  }
  if (!place.path.empty()) return place;
  if (const char* env = std::getenv("PLATFORM_HOME"); env && *env) {
    place.path = env;
    return place;
  }
  std::string name = Bundle::mainBundle().bundleIdentifier();
  if (!safeFolderName(name)) name = "application";
  const char* home = std::getenv("HOME");
  std::string userHome = home && *home ? std::string(home) : passwordHome(place.failure);
  if (userHome.empty()) return place;
  while (userHome.size() > 1 && userHome.back() == '/') userHome.pop_back();
  place.below = {".local", "share", name};
  place.path = userHome == "/" ? "" : userHome;
  for (const std::string& each : place.below) place.path += "/" + each;
  place.userHome = std::move(userHome);
  return place;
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

// The path whose file the shared library works on for this thread, for the
// test faults: its steps are said by name in a folder.
thread_local const std::string* faultPath = nullptr;

class FaultPathSet {
 public:
  explicit FaultPathSet(const std::string& path) : was_(faultPath) { faultPath = &path; }
  ~FaultPathSet() { faultPath = was_; }
  FaultPathSet(const FaultPathSet&) = delete;
  FaultPathSet& operator=(const FaultPathSet&) = delete;

 private:
  const std::string* was_;
};

void sayOwnerNotKept(const std::string& path, const std::string& notice);

// Opens the file of its own at the folder's name through the library, the
// test faults of path applying to its steps; with fault set, fails with it
// instead (errno) and opens nothing.
int openOwnFileWithFaults(int folder, const std::string& name, const std::string& path, int fault, int flags,
                          mode_t mode, std::string& failure) {
  if (fault != 0) {
    errno = fault;
    return -1;
  }
  const FaultPathSet faults(path);
  std::string notice;
  const int fd = base::openOwnFileAt(folder, name, flags, failure, mode, nullptr, &notice);
  base::ErrorKept keep;
  sayOwnerNotKept(path, notice);
  return fd;
}

// The library's steps as the platform's operations: the making of a copy
// of its own is a write, a link or removal of a keeping aside a keeping aside.
int libraryFault(base::Step step, const std::string& name) {
  // The home's holder link, made only by the hold of the home.
  if (step == base::Step::kMakeHolder) return faultFor(homeDirectory() + "/" + name, FileOperation::kWrite);
  if (faultPath == nullptr) return 0;
  switch (step) {
    case base::Step::kMakeCopy: return faultFor(*faultPath, FileOperation::kWrite);
    case base::Step::kLink:
    case base::Step::kRemoveName: return faultFor(*faultPath, FileOperation::kKeepAside);
    default: return 0;
  }
}

std::string causeOf(int error) { return std::strerror(error); }

// "owned by uid <owner>, mode <permission bits in octal>".
std::string ownerAndMode(unsigned owner, unsigned mode) {
  char bits[8];
  std::snprintf(bits, sizeof bits, "%04o", mode & 07777);
  return "owned by uid " + std::to_string(owner) + ", mode " + bits;
}

// An error line said once per process for its key.
void sayOnce(const std::string& key, const std::string& line) {
  static std::mutex mutex;
  static auto* said = new std::set<std::string>();
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!said->insert(key).second) return;
  }
  logError(line);
}

// Says once per process for the file what of its owner and group a write
// could not keep (base::WholeFile::notice).
void sayOwnerNotKept(const std::string& path, const std::string& notice) {
  if (!notice.empty()) sayOnce("owner of " + path, "platform: the file " + path + ": " + notice);
}

std::string folder(const std::string& relative) {
  std::string path = homeDirectory() + "/" + relative;
  createDirectories(path);
  return path;
}

// The home as named (a home reached through a link is its user's choice),
// held open for the process: every folder below it is reached from this
// descriptor, and the home is never opened by its path again. Taken at the
// first use (made when missing with make), and again only when the home is
// set to another path (setHomeDirectory). One that is no longer the folder
// at its path, removed (rm -rf, a "reset data") or moved away (mv, a move to
// the trash) while it is held, is lost for the run: said once, nothing more
// is written in it or at its path (where another run may have made a home)
// in this run, and every folder of it fails to open with ENOENT. A
// duplicate for the caller, or -1 with errno set (ENOENT for the lost home).
std::mutex heldHomeMutex;
base::HeldFolder& heldHomeFolder() {
  static auto* held = new base::HeldFolder();
  return *held;
}
// How many times a home was taken in this process.
uint64_t& heldHomeTakings() {
  static uint64_t takings = 0;
  return takings;
}
// Why the held home is lost, for the run; empty while it is the home.
std::string& heldHomeLost() {
  static auto* lost = new std::string();
  return *lost;
}

// Whether the held home is still the folder at its path; when not, why
// (said once, and kept for the run). heldHomeMutex is held.
const std::string& lostHomeLocked(const base::HeldFolder& held, const std::string& home) {
  std::string& lost = heldHomeLost();
  if (!lost.empty() || !held.held()) return lost;
  struct stat status {};
  if (::fstat(held.fd(), &status) != 0) return lost;
  const bool removed = status.st_nlink == 0;
  bool moved = false;
  if (!removed) {
    // Looked at only to tell whether the path still names it: nothing is
    // reached through the path.
    struct stat atPath {};
    if (::stat(home.c_str(), &atPath) == 0) {
      moved = atPath.st_dev != status.st_dev || atPath.st_ino != status.st_ino;
    } else {
      moved = errno == ENOENT || errno == ENOTDIR;
    }
  }
  if (!removed && !moved) return lost;
  // Said once per home held (a folder made again at the path may take the
  // lost one's inode number: each taking is counted).
  const std::string key = "lost home " + home + " " + std::to_string(heldHomeTakings());
  if (removed) {
    lost = "the home directory " + home + " was removed while the application runs";
    // A copy put back at the path (a backup's restore) is what the next
    // start reads.
    struct stat atPath {};
    const bool putBack = ::stat(home.c_str(), &atPath) == 0 && S_ISDIR(atPath.st_mode);
    sayOnce(key, "platform: " + lost +
                     ": nothing more is written in this run, and a home made again at its path is not used; what "
                     "the run saves from now on is not kept, and the next start " +
                     (putBack ? "uses the home now at its path, as it is then"
                              : "begins with a new home, unless one is put back at its path"));
  } else {
    lost = "the home directory " + home + " was moved away while the application runs";
    sayOnce(key, "platform: " + lost +
                     ": nothing more is written in this run, where it went or at its path; what the run saves "
                     "from now on is not kept; to go on with what it holds, move it back to " + home +
                     " before the application starts again");
  }
  return lost;
}

// Why the home could not be taken as the user's own, with what to do;
// empty when it was, or failed for a cause errno tells.
std::string& heldHomeRefusal() {
  static auto* refusal = new std::string();
  return *refusal;
}

// What a thing that is not a folder is, for the words of a refusal.
std::string kindOf(mode_t mode) {
  if (S_ISREG(mode)) return "a file";
  if (S_ISLNK(mode)) return "a link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "a device or other special file";
}

// Whose a folder or link on the home's way is, for its rules: the user's
// own (this process's uid; for a run as root, also the owner of the user's
// home folder, whose folders a run under sudo keeps), root's (the system's
// own: root may read and change every file already), or another user's.
enum class Whose { kUsers, kRoots, kAnotherUsers };

Whose whoseIs(uid_t owner, uid_t user, uid_t homeOwner) {
  if (owner == user || (user == 0 && owner == homeOwner)) return Whose::kUsers;
  return owner == 0 ? Whose::kRoots : Whose::kAnotherUsers;
}

// The password database's entry for uid: its name and group; nothing when
// it has none.
struct UserEntry {
  std::string name;
  gid_t group = 0;
};
std::optional<UserEntry> userEntry(uid_t uid) {
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  int error = 0;
  while ((error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (error != 0 || found == nullptr) return std::nullopt;
  return UserEntry{found->pw_name ? found->pw_name : "", found->pw_gid};
}

// Whether gid is the user's private group, the user's alone: the group the
// password database gives the user, which names no other member and which
// no other user of the database has for theirs. A folder of root's that only
// that group may write in is no more another user's than root's own.
bool usersPrivateGroup(gid_t gid, uid_t user) {
  const auto own = userEntry(user);
  if (!own || own->group != gid) return false;
  std::vector<char> buffer(16384);
  struct group entry {};
  struct group* found = nullptr;
  int error = 0;
  while ((error = ::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (error != 0 || found == nullptr) return false;
  for (char** member = found->gr_mem; member && *member; ++member) {
    if (own->name != *member) return false;
  }
  // The enumeration of the database is one for the process.
  static std::mutex enumeration;
  std::lock_guard<std::mutex> lock(enumeration);
  bool alone = true;
  ::setpwent();
  std::vector<char> line(16384);
  struct passwd other {};
  struct passwd* next = nullptr;
  while (alone && ::getpwent_r(&other, line.data(), line.size(), &next) == 0 && next != nullptr) {
    alone = next->pw_uid == user || next->pw_gid != gid;
  }
  ::endpwent();
  return alone;
}

// "group <gid> (<name>)", or without the name when the database has none.
std::string groupNamed(gid_t gid) {
  std::vector<char> buffer(16384);
  struct group entry {};
  struct group* found = nullptr;
  const bool named = ::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
                     found->gr_name != nullptr;
  return "group " + std::to_string(gid) + (named ? std::string(" (") + found->gr_name + ")" : std::string());
}

// Where the link at name in folder leads, as its text says.
std::string linkTarget(int folder, const std::string& name) {
  std::vector<char> text(4096);
  const ssize_t length = ::readlinkat(folder, name.c_str(), text.data(), text.size());
  return length > 0 ? std::string(text.data(), static_cast<size_t>(length)) : std::string("(unreadable)");
}

constexpr const char* kElsewhere = "set PLATFORM_HOME to a folder of this user's";

// Why the thing at shown is not the user's own, or empty when it is:
// status is the thing's own (a folder, or a link) or, when target is
// given, what the user's or root's link at shown reaches. Used: a folder of
// the user's that others may not write in (a group's write is the user's
// choice, as a user-private group's umask gives it), a folder of root's
// that neither others nor a group other than the user's private group may
// write in, and a link of the user's or root's. The words say whose it is
// and give one action that changes only what is the user's own (its
// write taken from others); for what is another user's, root's or shared
// by every user they name a folder of the user's own instead, since a chown
// or chmod there would hand another user's data or a shared disk to this
// user, or take their write from the others.
// Decisions 249 and 273.
std::string notUsersOwn(const struct stat& status, const std::string& shown, uid_t user, uid_t homeOwner,
                        const std::optional<std::string>& target = std::nullopt, bool usersLink = false) {
  const Whose whose = whoseIs(status.st_uid, user, homeOwner);
  const std::string owned = ownerAndMode(status.st_uid, status.st_mode);
  const std::string orLink = usersLink ? "point the link at a folder of this user's, or " : "";
  if (S_ISLNK(status.st_mode)) {
    if (whose != Whose::kAnotherUsers) return "";
    return shown + " is a link owned by uid " + std::to_string(status.st_uid) + ", another user, to " +
           *target + ": that user chose where the application would keep its files, and could read and change "
           "them; " + kElsewhere;
  }
  const std::string what =
      target ? shown + " is a link to " + *target + ", a folder " + owned : "the folder " + shown + " is " + owned;
  if (whose == Whose::kAnotherUsers) {
    return what + ": it is another user's, and what the application keeps there would be that user's to read and "
                  "change; " + orLink + kElsewhere;
  }
  if ((status.st_mode & S_IWOTH) != 0 && (status.st_mode & S_ISVTX) != 0) {
    return what + ", which every user may write in: another user could put files there or take the names the "
                  "application keeps; " + orLink + kElsewhere;
  }
  if (whose == Whose::kRoots) {
    if ((status.st_mode & S_IWOTH) != 0) {
      return what + ", which every user may write in: another user could read and change what the application "
                    "keeps there; " + orLink + kElsewhere;
    }
    if ((status.st_mode & S_IWGRP) != 0 && !usersPrivateGroup(status.st_gid, user)) {
      return what + ", which the members of " + groupNamed(status.st_gid) +
             " may write in: another user could read and change what the application keeps there; " + orLink +
             kElsewhere;
    }
    return "";
  }
  if ((status.st_mode & S_IWOTH) != 0) {
    return what + ": other users may write in it; take their write away (chmod o-w " + shown + "); or " +
           kElsewhere;
  }
  return "";
}

// The folder called name in folder, opened as the user's own (see
// takeOwnHome); made when missing with make. -1 with errno and the refusal
// set when it is not.
// Decisions 218, 249 and 273.
int openOwnHomeStep(int folder, const std::string& name, const std::string& shown, bool make, uid_t homeOwner,
                    std::string& refusal) {
  const uid_t user = ::geteuid();
  for (int attempt = 0; attempt < 4; ++attempt) {
    struct stat at {};
    if (::fstatat(folder, name.c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT || !make) return -1;
      if (const int made = base::makeFolderAt(folder, name, 0700); made != 0 && made != EEXIST) {
        // A folder above where the user may not make the application's own:
        // the user's own takes its write back; one of root's (used as it
        // is) has it made once by root for the user.
        struct stat above {};
        if ((made == EACCES || made == EPERM) && ::fstat(folder, &above) == 0) {
          const std::string to = std::to_string(user);
          const std::string where = shown.substr(0, shown.rfind('/'));
          refusal = "the folder " + where + " is " + ownerAndMode(above.st_uid, above.st_mode) +
                    " and does not let uid " + to + " make " + name + " in it; " +
                    (whoseIs(above.st_uid, user, homeOwner) == Whose::kUsers
                         ? "give the folder its write back (chmod u+w " + where + ")"
                         : "make it for this user (mkdir " + shown + " && chown " + to + " " + shown + ")") +
                    ", or " + kElsewhere;
        }
        errno = made;
        return -1;
      }
      continue;
    }
    const bool link = S_ISLNK(at.st_mode);
    if (!S_ISDIR(at.st_mode) && !link) {
      refusal = shown + " is not a folder but " + kindOf(at.st_mode) + "; move it out of the way, or " + kElsewhere;
      errno = ENOTDIR;
      return -1;
    }
    const std::optional<std::string> target = link ? std::optional<std::string>(linkTarget(folder, name))
                                                   : std::nullopt;
    if (refusal = notUsersOwn(at, shown, user, homeOwner, target); !refusal.empty()) {
      errno = EPERM;
      return -1;
    }
    const bool usersLink = link && whoseIs(at.st_uid, user, homeOwner) == Whose::kUsers;
    // A link of the user's is followed (a folder kept on another disk); what
    // it reaches is looked at as it is opened.
    base::Descriptor next(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (next.get() < 0) {
      const int error = errno;
      if (!link && error == ENOENT) continue;  // changed meanwhile: looked at again
      struct stat reached {};
      if (link && (error == EACCES || error == EPERM) && ::fstatat(folder, name.c_str(), &reached, 0) == 0 &&
          S_ISDIR(reached.st_mode)) {
        // What the link reaches may not be opened by this user: another
        // user's folder is said as theirs.
        refusal = notUsersOwn(reached, shown, user, homeOwner, target, usersLink);
      }
      const std::string pointIt = usersLink ? "point the link at a folder of this user's, or " : "";
      const std::string cannotOpen = "cannot be opened by uid " + std::to_string(user) + " (" + causeOf(error) + "); ";
      if (refusal.empty() && link) {
        std::string which;
        if (error == ENOENT) {
          which = "is not there (" + causeOf(error) + "): if it leads to a disk, mount that disk; or ";
        } else if (error == ENOTDIR) {
          which = "is not a folder; " + pointIt;
        } else {
          which = cannotOpen + pointIt;
        }
        refusal = shown + " is a link to " + *target + ", which " + which + kElsewhere;
      } else if (refusal.empty() && (error == EACCES || error == EPERM)) {
        const bool own = whoseIs(at.st_uid, user, homeOwner) == Whose::kUsers;
        refusal = "the folder " + shown + " is " + ownerAndMode(at.st_uid, at.st_mode) + " and " + cannotOpen +
                  (own ? "give the folder its access back (chmod u+rwx " + shown + "), or " : "") + kElsewhere;
      }
      errno = error;
      return -1;
    }
    struct stat reached {};
    if (::fstat(next.get(), &reached) != 0) return -1;
    // A folder swapped for a link between the look and the open: looked at
    // again.
    if (!link && (reached.st_dev != at.st_dev || reached.st_ino != at.st_ino)) continue;
    if (refusal = notUsersOwn(reached, shown, user, homeOwner, target, usersLink); !refusal.empty()) {
      errno = EPERM;
      return -1;
    }
    return next.release();
  }
  errno = ENOENT;
  return -1;
}

// The default home taken as the user's: the user's home folder opened as
// named (never made: a home folder the password database names and no one
// made stays missing), then each folder below it (".local", "share", the
// application's) opened in the one above (openOwnHomeStep): a folder of one
// of the user's uids (this process's, or the owner of the user's home
// folder, which a run as root under sudo keeps the folders of) that others
// cannot write, or a link of the user's to one. A missing one is made (mode
// 0700, given the owner of the folder above as the home's folders are).
// Anything else is refused, nothing made in it: a folder another user made
// first where the home belongs would see and change every file of the
// application, and a link that user put there would take the home where
// the user wants.
// Decisions 182 and 218.
base::HeldFolder takeOwnHome(const HomePlace& place, bool make, std::string& refusal) {
  base::Descriptor folder(::open(place.userHome.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat status {};
  if (folder.get() < 0 || ::fstat(folder.get(), &status) != 0) {
    const int error = errno;
    refusal = "the user's home folder " + place.userHome + " cannot be opened (" + causeOf(error) +
              "); set HOME, or PLATFORM_HOME, to a folder of this user's";
    errno = error;
    return base::HeldFolder();
  }
  std::string shown = place.userHome == "/" ? "" : place.userHome;
  for (const std::string& name : place.below) {
    shown += "/" + name;
    base::Descriptor next(openOwnHomeStep(folder.get(), name, shown, make, status.st_uid, refusal));
    if (next.get() < 0) return base::HeldFolder();
    folder = std::move(next);
  }
  return base::HeldFolder(std::move(folder), place.path);
}

int heldHome(bool make) {
  const HomePlace place = homePlace();
  const std::string& home = place.path;
  std::lock_guard<std::mutex> lock(heldHomeMutex);
  base::HeldFolder& held = heldHomeFolder();
  if (held.held() && held.path() == home) {
    if (!lostHomeLocked(held, home).empty()) {
      errno = ENOENT;
      return -1;
    }
    return ::fcntl(held.fd(), F_DUPFD_CLOEXEC, 0);
  }
  std::string& refusal = heldHomeRefusal();
  refusal.clear();
  if (home.empty()) {
    refusal = place.failure;
    errno = ENOENT;
    return -1;
  }
  std::string failure;
  base::HeldFolder taken = place.userHome.empty() ? base::HeldFolder::open(home, make, 0777, failure)
                                                  : takeOwnHome(place, make, refusal);
  if (!taken.held()) return -1;
  held = std::move(taken);
  ++heldHomeTakings();
  heldHomeLost().clear();
  return ::fcntl(held.fd(), F_DUPFD_CLOEXEC, 0);
}

// The names of the folders from the home down to path when path lies in the
// home (none for the home itself); nothing when it lies elsewhere. Without
// a home (none found) every absolute path is taken as the home's, so
// nothing is made or reached by a path built on the missing home ("" +
// "/Documents").
std::optional<std::vector<std::string>> namesBelowHome(const std::string& path) {
  std::string home = homeDirectory();
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (path.compare(0, home.size(), home) != 0) return std::nullopt;
  if (path.size() > home.size() && path[home.size()] != '/') return std::nullopt;
  std::vector<std::string> names;
  size_t at = home.size();
  while (at < path.size()) {
    const size_t next = std::min(path.find('/', at + 1), path.size());
    std::string name = path.substr(at + 1, next - at - 1);
    at = next;
    if (name.empty() || name == ".") continue;
    if (name == "..") return std::nullopt;
    names.push_back(std::move(name));
  }
  return names;
}

using base::renameWithoutReplacing;

bool somethingAt(int dir, const std::string& name) {
  struct stat status {};
  return ::fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

// The names a thing called name is kept aside under in its folder, in the
// order they are tried: "<stem>-damaged-<UTC stamp>[-<n>]<extension>".
class AsideNames {
 public:
  static constexpr int kTries = 100;

  static std::optional<AsideNames> of(const std::string& name, std::string* failure) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
      *failure = "no file name in " + name;
      return std::nullopt;
    }
    AsideNames names;
    names.name_ = name;
    names.when_ = std::time(nullptr);
    return names;
  }

  // The name of the try'th place (1 first).
  std::string at(int number) const { return base::damagedName(name_, when_, number); }

 private:
  std::string name_;
  std::time_t when_ = 0;
};

// Flushes a folder's entries (a file made, renamed, linked or removed in
// it) to the disk. Best effort: what was done is done either way.
void syncFolder(int dir) { ::fsync(dir); }

std::string describeNotAFolder(int parent, const std::string& name) {
  struct stat status {};
  if (::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return "not a directory";
  if (S_ISLNK(status.st_mode)) return "a link, which is not followed";
  if (S_ISREG(status.st_mode)) return "a file";
  return "not a directory";
}

// The folder called name in parent, opened without following a link; made
// when missing and make is set. What is at the name and is not a directory
// of its own (a link, a file, a FIFO) is renamed aside, the thing itself and
// never what a link reaches, and a new folder is made there, said in one
// error line naming shown (the folder's path) after the folder is made, or
// with the reason it could not be (the write fault of shown applies). -1 with *error set when it
// cannot be opened.
int openFolderStep(int parent, const std::string& name, const std::string& shown, bool make, int* error) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    *error = errno;
    if (*error == ENOENT) {
      if (!make) return -1;
      if (const int made = base::makeFolderAt(parent, name, 0777); made != 0 && made != EEXIST) {
        *error = made;
        return -1;
      }
      continue;
    }
    if (*error != ELOOP && *error != ENOTDIR) return -1;
    const std::string what = describeNotAFolder(parent, name);
    const std::string head = "platform: the folder " + shown + " is not a directory of its own (" + what + "): ";
    std::string cause;
    const auto names = AsideNames::of(name, &cause);
    std::optional<std::string> aside;
    bool gone = false;  // moved by another thread meanwhile: looked at again
    for (int number = 1; names && number <= AsideNames::kTries && !aside && !gone; ++number) {
      const int moved = renameWithoutReplacing(parent, name, names->at(number));
      if (moved == 0) {
        aside = names->at(number);
      } else if (moved == ENOENT) {
        gone = true;
      } else if (moved != EEXIST) {
        cause = causeOf(moved);
        break;
      }
    }
    if (gone) continue;
    if (!aside) {
      logError(head + "not kept aside (" + (cause.empty() ? "no free name beside it" : cause) +
               "), so nothing is made there");
      return -1;
    }
    syncFolder(parent);
    // Said once the folder is made, or with the reason it could not be (a
    // full disk, no inode left).
    const std::string kept = head + "kept as " + std::filesystem::path(shown).parent_path().string() + "/" + *aside;
    int made = faultFor(shown, FileOperation::kWrite);
    if (made == 0) made = base::makeFolderAt(parent, name, 0777);
    if (made == EEXIST) made = 0;
    if (made != 0) {
      logError(kept + "; a new folder cannot be made at its name (" + causeOf(made) + ")");
      *error = made;
      return -1;
    }
    logError(kept + "; a new folder is made at its name");
  }
  return -1;
}

// The folder at path: one of the home reached from the held home one name
// at a time (openFolderStep), any other opened as named. -1 with *error set
// when it cannot be opened.
int openFolderAtPath(const std::string& path, bool make, int* error) {
  const auto names = namesBelowHome(path);
  if (!names) {
    std::string failure;
    base::HeldFolder folder = base::HeldFolder::open(path, make, 0777, failure);
    if (!folder.held()) *error = errno;
    return folder.held() ? ::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0) : -1;
  }
  int fd = heldHome(make);
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  // A run as root gives a folder of its own that an older run as root left
  // in the home back to the home's owner, as it gives what it makes there.
  const base::Descriptor home(base::mayGiveAway() && !names->empty() ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1);
  std::string shown = homeDirectory();
  for (const std::string& name : *names) {
    shown += "/" + name;
    const int next = openFolderStep(fd, name, shown, make, error);
    ::close(fd);
    if (next < 0) return -1;
    if (std::string notice; home.get() >= 0 && base::giveBackRootsOwn(next, home.get(), notice)) {
      sayOnce("owner of " + shown, "platform: the folder " + shown + ": " + notice);
    }
    fd = next;
  }
  return fd;
}

std::string folderText(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

}  // namespace

FileFolder::FileFolder(const std::string& path, bool make)
    : name_(std::filesystem::path(path).filename().string()), folder_(folderText(path)) {
  if (name_.empty() || name_ == "." || name_ == "..") {
    error_ = EISDIR;
    return;
  }
  fd_ = openFolderAtPath(folder_, make, &error_);
}

FileFolder::FileFolder(const std::string& path, AsNamed)
    : name_(std::filesystem::path(path).filename().string()), folder_(folderText(path)) {
  if (name_.empty() || name_ == "." || name_ == "..") {
    error_ = EISDIR;
    return;
  }
  std::string failure;
  base::HeldFolder folder = base::HeldFolder::open(folder_, false, 0777, failure);
  if (!folder.held()) {
    error_ = errno;
    return;
  }
  fd_ = ::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd_ < 0) error_ = errno;
}

FileFolder::~FileFolder() {
  if (fd_ >= 0) ::close(fd_);
}

std::string homeDirectory() { return homePlace().path; }

void setHomeDirectory(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(homeMutex);
    homeOverride() = path;
  }
  // The home set is taken at its next use, even at the same path, and its
  // settings read anew.
  {
    std::lock_guard<std::mutex> lock(heldHomeMutex);
    heldHomeFolder() = base::HeldFolder();
    heldHomeLost().clear();
    heldHomeRefusal().clear();
  }
  UserDefaults::forgetAllForTesting();
}

std::string homeLostCause() {
  const std::string home = homeDirectory();
  std::lock_guard<std::mutex> lock(heldHomeMutex);
  const base::HeldFolder& held = heldHomeFolder();
  if (!held.held() || held.path() != home) return "";
  return lostHomeLocked(held, home);
}

bool homeRemoved() {
  if (homeLostCause().empty()) return false;
  std::lock_guard<std::mutex> lock(heldHomeMutex);
  struct stat status {};
  return heldHomeFolder().held() && ::fstat(heldHomeFolder().fd(), &status) == 0 && status.st_nlink == 0;
}

std::string documentsDirectory() { return folder("Documents"); }
std::string cachesDirectory() { return folder("Library/Caches"); }
std::string preferencesDirectory() { return folder("Library/Preferences"); }

std::optional<std::string> containerDirectoryForApplicationGroup(const std::string& identifier) {
  if (!safeFolderName(identifier)) return std::nullopt;
  const std::string groups = homeDirectory() + "/AppGroups";
  const std::string path = groups + "/" + identifier;
  // Other users of the machine see neither the groups nor their files; the
  // modes are set on the folders opened, never through a name. A folder
  // whose mode cannot be set (another user's) is used as it is.
  for (const std::string& each : {groups, path}) {
    int error = 0;
    const int fd = openFolderAtPath(each, true, &error);
    if (fd < 0) return std::nullopt;
    const int fault = faultFor(each, FileOperation::kSetMode);
    const int refused = fault != 0 ? fault : (::fchmod(fd, 0700) == 0 ? 0 : errno);
    struct stat status {};
    if (refused != 0 && ::fstat(fd, &status) == 0 && (status.st_mode & 07777) != 0700) {
      sayOnce(each, "platform: the folder " + each + " is " + ownerAndMode(status.st_uid, status.st_mode) +
                        ": its mode cannot be set to 0700 (" + causeOf(refused) + "); it is used as it is");
    }
    ::close(fd);
  }
  return path;
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool createDirectories(const std::string& path) {
  int error = 0;
  const int fd = openFolderAtPath(path, true, &error);
  if (fd < 0) {
    errno = error;
    return false;
  }
  ::close(fd);
  return true;
}

namespace {

// Writes the whole file at path by the one writer, its bytes put by fill:
// as writeFileAtomically says; with make, missing folders are made.
bool writeWhole(const std::string& path, bool make, const std::function<int(base::WholeFile&)>& fill,
                std::string* failure) {
  const auto fail = [failure](const std::string& cause) {
    if (failure) *failure = cause;
    return false;
  };
  const FileFolder folder(path, make);
  if (folder.name().empty()) return fail("no file name in " + path);
  if (folder.fd() < 0) {
    const std::string lost = folder.error() == ENOENT && namesBelowHome(path) ? homeLostCause() : std::string();
    return fail(lost.empty() ? causeOf(folder.error()) : lost);
  }
  if (const int fault = faultFor(path, FileOperation::kWrite)) return fail(causeOf(fault));
  base::WholeFile file(folder.fd(), folder.name(), 0600);
  if (fill(file) == 0) file.commit();
  sayOwnerNotKept(path, file.notice());
  return file.error() == 0 || fail(file.failure());
}

}  // namespace

bool writeFileAtomically(const std::string& path, std::string_view data, std::string* failure) {
  return writeWhole(path, false, [data](base::WholeFile& file) { return file.write(data); }, failure);
}

bool copyFileAtomically(int from, const std::string& path, std::string* failure) {
  return writeWhole(path, true, [from](base::WholeFile& file) { return file.copyFrom(from); }, failure);
}

int writeAll(int fd, std::string_view data) { return base::writeAll(fd, data.data(), data.size()); }

namespace {

FileRead failedRead(FileRead::Outcome outcome, std::string cause, int errorNumber) {
  FileRead result;
  result.outcome = outcome;
  result.failure = std::move(cause);
  result.errorNumber = errorNumber;
  return result;
}

// Whether the file is this process's own and its mode refuses its owner
// reading. Only then is a refused open damage (another user's file is not
// ours, see notOurs); a refusal its mode does not explain (a security
// module, a file system that refuses) passes.
bool modeRefusesReading(const FileFolder& folder) {
  struct stat status {};
  if (::fstatat(folder.fd(), folder.name().c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISLNK(status.st_mode)) return false;
  return status.st_uid == ::geteuid() && (status.st_mode & S_IRUSR) == 0;
}

// Another user's file at the folder's name, with its owner and mode: a
// refused open of it is no damage (FileRead::Outcome::kNotOurs).
std::optional<FileRead> notOurs(const FileFolder& folder, int error) {
  struct stat status {};
  if (::fstatat(folder.fd(), folder.name().c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (S_ISLNK(status.st_mode) || status.st_uid == ::geteuid()) return std::nullopt;
  return failedRead(FileRead::Outcome::kNotOurs, ownerAndMode(status.st_uid, status.st_mode), error);
}

// What an open that failed with error tells: nothing there, what is there
// (damage), another user's file, or nothing about the file (a passing
// error).
FileRead failedOpen(int error, bool followsLinks, const FileFolder& folder, const std::string& cause = "") {
  switch (error) {
    case ENOENT: return FileRead();
    case ENXIO:  // a socket, or a device with nothing behind it
      return failedRead(FileRead::Outcome::kDamaged, "not a regular file", error);
    case ELOOP:
      return failedRead(FileRead::Outcome::kDamaged,
                        followsLinks ? causeOf(error) : "a link, which is not followed", error);
    case EACCES:
    case EPERM:
      if (auto other = notOurs(folder, error)) return *other;
      return failedRead(modeRefusesReading(folder) ? FileRead::Outcome::kDamaged : FileRead::Outcome::kPassingError,
                        causeOf(error), error);
    default: return failedRead(FileRead::Outcome::kPassingError, cause.empty() ? causeOf(error) : cause, error);
  }
}

// Opens a file in folder, looking at what is there as it is opened: a
// regular file, or -1 with what was found in *found. Without blocking (a
// FIFO planted at the name is refused instead of waiting for a writer that
// never comes); with ownFile, a link at the name is not followed. The read
// fault of path applies.
int openRegularFile(const FileFolder& folder, const std::string& path, int flags, mode_t mode, size_t maxBytes,
                    bool ownFile, FileRead* found, struct stat* status) {
  const int fault = faultFor(path, FileOperation::kRead);
  if (folder.fd() < 0 && fault == 0) {
    *found = folder.error() == ENOENT ? FileRead()
                                       : failedRead(FileRead::Outcome::kPassingError, causeOf(folder.error()),
                                                    folder.error());
    return -1;
  }
  const int writeFault = (flags & O_ACCMODE) != O_RDONLY ? faultFor(path, FileOperation::kOpenToWrite) : 0;
  flags |= O_CLOEXEC | O_NONBLOCK | (ownFile ? O_NOFOLLOW : 0);
  const int fd = fault != 0 || writeFault != 0 ? (errno = fault != 0 ? fault : writeFault, -1)
                                              : ::openat(folder.fd(), folder.name().c_str(), flags, mode);
  if (fd < 0) {
    const int error = errno;
    *found = failedOpen(error, !ownFile, folder);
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
  if (static_cast<uint64_t>(status->st_size) > maxBytes) {
    return refuse(FileRead::Outcome::kDamaged, "larger than " + std::to_string(maxBytes) + " bytes", 0);
  }
  return fd;
}

}  // namespace

namespace {

// The whole regular file at the name in folder (see readFileReporting).
FileRead readFileIn(const FileFolder& folder, const std::string& path, size_t maxBytes) {
  FileRead result;
  struct stat status {};
  const int fd = openRegularFile(folder, path, O_RDONLY, 0, maxBytes, false, &result, &status);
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

}  // namespace

FileRead readFileReporting(const std::string& path, size_t maxBytes) {
  return readFileIn(FileFolder(path), path, maxBytes);
}

FileRead readFileAsNamed(const std::string& path, size_t maxBytes) {
  return readFileIn(FileFolder(path, FileFolder::AsNamed{}), path, maxBytes);
}

FileRead inspectFile(const std::string& path) {
  FileRead result;
  struct stat status {};
  const FileFolder folder(path);
  const int fd =
      openRegularFile(folder, path, O_RDONLY, 0, std::numeric_limits<size_t>::max(), true, &result, &status);
  if (fd < 0) return result;
  ::close(fd);
  result.outcome = FileRead::Outcome::kRead;
  return result;
}

int openOwnFile(const std::string& path, int flags, unsigned mode, FileRead* found) {
  const FileFolder folder(path);
  int fault = faultFor(path, FileOperation::kRead);
  if (fault == 0 && (flags & O_ACCMODE) != O_RDONLY) fault = faultFor(path, FileOperation::kOpenToWrite);
  if (folder.fd() < 0 && fault == 0) {
    *found = folder.error() == ENOENT ? FileRead()
                                       : failedRead(FileRead::Outcome::kPassingError, causeOf(folder.error()),
                                                    folder.error());
    return -1;
  }
  std::string failure;
  const int fd = openOwnFileWithFaults(folder.fd(), folder.name(), path, fault, flags, mode, failure);
  if (fd >= 0) {
    // Written in place: a file of root's own that an older run as root left
    // in a user's folder is the user's once a run as root writes it.
    if (std::string notice; (flags & O_ACCMODE) != O_RDONLY && base::giveBackRootsOwn(fd, folder.fd(), notice)) {
      sayOwnerNotKept(path, notice);
    }
    *found = FileRead();
    found->outcome = FileRead::Outcome::kRead;
    return fd;
  }
  // What is at the name is told by the error number (the library's copy of
  // its own never gives one that tells it): a second name that cannot be
  // given a copy of its own now (a full disk) is a passing error, said in
  // the library's words, and nothing is written into it.
  const int error = errno;
  if (fault == 0 && error == EISDIR) {
    *found = failedRead(FileRead::Outcome::kDamaged, "a directory, not a file", 0);
  } else if (fault == 0 && error == EINVAL) {
    *found = failedRead(FileRead::Outcome::kDamaged, "not a regular file", 0);
  } else {
    *found = failedOpen(error, false, folder, fault == 0 ? failure : std::string());
  }
  return -1;
}

std::string FileRead::unreadable() const {
  return outcome == Outcome::kNotOurs ? "is " + failure : "cannot be read (" + failure + ")";
}

std::optional<std::string> readFile(const std::string& path, size_t maxBytes) {
  FileRead found = readFileReporting(path, maxBytes);
  if (!found.read()) return std::nullopt;
  return std::move(found.data);
}

namespace {

// The damaged file at path gives its place to whole: see
// settleFileNotReadWhole. Where the damaged file is now, or nothing with the
// cause in *failure (the damaged file is then at path as it was).
std::optional<std::string> replaceWithWholePart(const std::string& path, const std::string& whole,
                                                std::string* failure) {
  const FileFolder folder(path);
  std::string cause;
  const auto names = AsideNames::of(folder.name(), &cause);
  if (!names) {
    *failure = cause;
    return std::nullopt;
  }
  if (folder.fd() < 0) {
    *failure = causeOf(folder.error());
    return std::nullopt;
  }
  base::WholeFile file(folder.fd(), folder.name(), 0600);
  const int fault = faultFor(path, FileOperation::kWrite);
  if (fault != 0 || file.write(whole) != 0) {
    *failure = "what is whole of it cannot be written: " + causeOf(fault != 0 ? fault : file.error());
    return std::nullopt;
  }
  // A second link of the damaged file at a free name aside (a link never
  // replaces what is there), once the whole part is flushed; the name keeps
  // the damaged file until the rename.
  std::optional<std::string> aside;
  std::string asideFailure;
  const int error = file.commit(base::WholeFile::Replace::kAny, [&]() -> int {
    if (const int fault = faultFor(path, FileOperation::kKeepAside); fault != 0) return fault;
    for (int number = 1; number <= AsideNames::kTries && !aside; ++number) {
      const std::string candidate = names->at(number);
      if (::linkat(folder.fd(), folder.name().c_str(), folder.fd(), candidate.c_str(), 0) == 0) {
        aside = candidate;
      } else if (errno != EEXIST) {
        return errno;
      }
    }
    if (aside) return 0;
    asideFailure = "no free name beside it";
    return EEXIST;
  });
  sayOwnerNotKept(path, file.notice());
  if (error != 0) {
    if (aside) ::unlinkat(folder.fd(), aside->c_str(), 0);
    *failure = asideFailure.empty() ? causeOf(error) : asideFailure;
    return std::nullopt;
  }
  return folder.folder() + "/" + *aside;
}

}  // namespace

std::optional<std::string> keepFileAside(const std::string& path, std::string* failure,
                                         const std::vector<std::string>& companionSuffixes) {
  const auto fail = [failure](const std::string& cause) -> std::optional<std::string> {
    if (failure) *failure = cause;
    return std::nullopt;
  };
  const FileFolder folder(path);
  std::string cause;
  const auto names = AsideNames::of(folder.name(), &cause);
  if (!names) return fail(cause);
  if (const int fault = faultFor(path, FileOperation::kKeepAside); fault != 0) return fail(causeOf(fault));
  if (folder.fd() < 0) return fail(causeOf(folder.error()));
  const int dir = folder.fd();
  const std::string& name = folder.name();
  std::vector<std::string> companions;
  for (const std::string& suffix : companionSuffixes) {
    if (!suffix.empty() && somethingAt(dir, name + suffix)) companions.push_back(suffix);
  }
  for (int number = 1; number <= AsideNames::kTries; ++number) {
    const std::string aside = names->at(number);
    // Never over something already there: an earlier file kept aside stays,
    // and so do its companions.
    bool taken = somethingAt(dir, aside);
    for (const std::string& suffix : companionSuffixes) taken = taken || somethingAt(dir, aside + suffix);
    if (taken) continue;
    if (companions.empty()) {
      const int error = renameWithoutReplacing(dir, name, aside);
      if (error == EEXIST) continue;
      if (error != 0) return fail(causeOf(error));
      syncFolder(dir);
      return folder.folder() + "/" + aside;
    }
    // The file and its companions leave together (base::moveTogether):
    // each gets a second link at the name aside, the companions first, then
    // the file, so a journal is never at a name without its file; then the
    // file's old name goes, then the companions'.
    std::vector<std::pair<std::string, std::string>> moves;
    for (const std::string& suffix : companions) moves.emplace_back(name + suffix, aside + suffix);
    moves.emplace_back(name, aside);
    size_t which = 0;
    int error = 0;
    {
      const FaultPathSet faults(path);
      error = base::moveTogether(dir, moves, &which);
    }
    if (error == EEXIST) continue;
    if (error != 0) {
      const std::string failed = which < moves.size() - 1 ? folder.folder() + "/" + moves[which].first : path;
      return fail(failed == path ? causeOf(error) : failed + ": " + causeOf(error));
    }
    return folder.folder() + "/" + aside;
  }
  return fail("no free name beside it");
}

std::string settleFileNotReadWhole(const std::string& path, const FileRead& found, const std::string& head,
                                   const std::string& kept, const std::string& held, const std::string* whole) {
  if (found.passingError()) {
    logError(head + "left as it is, so nothing is written over it in this run");
    return "the file at its name could not be read (" + found.failure + ")";
  }
  if (found.notOurs()) {
    // A file opened again and again in a run (a suite no one holds) is
    // said once.
    sayOnce(path, head + "not read in this run and nothing is written over it; give it back with chown " +
                      std::to_string(::geteuid()) + " " + path);
    return "the file at its name is " + found.failure;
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

namespace {

// The first folder on path's way that is there and is not a folder, said
// with what it is ("<folder> on its way is not a folder but a file"); empty
// when there is none.
std::string notAFolderOnTheWay(const std::string& path) {
  for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    const std::string folder = path.substr(0, at);
    struct stat status {};
    if (at != std::string::npos && ::stat(folder.c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) {
      return folder + " on its way is not a folder but " + kindOf(status.st_mode);
    }
    if (at == std::string::npos) return "";
  }
}

}  // namespace

namespace {

// The homes this process holds: the process that took each (a child made by
// fork shares its descriptors, not its hold) and the descriptors, open until
// the process ends.
struct HomeHeld {
  pid_t process;
  int lock;
  int lockFile;
  int folder;      // the home, for its holder link
  int guard;       // the host's guard of the holder link
  bool linked;     // the holder link names this process
};
std::mutex holdsMutex;
std::map<std::string, HomeHeld>& homeHolds() {
  static auto* held = new std::map<std::string, HomeHeld>();
  return *held;
}

// At the end of the process: the holder links it made go.
void releaseHomeHolds() {
  std::lock_guard<std::mutex> lock(holdsMutex);
  for (const auto& [home, held] : homeHolds()) {
    if (held.process == ::getpid() && held.linked) home_holder::release(held.folder);
  }
}

// Why the home at home, open as homeFolder, cannot be opened or made.
std::string homeOpenRefusal(const std::string& home, int error) {
  std::string refusal;
  {
    std::lock_guard<std::mutex> refusalLock(heldHomeMutex);
    refusal = heldHomeRefusal();
  }
  if (!refusal.empty()) return home.empty() ? refusal : "home directory " + home + " cannot be used: " + refusal;
  const std::string cause = causeOf(error);
  const std::string head = "home directory " + home + " cannot be used: ";
  struct stat status {};
  if (::stat(home.c_str(), &status) != 0) {
    const std::string notFolder = error == ENOTDIR ? notAFolderOnTheWay(home) : std::string();
    return head + (notFolder.empty() ? "it does not exist and cannot be made" : notFolder) + " (" + cause + ")";
  }
  if (!S_ISDIR(status.st_mode)) return head + "it exists and is not a directory (" + cause + ")";
  return head + "it cannot be opened (" + cause + ")";
}

// Opens the home's lock file in the home open as home, as a file of its own:
// the descriptor (-1 with errno EROFS on a read-only file system), or the
// refusal in failure.
int openHomeLockFile(int home, const std::string& path, std::string& refusal) {
  const std::string lockFile = std::string("its lock file ") + kHomeLockFileName;
  const int fault = faultFor(path, FileOperation::kWrite);
  std::string failure;
  const int fd = openOwnFileWithFaults(home, kHomeLockFileName, path, fault, O_WRONLY | O_CREAT, 0600, failure);
  const int openError = fd < 0 ? errno : 0;
  if (fd >= 0 || openError == EROFS) {
    errno = openError;
    return fd;
  }
  if (openError == ELOOP) {
    refusal = lockFile + " is a symbolic link, which is not followed (" + causeOf(openError) + ")";
  } else if (openError == EINVAL && fault == 0) {
    struct stat status {};
    const bool fifo = ::fstatat(home, kHomeLockFileName, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                      S_ISFIFO(status.st_mode);
    refusal = lockFile + " is not a regular file (" + (fifo ? "a FIFO" : "a special file") + ")";
  } else {
    refusal = lockFile + " cannot be opened for writing (" +
              (openError == EISDIR || failure.empty() ? causeOf(openError) : failure) + ")";
  }
  return -1;
}

// The lock on the lock file (an open file description's) where the folder
// takes none: 0, or the error number (EAGAIN, EACCES: another holds it).
int lockHomeLockFile(int fd, const std::string& path) {
  const int fault = faultFor(path, FileOperation::kLock);
  if (fault != 0) return fault;
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_SETLK, &whole) == 0 ? 0 : errno;
}

// The home's guard beyond the lock on its folder (lockError: why that was
// not taken, 0 when it was) for the home open as home, at path, with its
// lock file open as lockFile (-1 on a read-only file system): a file system
// that takes no lock on a folder (flock) may take one on a file (a network
// disk that forwards only those), and the lock file's own lock keeps a
// second copy out then; where it takes none at all, the holder link. A
// process that holds a lock looks at the link too. A read-only home takes
// no link: said in notices.
home_holder::Step guardHome(int home, const std::string& path, int lockError, int lockFile,
                            std::vector<std::string>& notices) {
  const std::string lockPath = path + "/" + kHomeLockFileName;
  const int fileLockError = lockError == 0 || lockFile < 0 ? lockError : lockHomeLockFile(lockFile, lockPath);
  if (fileLockError == EAGAIN || fileLockError == EACCES) {
    home_holder::Step step;
    step.outcome = home_holder::Step::Outcome::kHeldByAnother;
    step.words =
        "home directory " + path + " is in use by another process of the application (" + causeOf(fileLockError) +
        "): " + kQuitTheOtherCopy;
    return step;
  }
  if (fileLockError == 0) return home_holder::lookWithLock(home, path);
  if (lockFile >= 0) return home_holder::take(home, path, lockError);
  notices.push_back("the home directory " + path + " is on a file system that takes no lock (" + causeOf(lockError) +
                    "), as a network disk whose lock service is not running: a second copy of the application "
                    "started on this home is not kept out, and the two would write over each other's files; " +
                    std::string(kHomeOnADiskWithLocks));
  return home_holder::Step();
}

}  // namespace

HomeHold holdHomeDirectory() {
  const std::string home = homeDirectory();
  std::lock_guard<std::mutex> lock(holdsMutex);
  HomeHold result;
  auto& held = homeHolds();
  if (auto it = held.find(home); it != held.end()) {
    if (it->second.process == ::getpid()) {
      result.outcome = HomeHold::Outcome::kHeld;
      return result;
    }
    held.erase(it);
  }
  const auto refuse = [&](const std::string& what) {
    result.outcome = HomeHold::Outcome::kFailed;
    result.failure = "home directory " + home + " cannot be used: " + what;
    return result;
  };
  const auto heldByAnother = [&](const std::string& words) {
    result.outcome = HomeHold::Outcome::kHeldByAnother;
    result.failure = words;
    return result;
  };
  const std::string inUse = "home directory " + home + " is in use by another process of the application (";
  base::Descriptor homeFolder(heldHome(true));
  if (homeFolder.get() < 0) {
    result.failure = homeOpenRefusal(home, errno);
    return result;
  }
  // The home itself is locked, by a descriptor of its own: no name removed
  // and no file opened or closed in the process lets the lock go.
  const int lockFault = faultFor(home, FileOperation::kLock);
  base::Descriptor homeLock(lockFault != 0 ? (errno = lockFault, -1) : base::lockFolder(homeFolder.get()));
  const int lockError = homeLock.get() < 0 ? errno : 0;
  if (lockError == EWOULDBLOCK) return heldByAnother(inUse + causeOf(lockError) + "): " + kQuitTheOtherCopy);
  if (lockError != 0 && !fileSystemTakesNoLock(lockError))
    return refuse("it cannot be locked (" + causeOf(lockError) + ")");
  // The lock file, a file of its own: a look that the home can be written,
  // and a name that tells a person what holds it. A home on a read-only file
  // system (a disk mounted so after errors) takes no lock file: it is held
  // all the same, and what it holds is shown; nothing is written in it.
  const std::string path = home + "/" + kHomeLockFileName;
  std::string refusal;
  base::Descriptor lockFile(openHomeLockFile(homeFolder.get(), path, refusal));
  if (lockFile.get() < 0 && !refusal.empty()) return refuse(refusal);
  const bool readOnly = lockFile.get() < 0;
  std::vector<std::string> notices;
  if (readOnly) {
    notices.push_back("the home directory " + home + " is on a read-only file system (" + causeOf(EROFS) +
                      "): the application shows what it holds and keeps nothing it saves in this run; " +
                      kHomeOnAWritableDisk);
  }
  home_holder::Step link = guardHome(homeFolder.get(), home, lockError, lockFile.get(), notices);
  if (link.outcome == home_holder::Step::Outcome::kHeldByAnother) return heldByAnother(link.words);
  if (link.outcome == home_holder::Step::Outcome::kFailed) {
    result.failure = link.words;
    return result;
  }
  if (link.outcome == home_holder::Step::Outcome::kUnguarded) notices.push_back(link.words);
  if (!link.strangerGuard.empty()) notices.push_back(link.strangerGuard);
  // No other process runs here: a copy of a file of its own found now was
  // cut short by a kill. (Where the home takes no lock, nothing tells.)
  if (lockError == 0) base::removeLeftovers(homeFolder.get(), 3);
  static const bool releasedAtExit = std::atexit(releaseHomeHolds) == 0;
  (void)releasedAtExit;
  held.emplace(home, HomeHeld{::getpid(), homeLock.release(), lockFile.release(), homeFolder.release(),
                              link.guard.release(), link.linked});
  result.outcome = HomeHold::Outcome::kHeld;
  for (const std::string& notice : notices) result.notice += (result.notice.empty() ? "" : "; and ") + notice;
  return result;
}

bool fileSystemTakesNoLock(int error) { return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS; }

void setFileFaultForTesting(std::function<int(const std::string& path, FileOperation operation)> fault) {
  base::setFaultForTesting(fault ? libraryFault : std::function<int(base::Step, const std::string&)>());
  std::lock_guard<std::mutex> lock(faultMutex);
  faultRef() = std::move(fault);
}

int fileFaultForTesting(const std::string& path, FileOperation operation) { return faultFor(path, operation); }

int fileFaultForTesting(const std::function<std::string()>& path, FileOperation operation) {
  std::function<int(const std::string&, FileOperation)> fault;
  {
    std::lock_guard<std::mutex> lock(faultMutex);
    fault = faultRef();
  }
  return fault ? fault(path(), operation) : 0;
}

}  // namespace platform

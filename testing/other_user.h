#pragma once
// Runs checks in a forked child of the test process as another user of the
// machine, optionally with a folder bound read-only over itself in a mount
// namespace of the child's own: what a home left by a run under another
// user, or on a read-only mount, looks like to the application. Setting
// this up needs root (CI runs as root); the child itself is not root.
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// The user the child becomes: no user of the machine's own.
inline constexpr unsigned kOtherUid = 1234;

struct OtherUserRun {
  // Why the child could not be set up (not root, no mount namespace):
  // the test skips with it. Empty when body ran.
  std::string skipped;
  // Whether body ran and no check in it failed (its failures are printed
  // by the child as they happen).
  bool passed = false;
};

// A folder the child sees on a file system of its own: bound read-only
// over itself, or a new tmpfs of bytes (owned by kOtherUid, empty) over it,
// a disk that a test can fill. And files bound over others (the test's own
// password and group databases over /etc/passwd and /etc/group), and the
// user the child becomes with the groups it is a member of beside its own.
struct ChildMount {
  std::string readOnly;
  std::string smallDisk;
  size_t smallDiskBytes = 0;
  std::vector<std::pair<std::string, std::string>> files;  // what, over what
  // A /proc of the child's own, mounted hidepid=2: the child sees no process
  // of another user's (as on a machine mounted so).
  bool hidingProc = false;
  unsigned uid = kOtherUid;
  std::vector<unsigned> groups;
};

// Forks; the child (one thread, the caller's) makes the mounts in a mount
// namespace of its own when given, drops to the mount's uid (and the gid of
// the same number) with its groups alone, runs body, and ends with whether
// a check of the test failed. The parent waits for it.
OtherUserRun runAsOtherUser(const std::function<void()>& body, const ChildMount& mount);
inline OtherUserRun runAsOtherUser(const std::function<void()>& body, const std::string& readOnly = "") {
  ChildMount mount;
  mount.readOnly = readOnly;
  return runAsOtherUser(body, mount);
}

// Makes the whole test process, every thread of it, run as kOtherUid
// (effective user and group, no supplementary groups) while it lives, and
// root again afterwards: for running the application in the process as a
// user who is not root, in a home root set up and gave that user. The real
// and saved user stay root, so the way back is open. Root only: skipped()
// says why where it cannot be done (nothing changed then).
class ScopedOtherUser {
 public:
  ScopedOtherUser();
  ~ScopedOtherUser();
  ScopedOtherUser(const ScopedOtherUser&) = delete;
  ScopedOtherUser& operator=(const ScopedOtherUser&) = delete;

  const std::string& skipped() const { return skipped_; }
  // Root again now (the destructor then does nothing).
  void end();

 private:
  std::string skipped_;
  bool held_ = false;
  unsigned gid_ = 0;
  std::vector<unsigned> groups_;
};

// A child of the test process that runs as uid (and the gid of the same
// number, no other group) while the object lives, beside the test: body
// runs in it once it is that user, and says whether it did what the test
// needs; the child then waits, holding whatever body left open (a socket
// bound, a file locked), until the object goes. Root only.
class OtherUsersProcess {
 public:
  explicit OtherUsersProcess(const std::function<bool()>& body, unsigned uid = kOtherUid);
  ~OtherUsersProcess();
  OtherUsersProcess(const OtherUsersProcess&) = delete;
  OtherUsersProcess& operator=(const OtherUsersProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Whether the child became that user and body said yes.
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool ready_ = false;
};

// Gives path and everything below it (no link followed) to kOtherUid.
bool giveToOtherUser(const std::string& path);

}  // namespace testing_support

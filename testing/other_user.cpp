/*
 * Runs test code under another user id: in a forked child that runs one body and ends, in a child
 * that stays beside the test, or in the test process itself with its effective ids switched. The
 * forked children report through pipes, where end of file matters as much as the bytes, so each
 * side closes the ends it does not use. Root is given up in the order groups, gid, uid and
 * regained in the order uid, gid, groups, because changing groups and gid needs an effective root.
 * Mounts are made before root is given up.
 */
#include "testing/other_user.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace testing_support {
namespace {

// Said to the parent through the pipe, then the child ends.
constexpr int kCannotSetUp = 77;

// Reads errno, so it must follow the failed call directly. It ends with _exit, which keeps the
// child from flushing stdio buffers and running exit handlers it inherited from the parent.
[[noreturn]] void cannotSetUp(int pipe, const std::string& why) {
  const std::string text = why + ": " + std::strerror(errno);
  [[maybe_unused]] const ssize_t n = ::write(pipe, text.data(), text.size());
  ::_exit(kCannotSetUp);
}

}  // namespace

// The child writes one byte to said, then blocks on hold, to which nothing is ever written: only
// the parent closing its end wakes it.
OtherUsersProcess::OtherUsersProcess(const std::function<bool()>& body, unsigned uid) {
  int said[2];
  int hold[2];
  if (::pipe2(said, O_CLOEXEC) != 0) return;
  if (::pipe2(hold, O_CLOEXEC) != 0) {
    ::close(said[0]);
    ::close(said[1]);
    // pid_ and hold_ are still -1 here, so the destructor has nothing to close or wait for.
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(said[0]);
    ::close(hold[1]);
    // The uid goes last: once it is no longer root, the process may not change its groups.
    const bool became = ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0;
    const char word = became && body() ? 'y' : 'n';
    char byte;
    if (::write(said[1], &word, 1) == 1) {
      while (::read(hold[0], &byte, 1) < 0 && errno == EINTR) {
      }
    }
    ::_exit(0);
  }
  ::close(said[1]);
  ::close(hold[0]);
  hold_ = hold[1];
  char word = 0;
  ssize_t n;
  // A child that dies before answering closes the last write end, so read gives 0 and ready_ stays
  // false.
  while ((n = ::read(said[0], &word, 1)) < 0 && errno == EINTR) {
  }
  ::close(said[0]);
  ready_ = pid_ > 0 && n == 1 && word == 'y';
}

OtherUsersProcess::~OtherUsersProcess() {
  // The close has to come before waitpid, since the child ends only at this end of file.
  if (hold_ >= 0) ::close(hold_);
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
}

OtherUserRun runAsOtherUser(const std::function<void()>& body, const ChildMount& mount) {
  const std::string& readOnly = mount.readOnly;
  OtherUserRun run;
  if (::geteuid() != 0) {
    run.skipped = "not root: another user's files and a read-only mount cannot be made here";
    return run;
  }
  int fds[2];
  if (::pipe(fds) != 0) {
    run.skipped = std::string("no pipe: ") + std::strerror(errno);
    return run;
  }
  // Text still buffered at the fork would otherwise be printed by both processes.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    run.skipped = std::string("no child: ") + std::strerror(errno);
    return run;
  }
  if (pid == 0) {
    ::close(fds[0]);
    if (!readOnly.empty() || !mount.smallDisk.empty() || !mount.files.empty() || mount.hidingProc) {
      if (::unshare(CLONE_NEWNS) != 0) cannotSetUp(fds[1], "no mount namespace (unshare)");
      // Without this, the mounts below could propagate back to the machine's own namespace.
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) cannotSetUp(fds[1], "mount private");
    }
    if (!mount.smallDisk.empty()) {
      const std::string options = "size=" + std::to_string(mount.smallDiskBytes) + ",mode=0755,uid=" +
                                  std::to_string(kOtherUid) + ",gid=" + std::to_string(kOtherUid);
      if (::mount("tmpfs", mount.smallDisk.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        cannotSetUp(fds[1], "no tmpfs");
      }
    }
    if (!readOnly.empty()) {
      if (::mount(readOnly.c_str(), readOnly.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        cannotSetUp(fds[1], "no bind mount");
      }
      // A bind mount takes no read-only flag when it is made, so a second call remounts it.
      if (::mount(nullptr, readOnly.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        cannotSetUp(fds[1], "no read-only remount");
      }
    }
    if (mount.hidingProc && ::mount("proc", "/proc", "proc", 0, "hidepid=2") != 0) {
      cannotSetUp(fds[1], "no /proc of its own (hidepid=2)");
    }
    for (const auto& [what, over] : mount.files) {
      if (::mount(what.c_str(), over.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        cannotSetUp(fds[1], "no bind mount of " + what + " over " + over);
      }
    }
    const std::vector<gid_t> groups(mount.groups.begin(), mount.groups.end());
    // Real, effective and saved ids all change, so body cannot return to root.
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(mount.uid, mount.uid, mount.uid) != 0 ||
        ::setresuid(mount.uid, mount.uid, mount.uid) != 0) {
      cannotSetUp(fds[1], "cannot become uid " + std::to_string(mount.uid));
    }
    ::close(fds[1]);
    body();
    // _exit flushes nothing, so the output of body is written out here.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  ::close(fds[1]);
  std::string said;
  char buffer[256];
  // The child closes its end before body runs, so this loop collects set-up failures only and ends
  // while body may still be running.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    said.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotSetUp) {
    run.skipped = said;
    return run;
  }
  // A child killed by a signal leaves passed false and skipped empty, which is a failure and not a
  // skip.
  run.passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

ScopedOtherUser::ScopedOtherUser() {
  if (::geteuid() != 0) {
    skipped_ = "not root: the process cannot become another user and come back";
    return;
  }
  gid_ = ::getegid();
  const int count = ::getgroups(0, nullptr);
  std::vector<gid_t> groups(static_cast<size_t>(count > 0 ? count : 0));
  if (count > 0 && ::getgroups(count, groups.data()) != count) groups.clear();
  groups_.assign(groups.begin(), groups.end());
  // The C library sets every thread of the process.
  held_ = true;
  // The -1 arguments keep the real and saved ids. held_ is already true, so end() also undoes a
  // switch that failed half way.
  if (::setgroups(0, nullptr) != 0 || ::setresgid(-1, kOtherUid, -1) != 0 || ::setresuid(-1, kOtherUid, -1) != 0) {
    skipped_ = std::string("cannot become uid ") + std::to_string(kOtherUid) + ": " + std::strerror(errno);
    end();
  }
}

ScopedOtherUser::~ScopedOtherUser() { end(); }

void ScopedOtherUser::end() {
  if (!held_) return;
  held_ = false;
  const std::vector<gid_t> groups(groups_.begin(), groups_.end());
  // The uid comes first, as the other two calls need an effective root again.
  if (::setresuid(-1, 0, -1) != 0 || ::setresgid(-1, gid_, -1) != 0 ||
      ::setgroups(groups.size(), groups.data()) != 0) {
    std::fprintf(stderr, "ScopedOtherUser: cannot become root again: %s\n", std::strerror(errno));
    // Going on would run the remaining tests as the wrong user.
    std::abort();
  }
}

bool giveToOtherUser(const std::string& path) {
  if (::lchown(path.c_str(), kOtherUid, kOtherUid) != 0) return false;
  struct stat status {};
  // lstat does not follow a link, so a link to a folder changes owner itself but is not entered.
  if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return true;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  bool ok = true;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The call stands left of &&, so one failure does not stop the remaining entries from being
    // handed over.
    ok = giveToOtherUser(path + "/" + name) && ok;
  }
  ::closedir(dir);
  return ok;
}

}  // namespace testing_support

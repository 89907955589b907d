#include "base/holder_link.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/folder.h"
#include "base/whole_file.h"
#include "testing/other_user.h"
#include "testing/temp_dir.h"

namespace base {
namespace {

using testing_support::TempDir;

constexpr const char* kName = "held";

std::string linkText(const std::string& path) {
  char buffer[1024];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  return n < 0 ? "" : std::string(buffer, static_cast<size_t>(n));
}

unsigned long long inodeOf(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 ? status.st_ino : 0;
}

// A child process that does nothing until it is ended, and ends with the
// object: a process of this kernel that runs. With firstThreadEnds, its
// first thread has ended (the state Z in /proc) and a second one runs on.
class IdleChild {
 public:
  explicit IdleChild(bool firstThreadEnds = false) {
    if (::pipe(hold_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(hold_[1]);
      const int hold = hold_[0];
      const auto idle = [hold] {
        char byte;
        while (::read(hold, &byte, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
      };
      if (!firstThreadEnds) idle();
      std::thread(idle).detach();
      // This thread alone ends, unwinding nothing (pthread_exit would
      // unwind through the test's body).
      ::syscall(SYS_exit, 0);
    }
    ::close(hold_[0]);
    while (firstThreadEnds && pid_ > 0 && stateOf(pid_) != "Z") std::this_thread::yield();
  }
  ~IdleChild() { end(); }
  IdleChild(const IdleChild&) = delete;
  IdleChild& operator=(const IdleChild&) = delete;
  pid_t pid() const { return pid_; }
  void end() {
    if (pid_ <= 0) return;
    ::close(hold_[1]);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  static std::string stateOf(pid_t pid) {
    const std::string text = testing_support::readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = text.rfind(')');
    return close == std::string::npos ? "" : text.substr(close + 2, 1);
  }

  int hold_[2] = {-1, -1};
  pid_t pid_ = -1;
};

unsigned long long startOfProcess(pid_t pid) {
  const std::string text = testing_support::readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t at = text.rfind(')');
  for (int field = 2; at != std::string::npos && field < 22; ++field) at = text.find(' ', at + 1);
  return at == std::string::npos ? 0 : std::stoull(text.substr(at + 1));
}

// A mark's text reads back as that mark; other texts, as nothing.
TEST(HolderLink, OnlyAMarksOwnTextReadsAsAMark) {
  ProcessMark mark;
  mark.host = "box-1.example";
  mark.pid = 4321;
  mark.start = 98765;
  mark.boot = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  mark.pidSpace = "4026531836";
  mark.machine = "-";
  mark.folder = 1234567;
  const auto read = ProcessMark::parse(mark.text());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->text(), mark.text());
  const std::string whole = mark.text();
  for (const std::string& text : std::vector<std::string>{
           "",
           "/home/user/elsewhere",
           whole + " extra=1",
           whole.substr(0, whole.rfind(' ')),  // no folder
           "host=a pid=0 start=1 boot=b pidns=1 machine=- folder=2",
           "host=a pid=-5 start=1 boot=b pidns=1 machine=- folder=2",
           "host=a pid=99999999999 start=1 boot=b pidns=1 machine=- folder=2",
           "host=a pid=12x start=1 boot=b pidns=1 machine=- folder=2",
           "host=a pid=1 pid=2 start=1 boot=b pidns=1 machine=- folder=2",
           "host=a  pid=1 start=1 boot=b pidns=1 machine=- folder=2",
           "host= pid=1 start=1 boot=b pidns=1 machine=- folder=2",
       }) {
    EXPECT_FALSE(ProcessMark::parse(text)) << text;
  }
}

// What is found at the link's name decides a take: a link of this process,
// of a process that ended (collected by its parent or not yet), of a pid
// another process took since, of another folder or of an earlier boot of
// this machine is this taker's; a process
// of this kernel that runs, or one of another host (or PID namespace),
// holds the folder, and its link stays; what is not a holder link (a link
// to a file, a FIFO, a file) is left as it is and fails the take.
TEST(HolderLink, ATakeFollowsWhoseTheLinkFoundIs) {
  IdleChild running;
  IdleChild withoutItsFirstThread(true);
  pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  // Ended, and not collected until the rows are over.
  pid_t uncollected = ::fork();
  if (uncollected == 0) ::_exit(0);
  ASSERT_GT(uncollected, 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(uncollected), &info, WEXITED | WNOWAIT), 0);
  struct Row {
    const char* name;
    std::function<void(ProcessMark&)> change;  // of this process's mark; nothing: not a mark
    std::string planted;                       // nothing found when empty and no change
    HolderTake::Outcome outcome;
    Holder::State found;
  };
  const std::string otherBoot = "00000000-1111-2222-3333-444444444444";
  const Row rows[] = {
      {"nothing", nullptr, "", HolderTake::Outcome::kTaken, Holder::State::kNone},
      {"this process", [](ProcessMark&) {}, "", HolderTake::Outcome::kTaken, Holder::State::kThisProcess},
      {"a process that ended", [&](ProcessMark& m) { m.pid = ended; }, "", HolderTake::Outcome::kTaken,
       Holder::State::kGone},
      {"a process that ended, not collected by its parent yet",
       [&](ProcessMark& m) {
         m.pid = uncollected;
         m.start = startOfProcess(uncollected);
       },
       "", HolderTake::Outcome::kTaken, Holder::State::kGone},
      {"its pid taken by another process", [](ProcessMark& m) { m.start += 1; }, "", HolderTake::Outcome::kTaken,
       Holder::State::kGone},
      {"a running process holding another folder",
       [&](ProcessMark& m) {
         m.pid = running.pid();
         m.start = startOfProcess(running.pid());
         m.folder += 1;
       },
       "", HolderTake::Outcome::kTaken, Holder::State::kGone},
      {"a running process whose first thread ended",
       [&](ProcessMark& m) {
         m.pid = withoutItsFirstThread.pid();
         m.start = startOfProcess(withoutItsFirstThread.pid());
       },
       "", HolderTake::Outcome::kHeld, Holder::State::kRunning},
      {"an earlier boot of this machine", [&](ProcessMark& m) { m.boot = otherBoot; }, "",
       HolderTake::Outcome::kTaken, Holder::State::kGone},
      {"a running process",
       [&](ProcessMark& m) {
         m.pid = running.pid();
         m.start = startOfProcess(running.pid());
       },
       "", HolderTake::Outcome::kHeld, Holder::State::kRunning},
      {"another host",
       [&](ProcessMark& m) {
         m.host = "elsewhere";
         m.machine = "0123456789abcdef0123456789abcdef";
         m.boot = otherBoot;
         m.pid = ended;
       },
       "", HolderTake::Outcome::kHeld, Holder::State::kElsewhere},
      {"this host's name without a machine id", [&](ProcessMark& m) {
         m.machine = "-";
         m.boot = otherBoot;
       },
       "", HolderTake::Outcome::kHeld, Holder::State::kElsewhere},
      {"another PID namespace", [&](ProcessMark& m) {
         m.pidSpace = "1";
         m.pid = ended;
       },
       "", HolderTake::Outcome::kHeld, Holder::State::kElsewhere},
      {"a link to a file", nullptr, "link", HolderTake::Outcome::kFailed, Holder::State::kNotAHolder},
      {"a FIFO", nullptr, "fifo", HolderTake::Outcome::kFailed, Holder::State::kNotAHolder},
      {"a file", nullptr, "file", HolderTake::Outcome::kFailed, Holder::State::kNotAHolder},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    testing_support::writeFile(dir.file("target"), "kept");
    const Descriptor folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::string path = dir.file(kName);
    const std::string ours = thisProcessMark(inodeOf(folder.get())).text();
    std::string before;
    if (row.change) {
      ProcessMark mark = thisProcessMark(inodeOf(folder.get()));
      row.change(mark);
      before = mark.text();
      ASSERT_EQ(::symlink(before.c_str(), path.c_str()), 0);
    } else if (row.planted == "link") {
      ASSERT_EQ(::symlink(dir.file("target").c_str(), path.c_str()), 0);
    } else if (row.planted == "fifo") {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else if (row.planted == "file") {
      testing_support::writeFile(path, ours);
    }
    EXPECT_EQ(lookAtHolder(folder.get(), kName).state, row.found);
    const HolderTake take = takeHolderLink(folder.get(), kName);
    EXPECT_EQ(take.outcome, row.outcome);
    struct stat status {};
    ASSERT_EQ(::lstat(path.c_str(), &status), 0);
    switch (row.outcome) {
      case HolderTake::Outcome::kTaken:
        EXPECT_GE(take.guard.get(), 0);
        EXPECT_EQ(linkText(path), ours);
        EXPECT_TRUE(releaseHolderLink(folder.get(), kName));
        EXPECT_NE(::lstat(path.c_str(), &status), 0);
        break;
      case HolderTake::Outcome::kHeld:
        EXPECT_EQ(take.holder.state, row.found);
        EXPECT_EQ(linkText(path), before);
        EXPECT_FALSE(releaseHolderLink(folder.get(), kName));
        EXPECT_EQ(linkText(path), before);
        break;
      default:
        EXPECT_EQ(take.holder.state, Holder::State::kNotAHolder);
        EXPECT_EQ(take.holder.what, row.planted == "link"   ? "a link to \"" + dir.file("target") + "\""
                                    : row.planted == "fifo" ? "a FIFO"
                                                            : "a regular file");
        EXPECT_EQ(row.planted == "fifo", S_ISFIFO(status.st_mode));
        EXPECT_EQ(row.planted == "file", S_ISREG(status.st_mode));
        EXPECT_EQ(testing_support::readFile(dir.file("target")), "kept");
    }
  }
  EXPECT_EQ(::waitpid(uncollected, nullptr, 0), uncollected);
}

// A second taker on this host is kept out by the host's guard alone, with
// the link removed by hand; once the first lets the guard go, its link,
// still there, is judged as it is.
TEST(HolderLink, TheHostsGuardKeepsASecondTakerOutWithoutTheLink) {
  TempDir dir;
  const Descriptor folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  HolderTake first = takeHolderLink(folder.get(), kName);
  ASSERT_EQ(first.outcome, HolderTake::Outcome::kTaken);
  ASSERT_EQ(::unlink(dir.file(kName).c_str()), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const HolderTake second = takeHolderLink(folder.get(), kName);
    ::_exit(second.outcome == HolderTake::Outcome::kHeld && second.error == EADDRINUSE ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the second taker was not kept out";
  struct stat found {};
  EXPECT_NE(::lstat(dir.file(kName).c_str(), &found), 0) << "the second taker made a link";
}

// The host's guard's name bound first by another user's process (any local
// user may bind an abstract name): it neither keeps this user's taker out
// nor counts as a holder; the link alone keeps a second taker of this user's
// out. The folder's owner is trusted as this user is (it may write the link
// as well). Needs root, to run the other user's process.
TEST(HolderLink, AnotherUsersGuardNeitherKeepsATakerOutNorCountsAsAHolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run a process of another uid beside this one";
  const uid_t stranger = testing_support::kOtherUid;
  for (const bool strangerOwnsTheFolder : {false, true}) {
    SCOPED_TRACE(strangerOwnsTheFolder ? "the folder is the other user's" : "the folder is this user's");
    TempDir dir;
    if (strangerOwnsTheFolder) {
      ASSERT_EQ(::chown(dir.path().c_str(), stranger, stranger), 0);
    }
    const Descriptor folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Binds the guard's name; the link is made only where that user may.
    const testing_support::OtherUsersProcess squatter(
        [&] { return takeHolderLink(folder.get(), kName).guard.release() >= 0; }, stranger);
    ASSERT_TRUE(squatter.ready()) << "the other user's process did not bind the guard's name";

    HolderTake take = takeHolderLink(folder.get(), kName);
    if (strangerOwnsTheFolder) {
      EXPECT_EQ(take.outcome, HolderTake::Outcome::kHeld);
      EXPECT_EQ(take.error, EADDRINUSE);
      EXPECT_FALSE(take.strangerGuard);
    } else {
      EXPECT_EQ(take.outcome, HolderTake::Outcome::kTaken) << "another user's guard kept this user out";
      EXPECT_LT(take.guard.get(), 0);
      ASSERT_TRUE(take.strangerGuard);
      EXPECT_TRUE(take.strangerGuard->known);
      EXPECT_EQ(take.strangerGuard->uid, stranger);
      EXPECT_EQ(take.strangerGuard->pid, squatter.pid());
      EXPECT_EQ(linkText(dir.file(kName)), thisProcessMark(inodeOf(folder.get())).text());
      // A second taker of this user's is kept out by the link, which names
      // a running process: the other user's guard tells nothing of it.
      const pid_t second = ::fork();
      if (second == 0) {
        const HolderTake again = takeHolderLink(folder.get(), kName);
        ::_exit(again.outcome == HolderTake::Outcome::kHeld && again.holder.state == Holder::State::kRunning &&
                        again.strangerGuard
                    ? 0
                    : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(second, &status, 0), second);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the second taker was not kept out by the link";
      EXPECT_TRUE(releaseHolderLink(folder.get(), kName));
    }
  }
}

// Takers of one host that all found a link gone: one takes the folder, the
// others find it held, however their steps interleave. Each child stops at
// the removal of the link it judged gone (those that get there); they are
// let go one at a time, each to its end.
TEST(HolderLink, OneOfTheTakersOfAGoneLinkWins) {
  TempDir dir;
  const Descriptor folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  ProcessMark gone = thisProcessMark(inodeOf(folder.get()));
  gone.pid = ended;
  ASSERT_EQ(::symlink(gone.text().c_str(), dir.file(kName).c_str()), 0);

  constexpr int kTakers = 3;
  struct Taker {
    pid_t pid = -1;
    int says = -1;  // 'r': at the removal; then 'T' taken, 'H' held, 'F' failed
    int go = -1;    // a byte: go on; closed: end
  };
  std::vector<Taker> takers(kTakers);
  for (Taker& taker : takers) {
    int says[2];
    int go[2];
    ASSERT_EQ(::pipe(says), 0);
    ASSERT_EQ(::pipe(go), 0);
    taker.pid = ::fork();
    if (taker.pid == 0) {
      ::close(says[0]);
      ::close(go[1]);
      const auto tell = [&](char what) { return ::write(says[1], &what, 1) == 1; };
      char byte;
      setFaultForTesting([&](Step step, const std::string&) {
        if (step == Step::kRemoveGone && tell('r')) (void)::read(go[0], &byte, 1);
        return 0;
      });
      const HolderTake take = takeHolderLink(folder.get(), kName);
      const char outcome = take.outcome == HolderTake::Outcome::kTaken  ? 'T'
                           : take.outcome == HolderTake::Outcome::kHeld ? 'H'
                                                                        : 'F';
      tell(outcome);
      // Held until the test ends: a taker that ended would leave its link
      // gone for the next.
      while (::read(go[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(says[1]);
    ::close(go[0]);
    taker.says = says[0];
    taker.go = go[1];
  }
  const auto heard = [](const Taker& taker) {
    char byte = 0;
    return ::read(taker.says, &byte, 1) == 1 ? byte : '?';
  };
  std::vector<char> outcomes;
  std::vector<Taker*> atRemoval;
  for (Taker& taker : takers) {
    const char first = heard(taker);
    if (first == 'r') {
      atRemoval.push_back(&taker);
    } else {
      outcomes.push_back(first);
    }
  }
  for (Taker* taker : atRemoval) {
    const char go = 'g';
    ASSERT_EQ(::write(taker->go, &go, 1), 1);
    outcomes.push_back(heard(*taker));
  }
  // Each child holds the go of those made before it: all are closed first.
  for (Taker& taker : takers) {
    ::close(taker.go);
    ::close(taker.says);
  }
  for (Taker& taker : takers) ::waitpid(taker.pid, nullptr, 0);
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), 'T'), 1) << std::string(outcomes.begin(), outcomes.end());
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), 'H'), kTakers - 1);
}

}  // namespace
}  // namespace base

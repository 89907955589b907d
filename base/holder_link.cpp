#include "base/holder_link.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/whole_file.h"

namespace base {

namespace {

// A link longer than this is nobody's holder link.
constexpr size_t kLongestText = 512;
// Makes of the link while other hosts' links come and go.
constexpr int kTakeTries = 8;

std::mutex markMutex;
std::optional<ProcessMark>& hostOverride() {
  static auto* host = new std::optional<ProcessMark>();
  return *host;
}

// The first line of a small file of the system's, or "" when it cannot be
// read.
std::string firstLineOf(const char* path) {
  const Descriptor fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return "";
  char buffer[256];
  ssize_t n;
  while ((n = ::read(fd.get(), buffer, sizeof buffer - 1)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return "";
  std::string line(buffer, static_cast<size_t>(n));
  return line.substr(0, line.find('\n'));
}

// text when every letter of it is one of allowed (and it is not empty),
// else "-".
std::string tokenOr(const std::string& text, const char* allowed) {
  if (text.empty() || text.find_first_not_of(allowed) != std::string::npos) return "-";
  return text;
}

constexpr const char* kHex = "0123456789abcdef";
constexpr const char* kDecimal = "0123456789";

std::string hostName() {
  struct utsname names {};
  std::string host = ::uname(&names) == 0 ? names.nodename : "";
  for (char& c : host) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '-' || c == '_';
    if (!plain) c = '_';
  }
  return host.empty() ? "-" : host;
}

std::string pidSpaceNow() {
  char text[64];
  const ssize_t n = ::readlink("/proc/self/ns/pid", text, sizeof text - 1);
  if (n <= 0) return "-";
  const std::string link(text, static_cast<size_t>(n));  // "pid:[4026531836]"
  const size_t open = link.find('[');
  const size_t close = link.find(']');
  if (open == std::string::npos || close == std::string::npos || close < open) return "-";
  return tokenOr(link.substr(open + 1, close - open - 1), kDecimal);
}

// What /proc/<pid>/stat says of a process: its start (ticks from the
// boot, the 22nd field) and whether it has ended and waits only for its
// parent to collect its status (a zombie: the state Z or X, with no thread
// left but its first; a first thread that ended while others run shows Z
// too, with those counted).
struct ProcessStat {
  unsigned long long start = 0;
  bool ended = false;
};

// The stat of a process, or nothing with errno set (ENOENT: no such
// process).
std::optional<ProcessStat> statOf(const std::string& pid) {
  const std::string path = "/proc/" + pid + "/stat";
  const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string text;
  char buffer[1024];
  for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    text.append(buffer, static_cast<size_t>(n));
  }
  // The command's name, in brackets, may hold anything: the fields count
  // from its last bracket, the state being the third.
  const size_t close = text.rfind(')');
  std::vector<std::string> fields;
  for (size_t at = close == std::string::npos ? text.size() : close + 2; at < text.size() && fields.size() < 20;) {
    const size_t end = std::min(text.find(' ', at), text.size());
    fields.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (fields.size() < 20 || fields[19].empty() || fields[19].find_first_not_of(kDecimal) != std::string::npos) {
    errno = EINVAL;
    return std::nullopt;
  }
  ProcessStat stat;
  stat.start = std::strtoull(fields[19].c_str(), nullptr, 10);
  stat.ended = (fields[0] == "Z" || fields[0] == "X") && std::strtoll(fields[17].c_str(), nullptr, 10) <= 1;
  return stat;
}

enum class Running { kYes, kNo, kUnknown };

// Whether the process of this kernel that mark names runs still.
Running runningNow(const ProcessMark& mark) {
  const bool refused = ::kill(static_cast<pid_t>(mark.pid), 0) != 0;
  if (refused && errno == ESRCH) return Running::kNo;
  const auto stat = statOf(std::to_string(mark.pid));
  // A process of another user's (a run under sudo) that /proc hides from
  // this one (hidepid) is not known gone; one of this user's that is not
  // there any more ended meanwhile. A killed process whose parent has not
  // collected it yet holds nothing: its descriptors are closed.
  if (!stat) return errno == ENOENT && !refused ? Running::kNo : Running::kUnknown;
  return stat->start == mark.start && !stat->ended ? Running::kYes : Running::kNo;
}

// Whose a mark is, for this process's own (self); in holder, what more the
// words say of it (unseen, thisMachineRenamed).
Holder::State judge(const ProcessMark& mark, const ProcessMark& self, Holder& holder) {
  const bool sameKernel =
      self.boot != "-" && mark.boot == self.boot && self.pidSpace != "-" && mark.pidSpace == self.pidSpace;
  if (sameKernel) {
    // A mark of another folder names a process that holds that one: this
    // folder is a copy of it, or was made anew.
    if (mark.pid == self.pid && mark.start == self.start) {
      return mark.folder == self.folder ? Holder::State::kThisProcess : Holder::State::kGone;
    }
    if (self.start == 0) return Holder::State::kRunning;  // /proc cannot be read: nothing is judged
    switch (runningNow(mark)) {
      case Running::kNo: return Holder::State::kGone;
      case Running::kYes: return mark.folder == self.folder ? Holder::State::kRunning : Holder::State::kGone;
      case Running::kUnknown: holder.unseen = true; return Holder::State::kRunning;
    }
  }
  const bool sameMachine = self.machine != "-" && mark.machine == self.machine;
  const bool otherBoot = self.boot != "-" && mark.boot != "-" && mark.boot != self.boot;
  if (sameMachine && otherBoot && mark.host == self.host) return Holder::State::kGone;
  // The same machine id under another name: this machine renamed since, or
  // a clone of it (which the name told apart): never taken for gone.
  holder.thisMachineRenamed = sameMachine && otherBoot;
  return Holder::State::kElsewhere;
}

// A text found at the name, fit to be said: its letters other than
// printable ones as '?', cut at 100.
std::string sayable(const std::string& text) {
  std::string said = text.substr(0, 100);
  for (char& c : said) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
  }
  return text.size() > 100 ? said + "..." : said;
}

std::string kindAt(int folder, const std::string& name, int& error) {
  struct stat status {};
  if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    error = errno;
    return "";
  }
  if (S_ISFIFO(status.st_mode)) return "a FIFO";
  if (S_ISREG(status.st_mode)) return "a regular file";
  if (S_ISDIR(status.st_mode)) return "a folder";
  if (S_ISSOCK(status.st_mode)) return "a socket";
  return "a special file";
}

// Reads the link's text: true with text, or false with errno.
bool readText(int folder, const std::string& name, std::string& text) {
  char buffer[kLongestText + 1];
  const ssize_t n = ::readlinkat(folder, name.c_str(), buffer, sizeof buffer);
  if (n < 0) return false;
  text.assign(buffer, static_cast<size_t>(n));
  return true;
}

// The host's guard for the folder: an abstract socket of its device and
// inode, bound and listening for as long as the descriptor is open (closed
// on exec). It listens so that a taker who finds the name bound can ask
// whose it is (SO_PEERCRED): any local user may bind an abstract name.
constexpr int kGuardBacklog = 64;

struct sockaddr_un guardAddress(const ProcessMark& self, dev_t device, socklen_t& size) {
  const std::string name = "holder " + self.boot + " " + std::to_string(device) + ":" + std::to_string(self.folder);
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  const size_t length = std::min(name.size(), sizeof address.sun_path - 1);
  std::memcpy(address.sun_path + 1, name.data(), length);
  size = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + length);
  return address;
}

int bindHostGuard(const ProcessMark& self, dev_t device) {
  Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return -1;
  socklen_t size = 0;
  const struct sockaddr_un address = guardAddress(self, device, size);
  if (::bind(fd.get(), reinterpret_cast<const struct sockaddr*>(&address), size) != 0) return -1;
  if (::listen(fd.get(), kGuardBacklog) != 0) return -1;
  return fd.release();
}

// Who holds the guard's name, as the kernel says of the socket bound to it:
// its process's credentials, or error why they cannot be had
// (ECONNREFUSED: the name is free again, or bound by a socket that does not
// listen; EAGAIN: its queue is full). A connection is never accepted; it
// stays queued until the holder ends.
struct GuardOwner {
  bool known = false;
  uid_t uid = 0;
  pid_t pid = 0;
  int error = 0;
};

GuardOwner guardOwnerOf(const ProcessMark& self, dev_t device) {
  GuardOwner owner;
  const Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  socklen_t size = 0;
  const struct sockaddr_un address = guardAddress(self, device, size);
  struct ucred credentials {};
  socklen_t length = sizeof credentials;
  if (fd.get() < 0 || ::connect(fd.get(), reinterpret_cast<const struct sockaddr*>(&address), size) != 0 ||
      ::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    owner.error = errno;
    return owner;
  }
  owner.known = true;
  owner.uid = credentials.uid;
  owner.pid = credentials.pid;
  return owner;
}

// Binds the host's guard, or says in take why not: a guard held by a
// process this one trusts (this user's, root's, or the folder owner's: each
// could write the folder's link as well) is held (EADDRINUSE); one held by
// another user's process, or by one that does not say whose it is, is not
// trusted and is left out: the folder is taken by its link alone.
void bindGuardOrSay(HolderTake& take, const ProcessMark& self, const struct stat& folder) {
  constexpr int kTries = 3;  // the name may come free between a bind and a connect
  for (int tries = 0; tries < kTries; ++tries) {
    take.guard = Descriptor(bindHostGuard(self, folder.st_dev));
    if (take.guard.get() >= 0) return;
    take.error = errno;
    if (take.error != EADDRINUSE) return;
    const GuardOwner owner = guardOwnerOf(self, folder.st_dev);
    if (owner.known && (owner.uid == ::geteuid() || owner.uid == 0 || owner.uid == folder.st_uid)) return;
    if (owner.known || owner.error != ECONNREFUSED || tries + 1 == kTries) {
      take.strangerGuard = HolderTake::StrangerGuard{owner.known, owner.uid, owner.pid, owner.error};
      take.error = 0;
      return;
    }
  }
}

}  // namespace

std::string ProcessMark::text() const {
  return "host=" + host + " pid=" + std::to_string(pid) + " start=" + std::to_string(start) + " boot=" + boot +
         " pidns=" + pidSpace + " machine=" + machine + " folder=" + std::to_string(folder);
}

std::optional<ProcessMark> ProcessMark::parse(const std::string& text) {
  std::map<std::string, std::string> fields;
  for (size_t at = 0; at <= text.size();) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    const std::string field = text.substr(at, end - at);
    const size_t equals = field.find('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 == field.size()) return std::nullopt;
    if (!fields.emplace(field.substr(0, equals), field.substr(equals + 1)).second) return std::nullopt;
    at = end + 1;
  }
  const auto number = [&fields](const char* key, unsigned long long most, unsigned long long& value) {
    const auto it = fields.find(key);
    if (it == fields.end() || it->second.find_first_not_of(kDecimal) != std::string::npos) return false;
    errno = 0;
    value = std::strtoull(it->second.c_str(), nullptr, 10);
    return errno == 0 && value <= most;
  };
  ProcessMark mark;
  unsigned long long pid = 0;
  if (fields.size() != 7 || !number("pid", INT_MAX, pid) || pid == 0 || !number("start", ULLONG_MAX, mark.start) ||
      !number("folder", ULLONG_MAX, mark.folder)) {
    return std::nullopt;
  }
  for (auto [key, value] : {std::pair{"host", &mark.host}, std::pair{"boot", &mark.boot},
                            std::pair{"pidns", &mark.pidSpace}, std::pair{"machine", &mark.machine}}) {
    const auto it = fields.find(key);
    if (it == fields.end()) return std::nullopt;
    *value = it->second;
  }
  mark.pid = static_cast<long long>(pid);
  return mark;
}

ProcessMark thisProcessMark(unsigned long long folder) {
  static auto* marks = new std::map<pid_t, ProcessMark>();
  std::lock_guard<std::mutex> lock(markMutex);
  const pid_t pid = ::getpid();
  auto it = marks->find(pid);
  if (it == marks->end()) {
    ProcessMark mark;
    mark.host = hostName();
    mark.pid = pid;
    const auto self = statOf("self");
    mark.start = self ? self->start : 0;
    mark.boot = tokenOr(firstLineOf("/proc/sys/kernel/random/boot_id"), "0123456789abcdef-");
    mark.pidSpace = pidSpaceNow();
    mark.machine = tokenOr(firstLineOf("/etc/machine-id"), kHex);
    it = marks->emplace(pid, mark).first;
  }
  ProcessMark mark = it->second;
  if (const auto& host = hostOverride()) {
    mark.host = host->host;
    mark.boot = host->boot;
    mark.pidSpace = host->pidSpace;
    mark.machine = host->machine;
  }
  mark.folder = folder;
  return mark;
}

void setHostForTesting(const std::optional<ProcessMark>& host) {
  std::lock_guard<std::mutex> lock(markMutex);
  hostOverride() = host;
}

Holder lookAtHolder(int folder, const std::string& name) {
  Holder holder;
  if (!readText(folder, name, holder.text)) {
    const int error = errno;
    if (error == ENOENT) return holder;
    if (error == EINVAL) {
      holder.what = kindAt(folder, name, holder.error);
      holder.state = holder.what.empty() ? (holder.error == ENOENT ? Holder::State::kNone : Holder::State::kUnreadable)
                                         : Holder::State::kNotAHolder;
      return holder;
    }
    holder.state = Holder::State::kUnreadable;
    holder.error = error;
    return holder;
  }
  holder.mark = holder.text.size() > kLongestText ? std::nullopt : ProcessMark::parse(holder.text);
  if (!holder.mark) {
    holder.state = Holder::State::kNotAHolder;
    holder.what = "a link to \"" + sayable(holder.text) + "\"";
    return holder;
  }
  struct stat status {};
  if (::fstat(folder, &status) != 0) {
    holder.state = Holder::State::kUnreadable;
    holder.error = errno;
    return holder;
  }
  holder.state = judge(*holder.mark, thisProcessMark(status.st_ino), holder);
  holder.namesAnotherFolder = holder.mark->folder != status.st_ino;
  return holder;
}

HolderTake takeHolderLink(int folder, const std::string& name) {
  HolderTake take;
  struct stat status {};
  if (::fstat(folder, &status) != 0) {
    take.error = errno;
    return take;
  }
  const ProcessMark self = thisProcessMark(status.st_ino);
  bindGuardOrSay(take, self, status);
  if (take.guard.get() < 0 && !take.strangerGuard) {
    if (take.error == EADDRINUSE) {
      take.outcome = HolderTake::Outcome::kHeld;
      take.holder = lookAtHolder(folder, name);
    }
    return take;
  }
  const std::string text = self.text();
  for (int tries = 0; tries < kTakeTries; ++tries) {
    int error = stepFault(Step::kMakeHolder, name);
    if (error == 0 && ::symlinkat(text.c_str(), folder, name.c_str()) != 0) error = errno;
    if (error == 0) {
      take.outcome = HolderTake::Outcome::kTaken;
      return take;
    }
    if (error != EEXIST) {
      take.outcome = HolderTake::Outcome::kNotMade;
      take.error = error;
      return take;
    }
    take.holder = lookAtHolder(folder, name);
    switch (take.holder.state) {
      case Holder::State::kNone: continue;
      case Holder::State::kThisProcess: take.outcome = HolderTake::Outcome::kTaken; return take;
      case Holder::State::kRunning:
      case Holder::State::kElsewhere: take.outcome = HolderTake::Outcome::kHeld; return take;
      case Holder::State::kGone:
        // No other taker of this host is at it (the guard; without it, a
        // taker of this host may be: see strangerGuard), and no other host
        // removes a link of this one's.
        if (!removeGoneHolder(folder, name, take.holder.text)) {
          take.error = errno;
          return take;
        }
        continue;
      case Holder::State::kNotAHolder:
      case Holder::State::kUnreadable: take.error = take.holder.error; return take;
    }
  }
  take.error = EBUSY;
  return take;
}

HolderTake takeHostGuard(int folder) {
  HolderTake take;
  struct stat status {};
  if (::fstat(folder, &status) != 0) {
    take.error = errno;
    return take;
  }
  bindGuardOrSay(take, thisProcessMark(status.st_ino), status);
  if (take.guard.get() >= 0) {
    take.outcome = HolderTake::Outcome::kTaken;
  } else if (take.strangerGuard) {
    take.outcome = HolderTake::Outcome::kNotMade;
  } else if (take.error == EADDRINUSE) {
    take.outcome = HolderTake::Outcome::kHeld;
  }
  return take;
}

bool removeGoneHolder(int folder, const std::string& name, const std::string& text) {
  std::string now;
  if (!readText(folder, name, now)) return errno == ENOENT || errno == EINVAL;
  if (now != text) return true;
  stepFault(Step::kRemoveGone, name);
  return ::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT;
}

bool releaseHolderLink(int folder, const std::string& name) {
  const Holder holder = lookAtHolder(folder, name);
  return holder.state == Holder::State::kThisProcess && ::unlinkat(folder, name.c_str(), 0) == 0;
}

}  // namespace base

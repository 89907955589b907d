/*
 * Starts outside programs with fork and execvp, either to completion with their output captured or
 * in the background behind a handle. runProgram reads both output pipes under one deadline and
 * then reaps the child; ChildProcess keeps the pid until running() or stop() has reaped it, and
 * then sets it to -1 so that a reused pid is never signalled. A program that cannot be executed
 * shows up as exit status 127.
 */
#include "testing/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testing_support {
namespace {

// The pointers lead into args, which must outlive the result unchanged. The closing null is how
// execvp finds the end.
std::vector<char*> toArgv(const std::vector<std::string>& args) {
  std::vector<char*> out;
  for (const auto& a : args) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Polls every 5 ms. An error from waitpid (no such child) also counts as ended, and status is then
// left as the caller set it.
bool waitWithTimeout(int pid, int* status, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    int r = ::waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

std::string findProgram(const std::string& name) {
  // A name with a slash is taken as a path and never looked up on PATH.
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

RunResult runProgram(const std::vector<std::string>& argv, double timeoutSeconds) {
  RunResult result;
  int outPipe[2], errPipe[2];
  // Close-on-exec: children that tests start at the same time from other
  // threads must not hold these pipes open.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Built before the fork: the child of a process with other threads may
  // only make calls that take no lock until it execs (an allocation could
  // wait forever on a lock another thread held at the fork).
  auto args = toArgv(argv);
  int pid = ::fork();
  if (pid == 0) {
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  char buffer[8192];
  while (open > 0) {
    // Counted anew from the fixed deadline on each round, so a program that keeps writing cannot
    // extend its time.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      result.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    int n = ::poll(fds, 2, static_cast<int>(left));
    // A timeout or an interrupted poll goes back to the deadline check above.
    if (n <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A hang-up is handled by reading too: data left in the pipe comes first, and only then the
      // 0 that closes it.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got <= 0) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the other pipe is still watched alone.
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? result.output : result.errors).append(buffer, static_cast<size_t>(got));
      }
    }
  }
  // Ends are still open here only after a timeout.
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!result.timedOut && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& logPath) {
  // Built before the fork, as in runProgram.
  auto args = toArgv(argv);
  pid_ = ::fork();
  // The child leads a process group of its own, so that stop() also reaches the processes it
  // started.
  if (pid_ == 0) {
    ::setpgid(0, 0);
    int out = ::open(logPath.empty() ? "/dev/null" : logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // This call reaps an ended child and drops its status, so a later stop() returns -1.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

// The signal goes to the group and to the child itself, which may not have made its group yet. A
// server that catches SIGTERM and exits with 0 gives 0; one that dies of the signal gives -1, as
// does one that needed SIGKILL.
int ChildProcess::stop(int signal, double graceSeconds) {
  if (pid_ <= 0) return -1;
  ::kill(-pid_, signal);
  ::kill(pid_, signal);
  int status = 0;
  bool killed = false;
  if (!waitWithTimeout(pid_, &status, graceSeconds)) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    killed = true;
  }
  pid_ = -1;
  return !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string selfExecutable() {
  char buffer[4096];
  // readlink writes no terminator; the byte held back leaves room for it.
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return "";
  buffer[n] = '\0';
  return buffer;
}

}  // namespace testing_support

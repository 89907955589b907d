#pragma once
// Child processes for tests that drive real outside programs (curl, ffmpeg,
// nginx, node). Every child is killed when its handle goes away, so a failing
// test never leaves a server running.
#include <csignal>
#include <string>
#include <vector>

namespace testing_support {

// Full path of a program found on PATH, or empty.
std::string findProgram(const std::string& name);

struct RunResult {
  int exitCode = -1;      // -1 when killed by a signal or timed out
  bool timedOut = false;
  std::string output;     // standard output
  std::string errors;     // standard error
};

// Runs a program to completion (argv[0] is looked up on PATH), killing it
// after timeoutSeconds.
RunResult runProgram(const std::vector<std::string>& argv, double timeoutSeconds = 60.0);

class ChildProcess {
 public:
  // Starts argv in the background; standard output and error go to logPath
  // (or /dev/null when empty).
  ChildProcess(const std::vector<std::string>& argv, const std::string& logPath = "");
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool running();
  // The signal (SIGTERM unless told), then SIGKILL when the child has not
  // ended within graceSeconds. The child's exit status when it exited by
  // itself after the signal, else -1.
  int stop(int signal = SIGTERM, double graceSeconds = 1.0);
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
};

// Same binary again: the path of the running test executable.
std::string selfExecutable();

}  // namespace testing_support

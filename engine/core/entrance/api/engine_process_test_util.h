#pragma once
// Test support for the tests that run the engine as the application does, in
// a process of its own: one engine_main (built beside the test program) with
// a data directory, its settings and a log file, on a port it picks. The
// constructor returns once the engine listens (port() is 0 when it never
// did); the process stops with the object.
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/common/encoding.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace testing_support {

inline std::string engineMainPath() {
  const std::string self = selfExecutable();
  return self.substr(0, self.rfind('/')) + "/engine_main";
}

class EngineProcess {
 public:
  // The log "<name>.log" and the data directory "<name>-data" in dir.
  EngineProcess(const std::string& name, const std::string& settings, const TempDir& dir)
      : EngineProcess(dir.file(name + ".log"), dir.file(name + "-data"), settings) {}
  EngineProcess(const std::string& logPath, const std::string& dataDirectory, const std::string& settings)
      : logPath_(logPath) {
    ::mkdir(dataDirectory.c_str(), 0700);
    const std::string params = "port=0&app_id=3003&log_type=1&data_dir=" + dataDirectory +
                               "&settings=" + core::common::urlEncode(settings);
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{engineMainPath(), params},
                                                               logPath_);
    const std::regex listening("listening on http://127\\.0\\.0\\.1:([0-9]+)/");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (port_ == 0 && std::chrono::steady_clock::now() < deadline && process_->running()) {
      std::smatch match;
      const std::string text = log();
      if (std::regex_search(text, match, listening)) {
        port_ = std::stoi(match[1].str());
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }
  ~EngineProcess() { stop(); }
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  void stop() { process_->stop(); }
  // Ctrl-C: SIGINT, then SIGKILL when the engine has not ended within
  // graceSeconds. Its exit status, or -1 when it had to be killed.
  int interrupt(double graceSeconds) { return process_->stop(SIGINT, graceSeconds); }
  // The same with SIGTERM, as a service manager stops it.
  int terminate(double graceSeconds) { return signalStop(SIGTERM, graceSeconds); }
  // The same with any signal.
  int signalStop(int signal, double graceSeconds) { return process_->stop(signal, graceSeconds); }
  // Ends the process at once, as a crash would.
  void kill() { process_->stop(SIGKILL, 10.0); }

  int port() const { return port_; }
  int pid() const { return process_->pid(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return readFile(logPath_); }

 private:
  std::string logPath_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace testing_support

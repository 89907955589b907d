#pragma once
// nginx as a child process for end-to-end tests: it runs in the foreground
// with one worker, its configuration, logs, pid file and temporary files in
// a directory of its own, on a port of 127.0.0.1 it picked, and stops with
// the object. The caller gives the configuration's blocks for a port (an
// "http" or an "rtmp" block) and any lines that must come first
// ("load_module ...").
#include <functional>
#include <memory>
#include <string>

#include "testing/process.h"

namespace testing_support {

// A TCP port of 127.0.0.1 that was free a moment ago (0 when none could be
// had).
int freeTcpPort();
// Whether something accepts connections on 127.0.0.1:port.
bool tcpAccepts(int port);

// A TCP port of 127.0.0.1 that refuses connections for as long as the object
// lives: a socket is bound to it and never listens, so no other server (of
// this test or of another running beside it) can take the port meanwhile. A
// port that was merely free a moment ago may be answered by a server of the
// next test.
class ClosedTcpPort {
 public:
  ClosedTcpPort();
  ~ClosedTcpPort();
  ClosedTcpPort(const ClosedTcpPort&) = delete;
  ClosedTcpPort& operator=(const ClosedTcpPort&) = delete;
  // 0 when no port could be had.
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The nginx program, or "" when it is not installed.
std::string nginxProgram();
// The path of nginx's RTMP module, or "" when it is not installed.
std::string nginxRtmpModule();

class NginxProcess {
 public:
  // Tries up to three ports; port() is 0 when nginx never accepted on one
  // (error.log in the work directory says why).
  NginxProcess(const std::string& program, const std::string& work,
               const std::function<std::string(int port)>& blocks, const std::string& firstLines = "");
  ~NginxProcess();
  NginxProcess(const NginxProcess&) = delete;
  NginxProcess& operator=(const NginxProcess&) = delete;

  int port() const { return port_; }
  const std::string& work() const { return work_; }
  // Stops nginx (SIGTERM, then SIGKILL).
  void stop();
  // Stops nginx gracefully (SIGQUIT): it ends the requests in flight, and
  // logs them, before it exits (SIGKILL after graceSeconds).
  void quit(double graceSeconds = 10.0);

 private:
  std::string work_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// nginx serving the files of a directory on 127.0.0.1 (with byte ranges and
// the HLS content types), with an access log in the "combined" format
// followed by the request's Range header in quotes. serverLines go into the
// server block ("location /slow/ { alias ...; limit_rate 8000; }").
class NginxFileServer {
 public:
  NginxFileServer(const std::string& program, const std::string& root, const std::string& work,
                  const std::string& serverLines = "");
  NginxFileServer(const NginxFileServer&) = delete;
  NginxFileServer& operator=(const NginxFileServer&) = delete;

  int port() const { return process_.port(); }
  // By name: a stream URL on "127.0.0.1" would name the engine's own data
  // cache.
  std::string url(const std::string& path) const;
  std::string accessLog() const;
  void quit() { process_.quit(); }

 private:
  NginxProcess process_;
  std::string accessLog_;
};

}  // namespace testing_support

/*
 * Runs nginx on a loopback port and finds out that it is ready by connecting to it. NginxProcess
 * picks a port, writes the configuration for it, starts the child and polls with tcpAccepts;
 * NginxFileServer adds only an http block, through a callback that receives the port. Another
 * process can take the port between the pick and nginx's own bind, which is why a failed start is
 * tried again with a new one. Failure is reported only as a port() of 0, so check that before
 * using a URL.
 */
#include "testing/nginx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace testing_support {
namespace {

sockaddr_in loopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

std::string existing(const std::string& path) { return ::access(path.c_str(), R_OK) == 0 ? path : ""; }

}  // namespace

// The temporary closes its socket once port() has been read, so the port is free again, for
// anyone, on return.
int freeTcpPort() { return ClosedTcpPort().port(); }

ClosedTcpPort::ClosedTcpPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (fd_ < 0) return;
  // Port 0 lets the kernel choose; getsockname then tells which one it took. If a step fails,
  // port_ stays 0.
  sockaddr_in address = loopbackAddress(0);
  socklen_t length = sizeof address;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port_ = ntohs(address.sin_port);
}

ClosedTcpPort::~ClosedTcpPort() {
  if (fd_ >= 0) ::close(fd_);
}

// The probe is a real connection, closed without a byte sent.
bool tcpAccepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address = loopbackAddress(port);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

std::string nginxProgram() {
  const std::string found = findProgram("nginx");
  if (!found.empty()) return found;
  // An ordinary user's PATH often leaves out /usr/sbin.
  return ::access("/usr/sbin/nginx", X_OK) == 0 ? "/usr/sbin/nginx" : "";
}

std::string nginxRtmpModule() { return existing("/usr/lib/nginx/modules/ngx_rtmp_module.so"); }

NginxProcess::NginxProcess(const std::string& program, const std::string& work,
                           const std::function<std::string(int port)>& blocks, const std::string& firstLines)
    : work_(work) {
  for (int attempt = 0; attempt < 3 && port_ == 0; ++attempt) {
    const int port = freeTcpPort();
    if (port == 0) continue;
    // Each attempt overwrites the same file, since the blocks depend on the port.
    const std::string conf = work + "/nginx.conf";
    // The workers of a root master would run as "nobody"; as root they keep
    // root so that they can read the test's files.
    writeFile(conf, firstLines + (::geteuid() == 0 ? "user root;\n" : "") +
                        "worker_processes 1;\ndaemon off;\nmaster_process on;\n"
                        "pid " + work + "/nginx.pid;\nerror_log " + work + "/error.log warn;\n"
                        "events { worker_connections 256; }\n" + blocks(port));
    // "daemon off" keeps nginx itself as the child, so running() and the signals apply to the
    // master process. The -e option sends errors to the same log even before the configuration is
    // read.
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{program, "-e", work + "/error.log", "-p", work, "-c", conf}, work + "/nginx.out");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Ends early when nginx exits, for example because the port was taken, so the next attempt
    // need not wait out the ten seconds.
    while (std::chrono::steady_clock::now() < deadline && process_->running()) {
      if (tcpAccepts(port)) {
        port_ = port;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // After a last failed attempt process_ is null, which stop() and quit() check for.
    if (port_ == 0) process_.reset();
  }
}

NginxProcess::~NginxProcess() { stop(); }

// process_ stays set afterwards, so the destructor stops the same child again after an explicit
// stop() or quit(); ChildProcess::stop has to tolerate that.
void NginxProcess::stop() {
  if (process_) process_->stop();
}

void NginxProcess::quit(double graceSeconds) {
  if (process_) process_->stop(SIGQUIT, graceSeconds);
}

NginxFileServer::NginxFileServer(const std::string& program, const std::string& root, const std::string& work,
                                 const std::string& serverLines)
    : process_(program, work,
               [&](int port) {
                 // The temporary paths point into the work directory because nginx's built-in ones
                 // may not be writable for the user running the test. The types block replaces the
                 // default table, so other extensions are sent as application/octet-stream.
                 return "http {\n"
                        "  log_format ranged '$remote_addr - $remote_user [$time_local] \"$request\" $status "
                        "$body_bytes_sent \"$http_referer\" \"$http_user_agent\" \"$http_range\"';\n"
                        "  access_log " + work + "/access.log ranged;\n  sendfile on;\n"
                        "  default_type application/octet-stream;\n"
                        "  types { application/vnd.apple.mpegurl m3u8; video/mp2t ts; }\n"
                        "  client_body_temp_path " + work + "/body;\n  proxy_temp_path " + work + "/proxy;\n"
                        "  fastcgi_temp_path " + work + "/fastcgi;\n  uwsgi_temp_path " + work + "/uwsgi;\n"
                        "  scgi_temp_path " + work + "/scgi;\n"
                        "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n    root " + root +
                        ";\n    " + serverLines + "\n  }\n}\n";
               }),
      accessLog_(work + "/access.log") {}

std::string NginxFileServer::url(const std::string& path) const {
  return "http://localhost:" + std::to_string(port()) + path;
}

// nginx logs a request when it ends, so call quit() first if the latest requests matter.
std::string NginxFileServer::accessLog() const { return readFile(accessLog_); }

}  // namespace testing_support

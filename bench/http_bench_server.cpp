// The engine's HTTP server as a load target: "/big" and "/small" answer with
// the bytes of two files read into memory at start (shared with every
// response, not copied), on one event-loop thread as in the engine. bench/http_vs_nginx.sh runs it beside nginx serving the
// same files and compares the two under wrk.
//
//   http_bench_server --big FILE --small FILE [--port N] [--keep-alive 0|1]
//                     [--max-requests N]
//
// Prints "port N" once listening; runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "engine/core/common/asio.h"
#include "engine/core/supernode/http_connection.h"
#include "engine/core/supernode/http_server.h"

namespace {

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Files : public core::supernode::HttpConnectionListener {
 public:
  bool onRequest(core::supernode::HttpConnection* connection) override {
    if (connection->path == "/big") return connection->sendResponse(200, "OK", "application/octet-stream", big);
    if (connection->path == "/small") return connection->sendResponse(200, "OK", "application/octet-stream", small);
    return false;
  }
  core::supernode::HttpConnection::SharedBody big;
  core::supernode::HttpConnection::SharedBody small;
};

}  // namespace

int main(int argc, char** argv) {
  Files files;
  uint32_t port = 0;
  bool keepAlive = true;
  uint32_t maxRequests = 100;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const std::string value = argv[i + 1];
    if (option == "--big") {
      files.big = std::make_shared<const std::string>(readWhole(value));
    } else if (option == "--small") {
      files.small = std::make_shared<const std::string>(readWhole(value));
    } else if (option == "--port") {
      port = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
    } else if (option == "--keep-alive") {
      keepAlive = value != "0";
    } else if (option == "--max-requests") {
      maxRequests = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
    } else {
      std::fprintf(stderr, "unknown option %s\n", option.c_str());
      return 2;
    }
  }
  if (!files.big || files.big->empty() || !files.small || files.small->empty()) {
    std::fprintf(stderr, "usage: %s --big FILE --small FILE [--port N] [--keep-alive 0|1] [--max-requests N]\n",
                 argv[0]);
    return 2;
  }

  boost::asio::io_context io;
  core::supernode::HttpServer server("BENCH", io, &files);
  server.keepAlive = keepAlive;
  server.maxRequestsPerConnection = maxRequests;
  server.maxConnections = 1024;
  if (!server.start("127.0.0.1", port, false, true)) {
    std::fprintf(stderr, "cannot listen\n");
    return 1;
  }
  std::printf("port %u\n", port);
  std::fflush(stdout);

  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    server.stop();
    io.stop();
  });
  io.run();
  return 0;
}

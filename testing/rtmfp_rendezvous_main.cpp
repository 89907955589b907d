// The RTMFP rendezvous stand-in as a program, for trying a stack by hand:
//
//   rtmfp_rendezvous [--port N] [--no-dh-number] [--forward]
//
// It listens on 127.0.0.1 (a port the system picks unless given), prints its
// URL and runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "testing/rtmfp_rendezvous.h"

int main(int argc, char** argv) {
  testing_support::RtmfpRendezvous::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      options.port = static_cast<uint16_t>(std::atoi(argv[++i]));
    } else if (arg == "--no-dh-number") {
      options.certificate_with_number = false;
    } else if (arg == "--forward") {
      options.introduction = testing_support::RtmfpRendezvous::Introduction::forward;
    } else {
      std::fprintf(stderr, "usage: %s [--port N] [--no-dh-number] [--forward]\n", argv[0]);
      return 2;
    }
  }
  boost::asio::io_context io;
  testing_support::RtmfpRendezvous server(io, options);
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  std::printf("%s\n", server.url().c_str());
  std::fflush(stdout);
  io.run();
  return 0;
}

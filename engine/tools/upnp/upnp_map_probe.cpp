// The engine side of the port-mapping end-to-end tests, run inside the
// client network namespace the test made: it turns mapping on, maps one port
// twice through makeMapService (UPnP, then NAT-PMP), prints one line per
// report and the number of reports once the service has stopped.
//
//   upnp_map_probe <protocol> <internal port> <external port> [skip-search]
//
// With "skip-search" (a gateway that answers no search) the ten 2-second
// UPnP searches of each map pass on a simulated clock; from the moment
// NAT-PMP begins the clock follows real time again.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <string>

#include "engine/core/common/clock.h"
#include "engine/core/common/global_configure.h"
#include "engine/core/common/log.h"
#include "engine/core/common/text.h"
#include "engine/tools/upnp/map_service.h"

namespace {

int natPmpStarts = 0;

void watchLog(void*, uint32_t, const char* format, va_list args) {
  const std::string line = core::common::vformat(format, args);
  if (line.find("NatPmpServiceImpl::onSearchDeviceTimer") != std::string::npos &&
      line.find("begin to search device") != std::string::npos) {
    ++natPmpStarts;
  }
  fprintf(stderr, "%s\n", line.c_str());
}

struct PrintingListener : tools::upnp::MapEventListener {
  void onMapCompleted(const tools::upnp::MapInfo& info, bool ok) override {
    ++reports;
    printf("report ok=%d code=%u description=%s external=%s:%u internal=%s:%u model=%s\n", ok ? 1 : 0,
           info.resultCode, info.description.c_str(), info.externalAddress.c_str(), unsigned{info.externalPort},
           info.internalClient.c_str(), unsigned{info.internalPort}, info.deviceModel.c_str());
    fflush(stdout);
  }
  int reports = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s <protocol> <internal port> <external port> [skip-search]\n", argv[0]);
    return 2;
  }
  const bool skipSearch = argc > 4 && strcmp(argv[4], "skip-search") == 0;
  core::common::Log::createInstance();
  core::common::Log::instance()->setTypes(0);
  core::common::Log::instance()->setLevels(255);
  core::common::Log::instance()->setOutputCallback(&watchLog, nullptr);
  core::common::GlobalConfigure::createInstance();
  core::common::GlobalConfigure::instance()->configuration[tools::upnp::kMappingEnabledKey] = true;

  core::common::ManualClock clock;
  if (skipSearch) core::common::setClockSource(&clock);

  boost::asio::io_context io;
  PrintingListener listener;
  std::shared_ptr<tools::upnp::MapService> service = tools::upnp::makeMapService(io, &listener);
  if (!service) return 3;
  tools::upnp::MapInfo info;
  info.protocol = argv[1];
  info.internalPort = static_cast<uint16_t>(atoi(argv[2]));
  info.externalPort = static_cast<uint16_t>(atoi(argv[3]));

  int attempts = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(100);
  auto last = std::chrono::steady_clock::now();
  while (listener.reports < 2 && std::chrono::steady_clock::now() < deadline) {
    if (attempts == listener.reports) {
      ++attempts;
      service->map(info);
    }
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
    const auto now = std::chrono::steady_clock::now();
    if (skipSearch) {
      if (natPmpStarts < attempts) {
        clock.advanceSeconds(2);
      } else {
        clock.advanceMicros(std::chrono::duration_cast<std::chrono::microseconds>(now - last).count());
      }
    }
    last = now;
  }
  service->stop();
  io.restart();
  io.poll();
  printf("reports=%d\n", listener.reports);
  service.reset();
  io.restart();
  io.poll();
  core::common::setClockSource(nullptr);
  core::common::GlobalConfigure::destroyInstance();
  core::common::Log::destroyInstance();
  return 0;
}

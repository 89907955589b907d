// A stop while a name look-up hangs: on every route that looks names up,
// the event loop is stopped and freed at once, as the main service's stop
// does, and the look-up's thread, let go afterwards, ends without touching
// what the stop freed (AddressSanitizer watches).
#include <netdb.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/common/asio.h"
#include "engine/core/common/name_resolver.h"
#include "engine/core/supernode/host_resolver.h"
#include "engine/core/supernode/http_downloader.h"
#include "engine/core/supernode/websocket_client.h"
#include "engine/protocol/cdn/rtmp_source.h"
#include "engine/protocol/cdn/rtmp_test_util.h"
#include "engine/tools/upnp/http_client.h"
#include "rtmfplib/source/rtmfpstack/include/core_handlers.h"
#include "rtmfplib/source/rtmfpstack/include/session.h"

namespace {

// The test's stand-in for the system's resolver: a look-up of a name under
// "held.test" waits until the test lets it go and is then not found; any
// other name is not found at once. No name server is asked.
struct HeldLookupsAtStop {
  std::mutex mutex;
  std::condition_variable changed;
  int held = 0;
  bool letGo = false;
};

HeldLookupsAtStop& heldLookupsAtStop() {
  static HeldLookupsAtStop* const held = new HeldLookupsAtStop;
  return *held;
}

int holdingLookUp(const char* host, const char*, const struct addrinfo*, struct addrinfo**) {
  const std::string name = host == nullptr ? std::string() : host;
  const std::string suffix = ".held.test";
  if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return EAI_NONAME;
  HeldLookupsAtStop& state = heldLookupsAtStop();
  std::unique_lock<std::mutex> lock(state.mutex);
  ++state.held;
  state.changed.notify_all();
  state.changed.wait(lock, [&] { return state.letGo; });
  --state.held;
  state.changed.notify_all();
  return EAI_NONAME;
}

class NoHttpListener : public core::supernode::HttpDownloaderListener {
 public:
  void onHttpDownloadCompleted(core::supernode::HttpDownloader*) override {}
};

class NoWebSocketListener : public core::supernode::WebSocketClientListener {
 public:
  void onWebSocketOpen(core::supernode::WebSocketClient*, int) override {}
  void onWebSocketMessage(core::supernode::WebSocketClient*, const char*, size_t) override {}
  void onWebSocketClose(core::supernode::WebSocketClient*) override {}
};

class NoUpnpListener : public tools::upnp::HttpClientListener {
 public:
  void onHttpClientCompleted(tools::upnp::HttpClient*) override {}
};

// What a route's start leaves: the engine's objects, which the stop drops
// before it frees the loop.
using RouteObjects = std::shared_ptr<void>;

struct LookupRoute {
  const char* what;
  std::function<RouteObjects(boost::asio::io_context& io, const std::string& host)> start;
};

RouteObjects startHttp(boost::asio::io_context& io, const std::string& host) {
  struct Objects {
    NoHttpListener listener;
    std::shared_ptr<core::supernode::HttpDownloader> downloader;
  };
  auto objects = std::make_shared<Objects>();
  objects->downloader = std::make_shared<core::supernode::HttpDownloader>(io, &objects->listener);
  objects->downloader->start("http://" + host + "/live/index.m3u8");
  return objects;
}

RouteObjects startRtmp(boost::asio::io_context& io, const std::string& host) {
  struct Objects {
    protocol::cdn::test::RecordingMedia media;
    std::shared_ptr<protocol::cdn::RTMPSource> source;
  };
  auto objects = std::make_shared<Objects>();
  objects->source = std::make_shared<protocol::cdn::RTMPSource>(io);
  objects->source->init(&objects->media, "rtmp://" + host + "/live/cam");
  return objects;
}

RouteObjects startWebSocket(boost::asio::io_context& io, const std::string& host) {
  struct Objects {
    NoWebSocketListener listener;
    std::shared_ptr<core::supernode::WebSocketClient> client;
  };
  auto objects = std::make_shared<Objects>();
  objects->client = std::make_shared<core::supernode::WebSocketClient>(io, &objects->listener);
  objects->client->connect("ws://" + host + ":8080/peers");
  return objects;
}

RouteObjects startUpnp(boost::asio::io_context& io, const std::string& host) {
  auto client = std::make_shared<tools::upnp::HttpClient>(io, std::make_shared<NoUpnpListener>());
  client->method = "GET";
  client->start("http://" + host + ":1900/description.xml");
  return client;
}

RouteObjects startRtmfpServer(boost::asio::io_context& io, const std::string& host) {
  auto resolver = std::make_shared<core::supernode::HostResolver>(io);
  resolver->resolve(host, 1935, true, [](const core::supernode::HostResolver::Answer&) {});
  return resolver;
}

RouteObjects startRtmfpStack(boost::asio::io_context& io, const std::string& host) {
  struct Objects {
    explicit Objects(boost::asio::io_context& io) : netio(io) {}
    ~Objects() {
      // A request the loop never answered stays with the pipeline's pool.
      if (request != nullptr) request->session.reset();
      session.arena.reset();
    }
    rtmfplib::Session session{1000};  // after the pipeline, which may hold it
    rtmfplib::impl::NetIO_Handler netio;
    rtmfplib::impl::cache_queue_singlethread_t<rtmfplib::task::nameresolve> done;
    rtmfplib::task::nameresolve* request = nullptr;
  };
  auto objects = std::make_shared<Objects>(io);
  objects->netio.resolve().completion.bind_as_outqueue(objects->done);
  objects->session.arena = std::make_shared<rtmfplib::Arena>(io);
  objects->request = objects->netio.resolve().alloc();
  objects->request->host = host;
  objects->request->session = rtmfplib::session_ref(&objects->session);
  objects->netio.resolve().push(objects->request);
  return objects;
}

TEST(LookupStopTest, TheStopFreesTheLoopWhileALookUpOfEachRouteIsHeld) {
  const LookupRoute routes[] = {
      {"play, services, reports, trackers (HTTP downloader)", startHttp},
      {"real-time stream (RTMP source)", startRtmp},
      {"peers (WebSocket client)", startWebSocket},
      {"port mapping (UPnP description)", startUpnp},
      {"RTMFP server (host resolver)", startRtmfpServer},
      {"RTMFP stack (name resolution task)", startRtmfpStack},
  };
  core::common::setNameLookupFunction(&holdingLookUp);
  HeldLookupsAtStop& state = heldLookupsAtStop();
  for (const LookupRoute& route : routes) {
    SCOPED_TRACE(route.what);
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      state.letGo = false;
    }
    auto io = std::make_unique<boost::asio::io_context>();
    auto work = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
        io->get_executor());
    std::thread loop([&io] { io->run(); });
    RouteObjects objects;
    boost::asio::post(*io, [&] { objects = route.start(*io, "stream.held.test"); });
    bool heldNow = false;
    {
      std::unique_lock<std::mutex> lock(state.mutex);
      heldNow = state.changed.wait_for(lock, std::chrono::seconds(30), [&] { return state.held == 1; });
    }
    EXPECT_TRUE(heldNow) << "the look-up did not come";

    // The stop, as the main service's: the loop stopped and its thread
    // joined, the engine's objects dropped, the loop freed. A watchdog lets
    // the look-up go when the stop waits for it, so that a failing stop
    // ends.
    bool stopped = false;
    bool watchdogLetGo = false;
    std::thread watchdog([&] {
      std::unique_lock<std::mutex> lock(state.mutex);
      if (!state.changed.wait_for(lock, std::chrono::seconds(10), [&] { return stopped; })) {
        watchdogLetGo = true;
        state.letGo = true;
        state.changed.notify_all();
      }
    });
    const auto stopStart = std::chrono::steady_clock::now();
    io->stop();
    loop.join();
    objects.reset();
    work.reset();
    io.reset();
    const double stopSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - stopStart).count();
    int heldAfterStop = 0;
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      stopped = true;
      heldAfterStop = state.held;
      state.changed.notify_all();
    }
    watchdog.join();
    std::printf("  %-52s stopped in %.3f s\n", route.what, stopSeconds);
    EXPECT_FALSE(watchdogLetGo) << "the stop waited for the look-up";
    EXPECT_EQ(heldAfterStop, heldNow ? 1 : 0) << "the look-up ended before the stop";

    // Let go after the stop: the look-up's thread ends by itself.
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      state.letGo = true;
      state.changed.notify_all();
    }
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (core::common::nameLookupThreads() > 0 && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(core::common::nameLookupThreads(), 0u) << "the look-up's thread did not end";
  }
  core::common::setNameLookupFunction(nullptr);
}

}  // namespace

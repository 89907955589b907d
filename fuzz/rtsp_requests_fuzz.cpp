// Any request bytes through the local server's router and the "/stream"
// front: RTSP methods (OPTIONS, DESCRIBE, SETUP with its path and Transport,
// PLAY, TEARDOWN, anything else) and HTTP streams, on a connection with no
// socket (answers are dropped). One real-time stream channel exists, with
// video and audio tracks; "{cid}" in the input stands for its id. Other
// channels are made but never opened (the server time is unknown), so
// nothing leaves the process. Nothing crashes, every accepted Transport
// names the RTP profile and client ports, and no RTSP session is made
// (there is no peer to send to).
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "engine/core/common/global_configure.h"
#include "engine/core/common/log.h"
#include "engine/core/entrance/front/channel_front.h"
#include "engine/core/entrance/hls_server.h"
#include "engine/core/entrance/stream/rtsp_server.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/core/supernode/http_connection.h"
#include "engine/core/supernode/http_parser.h"
#include "engine/logic/base/manager.h"
#include "engine/logic/rtlstream/channel.h"

namespace {

constexpr const char* kStreamUrl = "rtmp://127.0.0.1:1/live/fuzz?debuglink=1";

bool startEngineServices() {
  core::common::Log::createInstance();
  core::common::Log::instance()->setTypes(0);
  core::common::GlobalConfigure::createInstance();
  core::supernode::Enviroment::createInstance();
  core::supernode::Enviroment::instance()->rtlStreamEnabled = true;
  logic::rtlstream::registerChannelKind();
  return true;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = startEngineServices();
  (void)started;
  boost::asio::io_context io;
  {
    auto server = std::make_shared<core::entrance::HlsServer>(1, io, nullptr);
    auto front = std::make_shared<core::entrance::ChannelFront>(*server, *core::supernode::Enviroment::instance());
    auto streams = std::make_shared<core::entrance::RTSPServer>(*server, *front);
    server->setChannelManager(front);
    server->setStreamFront(streams);
    const auto channel = std::dynamic_pointer_cast<logic::rtlstream::Channel>(
        front->manager()->open(kStreamUrl, json::Value(json::objectValue), {}, front.get(), false));
    if (!channel) std::abort();
    const uint32_t types[] = {0, 64};
    channel->setChannels(2, types);

    std::string input(reinterpret_cast<const char*>(data), size);
    replaceAll(input, "{cid}", channel->id());
    core::supernode::HttpRequestParser parser;
    parser.append(input.data(), input.size());
    for (int count = 0; count < 16 && parser.next() == core::supernode::HttpRequestParser::Status::kRequest; ++count) {
      core::supernode::HttpRequest& request = parser.request();
      const auto transport = request.headers.find("transport");
      if (transport != request.headers.end()) {
        core::entrance::RTSPServer::RtpTransport offer;
        if (core::entrance::RTSPServer::parseTransport(transport->second, offer) &&
            ((offer.profile != "RTP/AVP" && offer.profile != "RTP/AVP/UDP") || offer.rtpPort == 0 ||
             offer.rtcpPort == 0))
          std::abort();
      }
      auto connection = std::make_shared<core::supernode::HttpConnection>(server.get(), io);
      connection->method = request.method;
      connection->url = request.url;
      connection->path = request.path;
      connection->version = request.version;
      connection->queryParams = request.queryParams;
      connection->headers = request.headers;
      server->onRequest(connection.get());
      if (streams->sessionCount() != 0) std::abort();
    }
    front->stop();
    io.poll();
  }
  io.restart();
  io.poll();
  return 0;
}

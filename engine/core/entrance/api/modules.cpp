#include "engine/core/entrance/api/modules.h"

#include <mutex>

#include "engine/core/entrance/api/tool_parts.h"
#include "engine/core/entrance/download/download_part.h"
#include "engine/core/entrance/front/channel_front.h"
#include "engine/core/entrance/main_service.h"
#include "engine/core/entrance/stream/rtsp_server.h"
#include "engine/core/media/media.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/logic/base/upload_schedule.h"
#include "engine/logic/download/manager.h"
#include "engine/logic/live/channel.h"
#include "engine/logic/rtlstream/channel.h"
#include "engine/logic/vod/channel.h"
#include "engine/protocol/cdn/manager.h"
#include "engine/protocol/cdn/rtl_session.h"
#include "engine/protocol/rtmfp/manager.h"
#include "engine/protocol/websocket/manager.h"

namespace core::entrance {

void installModules() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    protocol::cdn::Manager::registerTransport();
    protocol::cdn::RtlSession::registerTransport();
    protocol::websocket::Manager::registerTransport();
    protocol::rtmfp::Manager::registerTransport();
    // The payload pools live as long as the process.
    MainService::addSharedServiceHooks({[](const json::Value&) { logic::base::createMediaPayloadPools(); }, nullptr});
    ChannelFront::install();
    RTSPServer::install();
    MainService::addServerPlugin(installToolParts);
    logic::base::installUploadScheduling();
    logic::vod::registerChannelKind();
    logic::live::registerChannelKind();
    logic::rtlstream::registerChannelKind();
    // Offline downloads: they pause while the channels of the server's
    // channel front play.
    MainService::addServerPlugin([](HlsServer& server) {
      auto front = std::dynamic_pointer_cast<ChannelFront>(server.channelManager());
      server.setDownloadManager(std::make_shared<DownloadManagerPart>(std::make_shared<logic::download::Manager>(
          front ? front->manager() : nullptr, core::supernode::Enviroment::instance(), server.ioContext())));
    });
  });
}

}  // namespace core::entrance

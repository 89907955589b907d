/*
 * Turns a player's HTTP request into a channel and its open answer into the HTTP response.
 * handlePlay decodes the URL, has the manager open the channel and either answers at once or parks
 * the connection in pending_. A parked connection leaves that list when onChannelData delivers the
 * answer, when sweepPending finds its channel or connection gone, or when stop closes it. The list
 * has no lock, so its users must share one thread.
 */
#include "engine/logic/base/channel_front.h"

#include "engine/core/common/clock.h"
#include "engine/core/common/log.h"
#include "engine/core/common/text.h"
#include "engine/core/entrance/hls_server.h"
#include "engine/core/entrance/main_service.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/core/supernode/http_connection.h"
#include "engine/json/value.h"
#include "engine/logic/base/channel.h"
#include "engine/logic/base/manager.h"

namespace logic::base {

using core::supernode::HttpConnection;

void ChannelFront::install() {
  core::entrance::MainService::addServerPlugin([](core::entrance::HlsServer& server) {
    core::supernode::Enviroment* environment = core::supernode::Enviroment::instance();
    if (environment == nullptr) {
      ENGINE_LOG(error, "logic::base::ChannelFront(%d)::No environment, channels are not served", __LINE__);
      return;
    }
    server.setChannelManager(std::make_shared<ChannelFront>(server, *environment));
  });
}

ChannelFront::ChannelFront(core::entrance::HlsServer& server, core::supernode::Enviroment& environment)
    : server_(server),
      environment_(environment),
      manager_(std::make_shared<Manager>(server.ioContext(), environment)) {}

// The qualified call names this class's stop, the one a virtual call would reach during
// destruction anyway. After an earlier stop the list is already empty, but the manager is stopped
// again.
ChannelFront::~ChannelFront() { ChannelFront::stop(); }

bool ChannelFront::start() { return manager_->start(); }

// The list is emptied before the manager stops, so a channel that reports during that stop finds
// nobody waiting here.
bool ChannelFront::stop() {
  for (PendingRequest& request : pending_) {
    if (request.connection) request.connection->close();
  }
  pending_.clear();
  return manager_->stop();
}

// The order matters: a channel dropped by the manager's check is already missing from findById
// when the sweep runs, so its players are closed in the same pass.
void ChannelFront::checkIdle() {
  manager_->checkIdle();
  sweepPending();
}

void ChannelFront::setCapacity(int32_t capacity) { manager_->channelCapacity = capacity; }

void ChannelFront::setDefaultMultiMode(bool multi) { manager_->defaultMultiMode = multi; }

void ChannelFront::setPlayedHistoryKey(const std::string& key) { manager_->setPlayedHistoryKey(key); }

bool ChannelFront::handlePlay(HttpConnection* connection) {
  json::Value params;
  core::entrance::HlsServer::parseParams(connection, params);
  std::string url;
  std::string encoding;
  core::entrance::HlsServer::decodePlayUrl(connection, url, encoding);

  manager_->checkIdle();
  const std::shared_ptr<Channel> channel = manager_->open(url, params, connection->headers, this, false);
  if (!channel) {
    connection->sendResponse(
        403, "Forbidden", "text/plain",
        core::common::format("403 - Channels overflow, multi(%s), now %d, max count %d",
                             manager_->defaultMultiMode ? "yes" : "no", static_cast<int>(manager_->channels().size()),
                             static_cast<int>(manager_->channelCapacity)));
    return true;
  }
  // Read after open returns: an answer reported while open was still running found no entry in
  // pending_, and parking the connection now would leave it waiting for a report that has already
  // passed.
  if (!channel->answered) {
    addPending(channel->id, -1, connection);
  } else {
    channel->fillContentType();
    sendAnswer(*channel, *connection);
  }
  channel->markPlayerRequest(core::common::getTimeMicros());
  // Reached for parked and answered players alike; the 403 path returns earlier and leaves running
  // downloads alone.
  if (const auto& downloads = server_.downloadManager()) downloads->stopRunning();
  return true;
}

void ChannelFront::sendAnswer(Channel& channel, HttpConnection& connection) {
  // For a 302 the body field carries the target URL, as completeOpen(302, "Moved", metaUrl())
  // stores it, so it goes out as a redirect and not as content.
  if (channel.metaResponseCode == 302) {
    connection.sendRedirect(302, channel.metaResponseDetails, channel.metaResponseType, channel.metaResponseBody);
  } else {
    connection.sendResponse(static_cast<uint32_t>(channel.metaResponseCode), channel.metaResponseDetails,
                            channel.metaResponseType, channel.metaResponseBody);
  }
}

void ChannelFront::addPending(const std::string& channelId, int64_t segmentId, HttpConnection* connection) {
  sweepPending();
  PendingRequest request;
  request.channelId = channelId;
  request.segmentId = segmentId;
  // Shared ownership keeps the connection alive while it waits. The connection must already be
  // held by a shared_ptr, or shared_from_this throws.
  request.connection = connection->shared_from_this();
  pending_.push_back(std::move(request));
}

void ChannelFront::sweepPending() {
  for (auto it = pending_.begin(); it != pending_.end();) {
    // This reference points into the list entry, so logging and closing must come before the
    // erase.
    const std::shared_ptr<HttpConnection>& connection = it->connection;
    if (!manager_->findById(it->channelId)) {
      if (connection) {
        ENGINE_LOG(info,
                   "logic::base::ChannelFront(%d)::Force close inactive notifier connection(%s), channel(%s), "
                   "request(%s)",
                   __LINE__, connection->peer.c_str(), it->channelId.c_str(), connection->path.c_str());
        connection->close();
      }
      it = pending_.erase(it);
    } else if (!connection || !connection->isOpen()) {
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

// The open answer arrives as segment -1, piece -1, matching the -1 that handlePlay parks. With
// entries for channels A, B, A, a report from A answers the first and third and leaves B waiting.
void ChannelFront::onChannelData(const std::shared_ptr<Channel>& channel, int64_t segmentId, int32_t pieceIndex) {
  if (environment_.rtlStreamEnabled) {
    if (const auto& streams = server_.streamFront(); streams && streams->onChannelData(channel, segmentId, pieceIndex))
      return;
  }
  // Pieces are served with the segment requests; here only the open answer.
  if (segmentId >= 0) return;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (!it->connection || !it->connection->isOpen()) {
      it = pending_.erase(it);
      continue;
    }
    if (it->channelId != channel->id || it->segmentId != segmentId) {
      ++it;
      continue;
    }
    // Copied before the erase, which destroys the entry and could otherwise release the last
    // reference before the answer is sent.
    const std::shared_ptr<HttpConnection> connection = it->connection;
    it = pending_.erase(it);
    channel->activate(false);
    sendAnswer(*channel, *connection);
  }
}

}  // namespace logic::base

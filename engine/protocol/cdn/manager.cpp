#include "engine/protocol/cdn/manager.h"

#include "engine/core/common/log.h"
#include "engine/core/supernode/context.h"
#include "engine/core/supernode/meta.h"
#include "engine/json/value.h"
#include "engine/protocol/base/peer_address.h"
#include "engine/protocol/base/pool.h"
#include "engine/protocol/cdn/session.h"

namespace protocol::cdn {
namespace {

Manager::StreamSessionFactory& streamSessionFactory() {
  static Manager::StreamSessionFactory factory;
  return factory;
}

}  // namespace

void Manager::registerTransport() {
  protocol::base::Pool::registerManagerFactory(
      protocol::base::kProtocolCdn,
      [](boost::asio::io_context& io, protocol::base::Pool& pool, protocol::base::EventListener* listener) {
        return std::make_shared<Manager>(io, &pool, listener);
      });
}

void Manager::setStreamSessionFactory(StreamSessionFactory factory) { streamSessionFactory() = std::move(factory); }

Manager::Manager(boost::asio::io_context& io, protocol::base::Pool* pool, protocol::base::EventListener* listener)
    : protocol::base::Manager(io, pool, listener, protocol::base::kProtocolCdn) {}

Manager::~Manager() { close(); }

int32_t Manager::open() {
  close();
  opened_ = true;
  openSessions();
  return 1;
}

int32_t Manager::close() {
  opened_ = false;
  std::list<std::shared_ptr<protocol::base::Session>> closing;
  closing.swap(sessions_);
  for (const auto& session : closing) session->close();
  return 1;
}

void Manager::openSessions() {
  if (!opened_ || !sessions_.empty() || pool_ == nullptr) return;
  core::supernode::Context& context = pool_->context();
  const core::supernode::MetaData& meta = pool_->meta();
  const bool stream = context.selectorType == "stream";
  const StreamSessionFactory& makeStream = streamSessionFactory();
  if (stream && !makeStream) {
    ENGINE_LOG(error, "protocol::cdn::Manager(%d)::No real-time stream transport available, channel(%s)", __LINE__,
               meta.channelId.c_str());
    return;
  }
  const auto make = [&](const std::string& url, int32_t index) -> std::shared_ptr<protocol::base::Session> {
    if (stream) return makeStream(*this, url);
    return std::make_shared<Session>(*this, url, index);
  };

  std::shared_ptr<protocol::base::Session> primary = make(std::string(), 0);
  if (!primary) return;
  sessions_.push_back(primary);

  // Nodes come from the load-balancing answer: they must not lead to this
  // device unless that service is itself local.
  const std::string origin = protocol::base::hostOfUrl(context.gslbServerIp);
  const json::Value& nodes = context.gslbData.get("nodelist");
  int32_t nextIndex = 1;
  for (uint32_t i = 0; nodes.isArray() && i < nodes.size(); ++i) {
    const json::Value& node = nodes[static_cast<int>(i)];
    const std::string name = node.get("name").asString();
    const std::string location = node.get("location").asString();
    if (location.empty() || location == meta.metaUrl) {
      primary->description = name;
      continue;
    }
    if (!context.cdnMultiRequest || static_cast<int32_t>(sessions_.size()) >= context.cdnMultiMaxHost) continue;
    if (protocol::base::refusesRemoteHost(protocol::base::hostOfUrl(location), origin)) {
      ENGINE_LOG(error, "protocol::cdn::Manager(%d)::Node(%s) at local address refused, url(%s)", __LINE__,
                 name.c_str(), location.c_str());
      continue;
    }
    std::shared_ptr<protocol::base::Session> session = make(location, nextIndex);
    if (!session) continue;
    ++nextIndex;
    session->description = name;
    sessions_.push_back(session);
  }

  // Opening tells the channel of connected sessions; it may close the
  // manager from there, so open a copy of the list.
  const std::list<std::shared_ptr<protocol::base::Session>> opening = sessions_;
  const std::shared_ptr<protocol::base::Manager> self = weak_from_this().lock();
  for (const auto& session : opening) {
    if (!opened_) break;
    session->open();
  }
  context.cdnTotalNodeCount = static_cast<int32_t>(sessions_.size());
  ENGINE_LOG(trace, "protocol::cdn::Manager(%d)::Intialize total %d session(s)", __LINE__,
             static_cast<int>(sessions_.size()));
}

void Manager::activateIdleSessions() {
  const std::list<std::shared_ptr<protocol::base::Session>> sessions = sessions_;
  for (const auto& session : sessions) {
    auto* cdn = dynamic_cast<Session*>(session.get());
    if (cdn != nullptr && !cdn->isConnected()) cdn->triggerActive();
  }
}

}  // namespace protocol::cdn

#include "engine/protocol/cdn/rtl_session.h"

#include <limits>

#include "engine/core/common/log.h"
#include "engine/core/supernode/meta.h"
#include "engine/protocol/base/event_listener.h"
#include "engine/protocol/base/manager.h"
#include "engine/protocol/base/message.h"
#include "engine/protocol/base/pool.h"
#include "engine/protocol/cdn/manager.h"
#include "engine/protocol/cdn/rtmp_source.h"

namespace protocol::cdn {
namespace {

constexpr int32_t kWatchTimer = 0;

std::string streamUrlOf(protocol::base::Manager& manager, const std::string& url) {
  if (!url.empty() || manager.pool() == nullptr) return url;
  return manager.pool()->meta().metaUrl;
}

}  // namespace

void RtlSession::registerTransport() {
  Manager::setStreamSessionFactory([](Manager& manager, const std::string& url) {
    return std::make_shared<RtlSession>(manager, url);
  });
}

RtlSession::RtlSession(protocol::base::Manager& manager, const std::string& url)
    : protocol::base::Session(manager, url),
      io_(manager.io()),
      primary_(url.empty()),
      url_(streamUrlOf(manager, url)),
      watchTimer_(manager.io()) {}

RtlSession::~RtlSession() {
  RtlSession::close();
  if (source_) source_->close();
}

int32_t RtlSession::open() {
  const int32_t opened = protocol::base::Session::open();
  if (opened == 0) return 0;
  ENGINE_LOG(info, "protocol::cdn::RtlSession(%d)::%s Session open for url %s", __LINE__,
             primary_ ? "Primary" : "General", url_.c_str());
  std::shared_ptr<protocol::base::Session> self = shared_from_this();
  boost::asio::post(io_, [self] {
    std::shared_ptr<protocol::base::Manager> owner = self->manager();
    if (owner && owner->listener() != nullptr) owner->listener()->onProtocolSessionOpen(self);
  });
  return 1;
}

int32_t RtlSession::close() {
  if (opened && source_) {
    ENGINE_LOG(info, "protocol::cdn::RtlSession(%d)::Session closed", __LINE__);
    source_->setMedia(nullptr);
    watchTimer_.cancel();
  }
  return protocol::base::Session::close();
}

int32_t RtlSession::send(protocol::base::Message&) {
  ENGINE_LOG(error, "protocol::cdn::RtlSession(%d)::Unexpected send is called", __LINE__);
  return 0;
}

int32_t RtlSession::sendStreamControl(const protocol::base::StreamControl& control) {
  const uint32_t subStream =
      control.subStreamIndex < 0 || control.subStreamIndex > std::numeric_limits<uint32_t>::max()
          ? std::numeric_limits<uint32_t>::max()
          : static_cast<uint32_t>(control.subStreamIndex);
  if (control.operation == 1) {
    if (control.media == nullptr) {
      ENGINE_LOG(error, "protocol::cdn::RtlSession(%d)::Invalid output in request", __LINE__);
      return 0;
    }
    if (source_) {
      if (control.oneSubStream)
        source_->updateSubStreamMask(subStream, false);
      else
        source_->pause(false);
      return 1;
    }
    source_ = std::make_shared<RTMPSource>(io_);
    std::weak_ptr<protocol::base::Session> weak = weak_from_this();
    source_->setEndHandler([weak] {
      if (const std::shared_ptr<protocol::base::Session> self = weak.lock())
        std::static_pointer_cast<RtlSession>(self)->reportClosed();
    });
    if (!source_->init(control.media, url_)) {
      source_.reset();
      return 0;
    }
    startTimer(kWatchTimer, watchTimer_, kWatchMillis);
    return 1;
  }
  if (!source_) {
    ENGINE_LOG(error, "protocol::cdn::RtlSession(%d)::Unexpected send is called", __LINE__);
    return 0;
  }
  switch (control.operation) {
    case 2:
      source_->setMedia(control.media);
      break;
    case 3:
      if (control.oneSubStream)
        source_->updateSubStreamMask(subStream, true);
      else
        source_->pause(true);
      break;
    case 4:
      source_->setMedia(nullptr);
      break;
    default:
      break;
  }
  return 1;
}

void RtlSession::onTimer(int32_t, core::common::EngineTimer*, const boost::system::error_code& error) {
  if (error || !opened) return;
  if (!source_ || source_->isConnected()) {
    startTimer(kWatchTimer, watchTimer_, kWatchMillis);
    return;
  }
  reportClosed();
}

void RtlSession::reportClosed() {
  if (!opened || closeReported_) return;
  closeReported_ = true;
  watchTimer_.cancel();
  std::shared_ptr<protocol::base::Manager> owner = manager();
  if (owner && owner->listener() != nullptr) owner->listener()->onProtocolSessionClose(shared_from_this());
}

std::string RtlSession::problem() const {
  if (source_) return source_->problem();
  // The URL's query may hold a signature: it stays out.
  return url_.empty() ? std::string("no stream URL")
                      : "no stream requested from " + url_.substr(0, url_.find('?')) + " yet";
}

}  // namespace protocol::cdn

// Discovery over the rtmfp server: "setMorePeerInfo", "getPeerList" and the
// server's "setPeerList".
#include <algorithm>
#include <chrono>
#include <climits>

#include "engine/core/common/clock.h"
#include "engine/core/common/log.h"
#include "engine/core/supernode/context.h"
#include "engine/protocol/base/event_listener.h"
#include "engine/protocol/rtmfp/manager.h"
#include "engine/protocol/rtmfp/manager_impl.h"
#include "engine/protocol/rtmfp/pipe_message.h"

namespace protocol::rtmfp {

namespace amf = rtmfplib::amf;

ManagerImplv2::ManagerImplv2(Manager& owner)
    : ManagerImpl(owner),
      timer_(owner.io()),
      peerList_(nullptr, false),
      infoStore_(amf::amf_serialize_runtime::create()) {}

ManagerImplv2::~ManagerImplv2() {
  ManagerImplv2::shutdown();
  amf::amf_serialize_runtime::destroy(infoStore_);
}

void ManagerImplv2::shutdown() {
  timer_.cancel();
  ManagerImpl::shutdown();
}

int32_t ManagerImplv2::init() {
  if (ManagerImpl::init() == 0) return 0;
  if (owner_.state != 0) ENGINE_LOG(error, "ErrorDetect::Operation failed @%s:%d", "init", __LINE__);
  const core::supernode::Context& context = owner_.context();
  const std::string& host = context.rtmfpServerHost;
  if (host.empty() || !acceptableServerHost(host, context.selectorServerHost)) {
    ENGINE_LOG(warning,
               "protocol::rtmfp::ManagerImplv2(%d)::Rtmfpserver address not avaiable, manager v2 could not be inited",
               __LINE__);
    return 0;
  }
  owner_.state = 1;
  ENGINE_LOG(trace, "protocol::rtmfp::ManagerImplv2(%d)::Rtmfpserver is: %s", __LINE__, host.c_str());
  if (run_server(host, refusesLocalServer(context.selectorServerHost)) == 1) {
    timeStamp_ = core::common::getTimeMicros();
    return 1;
  }
  owner_.state = 4;
  // The pool hears of the failure after open returned.
  std::weak_ptr<protocol::base::Manager> weak = owner_.shared_from_this();
  boost::asio::post(owner_.io(), [weak] {
    const std::shared_ptr<protocol::base::Manager> manager = weak.lock();
    if (manager && manager->listener() != nullptr) manager->listener()->onProtocolManagerOpen(manager, -1);
  });
  return 1;
}

void ManagerImplv2::on_open() {
  if (owner_.state != 1) ENGINE_LOG(error, "ErrorDetect::Operation failed @%s:%d", "on_open", __LINE__);
  owner_.state = 2;
  connection_->add_invoke_handler(Settings::peerListMethod(), this);
  const int64_t now = core::common::getTimeMicros();
  owner_.context().rtmfpServerConnectedTime = now - timeStamp_;
  timeStamp_ = now;
  tick();
}

void ManagerImplv2::tick() {
  if (!current() || connection_ == nullptr) return;
  core::supernode::Context& context = owner_.context();
  int64_t interval = std::max<int64_t>(int64_t{context.heartbeatInterval} * 1000, Settings::heartbeatMinMs());
  const uint8_t* ownId = connection_->peer_id();
  const std::string& groupId = owner_.groupId();
  if (groupId.empty() || ownId == nullptr) {
    ENGINE_LOG(error, "protocol::rtmfp::ManagerImplv2(%d)::Invalid groupid or server connection", __LINE__);
    if (owner_.state != 4) {
      owner_.state = 4;
      if (owner_.listener() != nullptr) owner_.listener()->onProtocolManagerOpen(owner_.shared_from_this(), -1);
    }
    return;
  }

  amf::amf_serialize_runtime::clear(infoStore_);
  amf::amf_object info(infoStore_, true);
  info.set_string("streamId", groupId);
  info.set_string("peerId", peerIdText(peerIdOf(ownId)));
  info.set_string("ver", context.moduleVersion);
  info.set_int("protocol", 1);
  info.set_number("pos", context.playingPosition);
  info.set_int("isp", context.isp);
  info.set_string("country", context.country);
  info.set_int("province", context.province);
  info.set_int("city", context.city);
  info.set_int("tid", context.termid);
  const amf::amf_type_base* argument = &info;
  const int32_t admitted = static_cast<int32_t>(admitted_.size());
  if (!registered_) {
    info.set_int("playtype", Settings::playTypeCode(context.selectorType));
    info.set_int("expect", 0);
    info.set_int("neighbors", 0);
    ENGINE_LOG(trace, "protocol::rtmfp::ManagerImplv2(%d)::Register to rtmfp server", __LINE__);
    connection_->invoke("setMorePeerInfo", 1, &argument);
    registered_ = true;
    interval = kFirstRequestMillis;
  } else {
    const int32_t room = owner_.maxPeers - admitted;
    if (room < 1) {
      interval *= 2;
    } else {
      if (timeStamp_ == 0) {
        context.gatherServerConnectedTime = -1;
        timeStamp_ = core::common::getTimeMicros();
      }
      const int32_t expect = std::min(owner_.maxPeers, 2 * room);
      info.set_int("expect", expect);
      info.set_int("neighbors", admitted);
      ENGINE_LOG(trace, "protocol::rtmfp::ManagerImplv2(%d)::Request peerlist from server (expect %d)", __LINE__,
                 expect);
      connection_->invoke("getPeerList", 1, &argument);
    }
  }

  lastIntervalMillis_ = interval;
  timer_.expires_after(std::chrono::milliseconds(interval));
  std::weak_ptr<ManagerImpl> weak = weak_from_this();
  timer_.async_wait([weak](const boost::system::error_code& error) {
    const std::shared_ptr<ManagerImpl> self = weak.lock();
    if (!error && self && !self->isShutDown()) static_cast<ManagerImplv2&>(*self).tick();
  });
}

amf::amf_type_base* ManagerImplv2::assign_param(uint32_t index, amf::amf_serialize_runtime* store) {
  if (index != 0) {
    ENGINE_LOG(error, "ErrorDetect::Operation failed @%s:%d", "assign_param", __LINE__);
    return nullptr;
  }
  peerList_ = amf::amf_object(store, false);
  return &peerList_;
}

void ManagerImplv2::f(uint32_t count, amf::amf_type_base** params) {
  if (count != 1 || params == nullptr || params[0] != &peerList_)
    ENGINE_LOG(error, "ErrorDetect::Operation failed @%s:%d", "f", __LINE__);
  if (shutDown_ || !peerList_.is_valid()) return;
  const std::shared_ptr<ManagerImpl> keep = shared_from_this();
  const int status = peerList_.get_int_or("status", INT_MIN);
  if (status == INT_MIN) {
    ENGINE_LOG(error, "protocol::rtmfp::ManagerImplv2(%d)::Decoding calling parameters fail: no integer status",
               __LINE__);
    return;
  }
  if (status != 0) {
    std::string detail;
    if (!stringMember(peerList_, "detail", detail)) detail = "<no detail>";
    ENGINE_LOG(error, "protocol::rtmfp::ManagerImplv2(%d)::Server indicate error : [%d]%s", __LINE__, status,
               detail.c_str());
    return;
  }
  amf::amf_reference_type list;
  peerList_.get_reference("peerlist", list);
  const bool isArray = list.is_valid() && list.store != nullptr && list.store->item_at(list.index).which() == amf::item_array;
  if (!isArray) {
    ENGINE_LOG(error, "protocol::rtmfp::ManagerImplv2(%d)::No valid peerlist item", __LINE__);
    return;
  }
  ENGINE_LOG(trace, "protocol::rtmfp::ManagerImplv2(%d)::Get peerlist from server: %d nodes", __LINE__,
             static_cast<int>(list.store->item_as<amf::amf_array_item>(list.index).length));
  // The server names about twice the room; a longer list is cut there.
  size_t left = static_cast<size_t>(Settings::listedIdsPerPeer()) * static_cast<size_t>(owner_.maxPeers);
  forEachArrayElement(peerList_, "peerlist", [&](uint32_t index, const amf::amf_value& element) {
    if (left == 0 || shutDown_) return;
    const amf::amf_object item = objectElement(peerList_.store, element);
    if (!item.is_valid()) {
      ENGINE_LOG(error, "protocol::rtmfp::ManagerImplv2(%d)::Invalid peer item at %d", __LINE__,
                 static_cast<int>(index));
      return;
    }
    std::string id;
    if (!stringMember(item, "peerid", id) || id.empty()) {
      ENGINE_LOG(error, "protocol::rtmfp::ManagerImplv2(%d)::Invalid peer id at %d", __LINE__, static_cast<int>(index));
      return;
    }
    --left;
    add_peer_hex(id);
  });
  if (timeStamp_ != 0) {
    owner_.context().gatherServerConnectedTime = core::common::getTimeMicros() - timeStamp_;
    timeStamp_ = 0;
  }
}

}  // namespace protocol::rtmfp

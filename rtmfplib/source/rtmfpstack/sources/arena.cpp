/*
 * Shares one pair of UDP sockets, IPv4 and IPv6, among counted sessions. The first acquire opens
 * and binds them and hands the bound ones to the net manager, while later calls only raise the
 * count. The release that brings the count to zero shuts the sockets down through those same
 * manager slots and cancels the resolver.
 */
#include "rtmfplib/source/rtmfpstack/include/arena.h"

#include <glog/logging.h>

#include "rtmfplib/source/rtmfpstack/include/rtmfp_assert.h"

namespace rtmfplib {

Arena::Arena(boost::asio::io_context& io)
    : p_netio_(std::make_unique<AsioNetImpl>(io)),
      p_netio6_(std::make_unique<AsioNetImpl>(io)),
      p_netmanager_(std::make_unique<NetManager>(io)) {
  LOG(INFO) << "An arena object has been created";
}

Arena::~Arena() {
  if (session_cnt_ != 0) LOG(WARNING) << "There is still " << session_cnt_ << " session left";
  LOG(INFO) << "An arena object for session has been released";
}

void Arena::acquire() {
  if (session_cnt_ > 0) {
    ++session_cnt_;
    return;
  }
  RTMFP_ASSERT(p_netmanager_ != nullptr, "p_netmanager != nullptr");
  RTMFP_ASSERT(p_netio_ != nullptr, "p_netio != nullptr");
  RTMFP_ASSERT(p_netio6_ != nullptr, "p_netio6 != nullptr");
  const bool v4_open = p_netio_->open(true);
  const bool v6_open = p_netio6_->open(false);
  if (v4_open && p_netio_->bind_any(0)) {
    p_netmanager_->take_slot(*p_netio_);
    // IPv6 reuses the port number the system gave the IPv4 socket. If this fails, the arena
    // carries on with IPv4 alone.
    if (v6_open && p_netio6_->bind_like(*p_netio_)) p_netmanager_->take_slot(*p_netio6_);
  } else if (v6_open && p_netio6_->bind_any(0)) {
    p_netmanager_->take_slot(*p_netio6_);
  }
  ++session_cnt_;
}

void Arena::release() {
  RTMFP_ASSERT(session_cnt_ > 0, "session_cnt > 0");
  if (--session_cnt_ == 0) close();
}

void Arena::close() {
  // An explicit close followed by the last release does the work once.
  if (closing_) return;
  RTMFP_ASSERT(p_netmanager_ != nullptr, "p_netmanager != nullptr");
  closing_ = true;
  if (p_netmanager_->ipv4 != nullptr) p_netmanager_->ipv4->shutdown();
  if (p_netmanager_->ipv6 != nullptr) p_netmanager_->ipv6->shutdown();
  p_netmanager_->resolver().cancel();
}

}  // namespace rtmfplib

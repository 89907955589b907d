#pragma once
// The RTMFP peer transport of a channel's pool (protocol type 2). It
// connects to the rendezvous ("rtmfp") server, listens for peers under the
// channel's P2P group id, learns peer ids from discovery, plays the group on
// those peers (at most 15 plays in flight), turns every stream that comes up
// into a protocol::rtmfp::Session, admits a session as a channel peer once
// the far peer identified itself as an engine peer (at most maxPeers), and
// reports to the channel through its EventListener.
//
// The work is done by an implementation (ManagerImpl, manager_impl.h) that
// open picks: discovery over HTTP (a selector "/query" when the channel does
// not know the servers yet, then "/heartBeat" to the gather host).
//
// Manager states: 0 idle (or the selector query of discovery over HTTP),
// 1 connecting to the rtmfp server, 2 connected with discovery running,
// 4 closed or failed (open may be called again).
//
// Held by std::shared_ptr in the pool's manager list. Event-loop thread only.
#include <cstdint>
#include <memory>
#include <string>

#include "engine/protocol/base/manager.h"

namespace core::supernode {
class Context;
class Enviroment;
class MetaData;
}  // namespace core::supernode

namespace protocol::rtmfp {

class ManagerImpl;
class RtmfpStackHolder;

class Manager : public protocol::base::Manager {
 public:
  // Makes the manager of protocol type 2 for every pool (engine start).
  static void registerTransport();

  // The pool (whose context, meta and environment the manager reads and
  // writes) and the channel's listener are not owned.
  Manager(boost::asio::io_context& io, protocol::base::Pool* pool, protocol::base::EventListener* listener);
  ~Manager() override;

  // Only in state 0 or 4 (else 0): a new implementation, and its init
  // result (1 started, 0 no stack could be made).
  int32_t open() override;
  // Drops the implementation (and with it the server connection and every
  // peer, without telling the listener); state 0. 1.
  int32_t close() override;
  // Kept within 1 to 1000.
  void setMaxPeers(int32_t count) override;

  // Later opens run on this stack instead of the process's one: a second
  // engine in one process (a stack cannot be a peer of itself).
  void useStack(std::shared_ptr<RtmfpStackHolder> holder) { ownStack_ = std::move(holder); }
  const std::shared_ptr<RtmfpStackHolder>& ownStack() const { return ownStack_; }

  ManagerImpl* impl() const { return impl_.get(); }
  core::supernode::Context& context() const;
  core::supernode::MetaData& meta() const;
  core::supernode::Enviroment& environment() const;
  // The channel's P2P group id: the name peers play and listen under.
  const std::string& groupId() const;

 private:
  std::shared_ptr<ManagerImpl> impl_;
  std::shared_ptr<RtmfpStackHolder> ownStack_;
};

}  // namespace protocol::rtmfp

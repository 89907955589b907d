#include "engine/protocol/rtmfp/stack_holder.h"

#include <chrono>
#include <mutex>

#include "engine/core/common/global_configure.h"
#include "engine/core/common/log.h"
#include "engine/protocol/base/peer_address.h"
#include "rtmfplib/source/rtmfpstack/include/settings.h"

namespace protocol::rtmfp {
namespace {

std::mutex holderMutex;
std::weak_ptr<RtmfpStackHolder> currentHolder;

void destroyCreatedStack(rtmfplib::rtmfpstack* stack) { rtmfplib::destroy_stack(stack); }

// The byte budgets of what a peer can make the stack hold, from the engine's
// settings; a missing or non-positive value keeps the stack's default.
void applyBudgets(const json::Value& configuration, rtmfplib::stack_settings& settings) {
  const struct {
    const char* key;
    uint64_t rtmfplib::stack_settings::*field;
  } budgets[] = {
      {"protocol.rtmfp.recvFlowBufferBytes", &rtmfplib::stack_settings::recv_flow_buffer_bytes},
      {"protocol.rtmfp.recvSessionBufferBytes", &rtmfplib::stack_settings::recv_session_buffer_bytes},
      {"protocol.rtmfp.sendFlowQueueBytes", &rtmfplib::stack_settings::send_flow_queue_bytes},
      {"protocol.rtmfp.sendSessionQueueBytes", &rtmfplib::stack_settings::send_session_queue_bytes},
  };
  for (const auto& budget : budgets) {
    const int64_t value = configuration.get(budget.key).asInt64();
    if (value > 0) settings.*budget.field = static_cast<uint64_t>(value);
  }
}

rtmfplib::rtmfpstack* createEngineStack() {
  if (const auto* configure = core::common::GlobalConfigure::instance(); configure != nullptr) {
    rtmfplib::stack_settings settings = rtmfplib::current_settings();
    // Tests run their peers on this machine: the setting lets the stack
    // follow the rendezvous server's introductions to loopback addresses.
    settings.allow_loopback_peers = protocol::base::loopbackPeersAllowed();
    applyBudgets(configure->configuration, settings);
    rtmfplib::apply_settings(settings);
  }
  uint32_t version = 1, variant = 1, kind = 0;
  return rtmfplib::create_stack(&version, &variant, &kind);
}

}  // namespace

RtmfpStackCore::RtmfpStackCore(boost::asio::io_context& io)
    : RtmfpStackCore(io, nullptr, &destroyCreatedStack) {
  // The sink is in place before the stack exists, so its first lines arrive.
  stack_.reset(createEngineStack());
  if (!stack_) ENGINE_LOG(error, "ErrorDetect::Operation failed @%s:%d", "RtmfpStackCore", __LINE__);
}

RtmfpStackCore::RtmfpStackCore(boost::asio::io_context& io, rtmfplib::rtmfpstack* stack, StackDeleter deleter)
    : io_(io), timer_(io), stack_(stack, deleter) {
  rtmfplib::log_init(this);
}

RtmfpStackCore::~RtmfpStackCore() {
  stack_.reset();
  rtmfplib::log_shutdown(this);
}

void RtmfpStackCore::log(int level, const char* text, int length) {
  if (level >= 0 && level <= 3) {
    ENGINE_LOG(trace, "protocol::rtmfp::rtmfpstack::%.*s", length, text);
  } else if (level == 4) {
    ENGINE_LOG(fatal, "protocol::rtmfp::rtmfpstack::%.*s", length, text);
  }
}

void RtmfpStackCore::poll(int idleIndex) {
  idleWaiting_ = false;
  if (!stack_) return;
  int reason = 0;
  const int work = stack_->poll(&reason);
  // A handler failure or a socket error does not end the loop; a stop does.
  if (reason != 0 && stack_->stop_requested()) return;
  std::weak_ptr<RtmfpStackCore> weak = weak_from_this();
  if (work != 0) {
    boost::asio::post(io_, [self = weak.lock()] { self->poll(0); });
    return;
  }
  const int next = idleIndex + 1 < kIdleSteps ? idleIndex + 1 : idleIndex;
  const uint64_t number = ++waitNumber_;
  idleWaiting_ = true;
  timer_.expires_after(std::chrono::milliseconds(kIdleWaitMillis[idleIndex]));
  timer_.async_wait([self = weak.lock(), next, number](const boost::system::error_code& error) {
    if (!error && number == self->waitNumber_) self->poll(next);
  });
}

void RtmfpStackCore::wake() {
  if (!idleWaiting_ || !stack_) return;
  idleWaiting_ = false;
  ++waitNumber_;
  timer_.cancel();
  boost::asio::post(io_, [self = shared_from_this()] { self->poll(0); });
}

RtmfpStackHolder::RtmfpStackHolder(boost::asio::io_context& io)
    : RtmfpStackHolder(std::make_shared<RtmfpStackCore>(io)) {}

RtmfpStackHolder::RtmfpStackHolder(std::shared_ptr<RtmfpStackCore> core) : core_(std::move(core)) {}

RtmfpStackHolder::~RtmfpStackHolder() {
  if (core_->stack() != nullptr) core_->stack()->request_stop();
}

std::shared_ptr<RtmfpStackHolder> makeStackHolder(boost::asio::io_context& io) {
  auto holder = std::make_shared<RtmfpStackHolder>(io);
  if (holder->stack() != nullptr) holder->core().poll(0);
  return holder;
}

std::shared_ptr<RtmfpStackHolder> acquireStackHolder(boost::asio::io_context& io) {
  std::lock_guard<std::mutex> lock(holderMutex);
  if (std::shared_ptr<RtmfpStackHolder> live = currentHolder.lock()) return live;
  std::shared_ptr<RtmfpStackHolder> holder = makeStackHolder(io);
  currentHolder = holder;
  return holder;
}

}  // namespace protocol::rtmfp

#include "rtmfplib/source/rtmfpstack/include/hosting.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "rtmfplib/source/rtmfpstack/include/sendflow.h"
#include "rtmfplib/source/rtmfpstack/include/session.h"

namespace rtmfplib::impl {
namespace {

int32_t state_of(const delay_hosting& task) {
  return task.session ? task.session->state.load() : static_cast<int32_t>(SessionBase::S_CLOSED);
}

bool open_state(int32_t state) { return state == SessionBase::S_OPEN || state == SessionBase::S_OPENLINGER; }

}  // namespace

void Timeout_Handler::handle(timeout_notify* notify, handler_t::queue_adapter<timeout_notify>& output) {
  if (notify->cancelled) {
    timer_.cancel();
    output.free(notify);
    return;
  }
  timer_.expires_after(std::chrono::milliseconds(notify->delay));
  timer_.async_wait([notify, &output, life = std::weak_ptr<int>(life_)](const boost::system::error_code& error) {
    if (life.expired()) return;
    notify->cancelled = error ? 1 : 0;
    output.push(notify);
  });
}

void HSMgr_Hosting_Prehandler::on_due(delay_hosting& task) {
  if (task.session && task.session->initiator && state_of(task) > SessionBase::S_KEYING_SENT) task.delay = 0;
}

void SessMgr_Hosting_Prehandler::on_due(delay_hosting& task) {
  const int32_t state = state_of(task);
  if (state == SessionBase::S_FAILED || state == SessionBase::S_OPENLINGER || state == SessionBase::S_CLOSED) {
    task.delay = 0;
  }
}

void Flows_Timeout_Hosting_Prehandler::on_due(delay_hosting& task) {
  SendFlows* flows = task.session ? send_flows_of(*task.session) : nullptr;
  if ((task.key & 1u) == 0 && open_state(state_of(task)) && flows != nullptr) {
    const int64_t remaining = flows->remaining_ms();
    task.delay = static_cast<int32_t>(std::max<int64_t>(std::min<int64_t>(remaining, INT32_MAX), INT32_MIN));
  } else {
    task.delay = 0;
  }
}

void Flow_Linger_Hosting_Prehandler::on_due(delay_hosting& task) {
  if (!open_state(state_of(task))) task.delay = 0;
}

}  // namespace rtmfplib::impl

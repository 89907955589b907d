#include <glog/logging.h>

#include "engine/core/common/clock.h"
#include "rtmfplib/source/rtmfpstack/include/rtmfp_assert.h"
#include "rtmfplib/source/rtmfpstack/include/session.h"

namespace rtmfplib {
namespace {

// The stack's clock for packets outside a session starts with the program.
const int64_t process_clock_start_us = core::common::getTimeMicros();

std::atomic<uint32_t> ping_logs{0};
std::atomic<uint32_t> pong_logs{0};

int64_t now_us() { return core::common::getTimeMicros(); }

// Milliseconds since a time, as 4-ms ticks in 16 bits.
uint16_t ticks_since(int64_t since_us) {
  const int64_t ms = (now_us() - since_us) / 1000;
  return static_cast<uint16_t>(static_cast<uint64_t>(ms / 4));
}

}  // namespace

void fill_startup_header(PacketHeader& header) {
  header = PacketHeader();
  header.mode = MODE_STARTUP;
  header.ts = true;
  header.timestamp = ticks_since(process_clock_start_us);
}

EstablishedSession::EstablishedSession(Session& session) : session_(session) {
  RTMFP_ASSERT(session.state == SessionBase::S_OPEN || session.state == SessionBase::S_OPENLINGER,
               "p_base->state == SessionBase::S_OPEN || p_base->state == SessionBase::S_OPENLINGER");
  const int64_t now = now_us();
  keepalive_interval_ms_ = session.options.keepalive_ms;
  keepalive_deadline_us_ = now + int64_t{keepalive_interval_ms_} * 1000;
  idle_interval_ms_ = session.options.idle_ms;
  idle_deadline_us_ = now + int64_t{idle_interval_ms_} * 1000;
  clock_base_us_ = now;
  far_timestamp_time_us_ = now;
  LOG(INFO) << "Session " << session_.id() << " has been created";
}

EstablishedSession::~EstablishedSession() { LOG(INFO) << "Session " << session_.id() << " has been released"; }

void EstablishedSession::close_by_user() {
  if (!session_.is_open()) return;
  LOG(INFO) << "Session " << session_.id() << " is closed by user";
  session_.state.store(SessionBase::S_NEARCLOSE);
  const int64_t now = now_us();
  keepalive_interval_ms_ = close_request_interval_ms;
  keepalive_deadline_us_ = now + int64_t{close_request_interval_ms} * 1000;
  idle_interval_ms_ = close_give_up_ms;
  idle_deadline_us_ = now + int64_t{close_give_up_ms} * 1000;
}

bool EstablishedSession::close_by_notify() {
  if (!session_.is_open()) return false;
  LOG(INFO) << "Session " << session_.id() << " is notified to close";
  session_.state.store(SessionBase::S_FARCLOSE);
  const int64_t now = now_us();
  keepalive_interval_ms_ = far_close_linger_ms;
  idle_interval_ms_ = far_close_linger_ms;
  keepalive_deadline_us_ = now + int64_t{far_close_linger_ms} * 1000;
  idle_deadline_us_ = keepalive_deadline_us_;
  return true;
}

void EstablishedSession::closed() {
  LOG(INFO) << "Session " << session_.id() << " is closed";
  session_.state.store(SessionBase::S_CLOSED);
}

void EstablishedSession::restart_keepalive() {
  keepalive_deadline_us_ = now_us() + int64_t{keepalive_interval_ms_} * 1000;
}

bool EstablishedSession::accept_ping() {
  if (ping_logs.fetch_add(1) < 3) LOG(INFO) << "Session " << session_.id() << " is pinged";
  return session_.is_open();
}

bool EstablishedSession::accept_pong() {
  if (pong_logs.fetch_add(1) < 3) LOG(INFO) << "Session " << session_.id() << " has its pong";
  return session_.is_open();
}

uint16_t EstablishedSession::ticks_now() const { return ticks_since(clock_base_us_); }

void EstablishedSession::on_header(const PacketHeader& header) {
  const int64_t now = now_us();
  idle_deadline_us_ = now + int64_t{idle_interval_ms_} * 1000;
  if (header.ts && header.timestamp != far_timestamp_) {
    far_timestamp_ = header.timestamp;
    echo_off_ = 0;
    far_timestamp_time_us_ = now;
  }
  if (!header.tse || header.timestamp_echo == last_echo_received_ || timestamp_reset_ != 0) return;
  last_echo_received_ = header.timestamp_echo;
  const auto ticks = static_cast<uint16_t>(ticks_now() - header.timestamp_echo);
  if (ticks < 0x8000u) {
    rtt_sample_ = 4u * ticks;
    if (smoothed_rtt_ == 0xFFFFFFFFu) {
      smoothed_rtt_ = rtt_sample_;
      rtt_variation_ = rtt_sample_ / 2;
    } else {
      const uint32_t difference =
          smoothed_rtt_ > rtt_sample_ ? smoothed_rtt_ - rtt_sample_ : rtt_sample_ - smoothed_rtt_;
      rtt_variation_ = (3 * rtt_variation_ + difference) / 4;
      smoothed_rtt_ = (7 * smoothed_rtt_ + rtt_sample_) / 8;
    }
    rto_.store(smoothed_rtt_ + 4 * rtt_variation_ + 200);
    if (++sample_count_ % 10 == 0) {
      VLOG(4) << "Session " << session_.id() << "'s cur rtt: " << rtt_sample_ << "ms";
    }
  } else {
    timestamp_reset_ = 1;
    last_timestamp_sent_ = 0;
    if (++invalid_count_ % 10 == 0) VLOG(4) << "Session " << session_.id() << " has an invalid rtt_tick";
  }
}

void EstablishedSession::fill_header(PacketHeader& header, bool tc) {
  header = PacketHeader();
  header.mode = session_.initiator ? MODE_INITIATOR : MODE_RESPONDER;
  header.tc = tc;
  header.ts = true;
  header.timestamp = ticks_now();
}

void EstablishedSession::fill_header_with_echo(PacketHeader& header, bool tc) {
  fill_header(header, tc);
  if (timestamp_reset_ != 0) {
    last_timestamp_sent_ = header.timestamp;
    timestamp_reset_ = 0;
  } else if (header.timestamp == last_timestamp_sent_) {
    header.ts = false;
  } else {
    last_timestamp_sent_ = header.timestamp;
  }
  if (echo_off_ != 0) return;
  const int64_t elapsed_ms = (now_us() - far_timestamp_time_us_) / 1000;
  if (elapsed_ms < 128001) {
    const auto echo = static_cast<uint16_t>(far_timestamp_ + elapsed_ms / 4);
    if (echo != last_echo_sent_) {
      header.tse = true;
      header.timestamp_echo = echo;
      last_echo_sent_ = echo;
    }
  } else {
    echo_off_ = 1;
    far_timestamp_ = 0;
  }
}

int64_t EstablishedSession::keepalive_remaining_ms() const {
  const int64_t left = keepalive_deadline_us_ - now_us();
  return left >= 0 ? left / 1000 : -((-left + 999) / 1000);
}

int64_t EstablishedSession::idle_remaining_ms() const {
  const int64_t left = idle_deadline_us_ - now_us();
  return left >= 0 ? left / 1000 : -((-left + 999) / 1000);
}

}  // namespace rtmfplib

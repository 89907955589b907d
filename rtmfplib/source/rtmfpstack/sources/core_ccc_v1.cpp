/*
 * Keeps a congestion window and a send credit, both counted in packets. Sending consumes credit,
 * while acknowledgements widen the window and loss narrows it.
 */
#include <glog/logging.h>

#include <algorithm>

#include "rtmfplib/source/rtmfpstack/include/congestion_control.h"

namespace rtmfplib::impl::ccc {

void v1::reset() {
  window_ = 1;
  credit_ = 1;
  threshold_ = initial_threshold;
}

uint32_t v1::consume(uint32_t packets) {
  credit_ = packets > credit_ ? 0 : credit_ - packets;
  return credit_;
}

void v1::add_credit(uint32_t packets) {
  // Summed in 64 bits so a large grant cannot wrap before it is capped at the window.
  const uint64_t sum = uint64_t{credit_} + packets;
  credit_ = static_cast<uint32_t>(std::min<uint64_t>(window_, sum));
}

void v1::on_ack() {
  const uint32_t grown = window_ < threshold_ ? window_ * 2 : window_ + 2;
  const uint32_t next = std::min(grown, max_window);
  if (next > window_) credit_ += next - window_;
  window_ = next;
}

void v1::on_loss() {
  // A window of 10 gives threshold 6 and a new window of 7 + 1 = 8.
  threshold_ = window_ / 2 + 1;
  // The divisor is the single-precision 1.414 taken in double precision.
  window_ = static_cast<uint32_t>(window_ / static_cast<double>(1.414f)) + 1;
  if (credit_ < window_) credit_ = window_;
  VLOG(1) << "ccc downgrade to " << window_ << "/" << threshold_;
}

void v1::on_timeout() {
  // Runs first because the threshold must come from the old window, not from 1.
  on_loss();
  window_ = 1;
  credit_ = 1;
  VLOG(1) << "ccc slow start ";
}

}  // namespace rtmfplib::impl::ccc

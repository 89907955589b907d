#pragma once
// Congestion control of a session's sending flows: how many packets may still
// be sent. v1 is a packet-count scheme: window 1 and threshold 128 at the
// start, doubling per acknowledgement below the threshold and growing by 2
// above it, at most 256; a loss sets the threshold to half the window plus 1
// and divides the window by 1.414; a time-out starts again from 1.
#include <cstdint>

namespace rtmfplib {

class Congestion_Control {
 public:
  virtual ~Congestion_Control() = default;
  virtual uint32_t reserved() { return 0; }
  virtual bool can_send(uint32_t packets) const = 0;
  virtual uint32_t credit() const = 0;
  virtual void reset() = 0;
  // Takes n packets from the credit (down to 0); returns what is left.
  virtual uint32_t consume(uint32_t packets) = 0;
  virtual void on_all_acked() = 0;
  virtual void add_credit(uint32_t packets) = 0;
  virtual void on_ack() = 0;
  virtual void on_loss() = 0;
  virtual void on_timeout() = 0;
  virtual void on_congestion() = 0;
};

namespace impl::ccc {

class v1 final : public Congestion_Control {
 public:
  static constexpr uint32_t max_window = 256;
  static constexpr uint32_t initial_threshold = 128;

  v1() { reset(); }

  bool can_send(uint32_t packets) const override { return credit_ >= packets; }
  uint32_t credit() const override { return credit_; }
  void reset() override;
  uint32_t consume(uint32_t packets) override;
  void on_all_acked() override { add_credit(max_window); }
  void add_credit(uint32_t packets) override;
  void on_ack() override;
  void on_loss() override;
  void on_timeout() override;
  void on_congestion() override { on_loss(); }

  uint32_t window() const { return window_; }
  uint32_t threshold() const { return threshold_; }

 private:
  uint32_t window_ = 1;
  uint32_t credit_ = 1;
  uint32_t threshold_ = initial_threshold;
};

}  // namespace impl::ccc
}  // namespace rtmfplib

#pragma once
// Named stopwatches that time the steps of starting a stream: a mark is set
// under a name and ended later, which answers the milliseconds in between.
// Times are the main run loop's clock as "%f" seconds since 1970. Marks can
// be set and ended from any thread.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class a_timer {
 public:
  const std::optional<std::string>& start_time() const { return start_time_; }
  void setStart_time(std::optional<std::string> time) { start_time_ = std::move(time); }
  const std::optional<std::string>& stop_time() const { return stop_time_; }
  void setStop_time(std::optional<std::string> time) { stop_time_ = std::move(time); }

  // (stop - start) x 1000 cut to whole milliseconds; 0 when either is unset.
  int32_t cal_dis() const;

 private:
  std::optional<std::string> start_time_;
  std::optional<std::string> stop_time_;
};

class JPCatTime {
 public:
  using TimerMap = std::map<std::string, std::shared_ptr<a_timer>>;

  static JPCatTime& sharedInstance();

  // Starts a mark under the name (replacing an earlier one), or under the
  // time text when no name is given; answers the key it used.
  std::string set_cal_time(const std::optional<std::string>& name);
  // Removes the mark and answers its milliseconds; -1 when there is none.
  int32_t end_cal_time(const std::string& name);

  TimerMap timer_cap() const;
  void setTimer_cap(TimerMap timers);

 private:
  JPCatTime() = default;
  mutable std::mutex mutex_;
  TimerMap timer_cap_;
};

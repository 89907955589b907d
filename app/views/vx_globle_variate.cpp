/*
 * Holds the process-wide instance and measures the age of the refresh stamp by the run loop's
 * uptime.
 */
#include "app/views/vx_globle_variate.h"

#include "app/data/menu_item.h"
#include "platform/runloop/run_loop.h"

VXGlobleVariate& VXGlobleVariate::sharedInstance() {
  // Made once, on first use, and never released.
  static auto* instance = new VXGlobleVariate();
  return *instance;
}

void VXGlobleVariate::setLocationRefreshTime(double time) {
  locationRefreshTime_ = time;
  locationRefreshUptime_ = platform::RunLoop::main().uptime();
}

// Before the first stamp the base is 0, so the whole uptime is returned.
double VXGlobleVariate::secondsSinceLocationRefresh() const {
  return platform::RunLoop::main().uptime() - locationRefreshUptime_;
}

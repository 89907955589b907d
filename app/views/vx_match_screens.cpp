/*
 * Keeps the installed match screens in a single process-wide slot.
 */
#include "app/views/vx_match_screens.h"

namespace {

std::shared_ptr<VXMatchScreens>& installedMatchScreens() {
  // Allocated once and not deleted, so the slot stays valid even during static destruction at
  // exit.
  static auto* screens = new std::shared_ptr<VXMatchScreens>();
  return *screens;
}

}  // namespace

std::shared_ptr<VXMatchScreens> VXMatchScreens::installed() { return installedMatchScreens(); }

void VXMatchScreens::install(std::shared_ptr<VXMatchScreens> screens) { installedMatchScreens() = std::move(screens); }

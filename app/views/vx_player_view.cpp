/*
 * Keeps the one process-wide maker that builds players, and turns device rotations into
 * full-screen calls on the concrete player.
 */
#include "app/views/vx_player_view.h"

namespace {

VXPlayerView::Maker& installedPlayerMaker() {
  // Created on first use and deliberately never deleted, so it stays valid while other statics are
  // being destroyed at exit.
  static auto* maker = new VXPlayerView::Maker();
  return *maker;
}

}  // namespace

std::shared_ptr<VXPlayerView> VXPlayerView::make(const platform::Rect& frame) {
  const Maker& maker = installedPlayerMaker();
  return maker ? maker(frame) : nullptr;
}

void VXPlayerView::installMaker(Maker maker) { installedPlayerMaker() = std::move(maker); }

bool VXPlayerView::hasMaker() { return static_cast<bool>(installedPlayerMaker()); }

void VXPlayerView::followDeviceOrientation(platform::DeviceOrientation orientation) {
  switch (orientation) {
    case platform::DeviceOrientation::Portrait:
      if (isFullScreen()) changeFullScreen(false);
      break;
    case platform::DeviceOrientation::LandscapeLeft:
    case platform::DeviceOrientation::LandscapeRight:
      if (!isFullScreen()) {
        changeFullScreen(true);
      } else if (currentOrientation() != static_cast<int64_t>(orientation)) {
        convertScreenSizeToFull(true);
      }
      break;
    default:
      break;
  }
}

#include "app/views/vx_globle_variate.h"

#include "app/data/menu_item.h"

VXGlobleVariate& VXGlobleVariate::sharedInstance() {
  // Made once, on first use, and never released.
  static auto* instance = new VXGlobleVariate();
  return *instance;
}

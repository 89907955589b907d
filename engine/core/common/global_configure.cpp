#include "engine/core/common/global_configure.h"

namespace core::common {

// Out of line so the class's virtual table lives in this one unit.
GlobalConfigure::~GlobalConfigure() = default;

}  // namespace core::common

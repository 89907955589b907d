#pragma once
// An exception record as crash and statistics SDKs take it: a name, a reason
// and user information.
#include <string>

#include "platform/foundation/value.h"

namespace platform {

struct Exception {
  std::string name;
  std::string reason;
  Value userInfo;
};

}  // namespace platform

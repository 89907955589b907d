#pragma once
// A plain-text account of what a view tree shows, for readable test
// failures: one line per visible label (its text), button (title, state and
// image name) and image view (image name), depth first, with tables as their
// header, then each section's header and rows in order, then their footer.
// Hidden and fully transparent views, and everything inside them, are left
// out; plain views add no line of their own.
#include <string>

#include "platform/ui/view.h"

namespace platform {

std::string describeViewTree(View& root);

}  // namespace platform

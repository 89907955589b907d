#pragma once
// The 100 by 100 variant of a picture URL that board rows, team pictures and
// news images show: a URL holding ".jpg" or ".png" (any letter case) gets
// "/11_100_100" put before its last four characters ("/pic/a.jpg" ->
// "/pic/a/11_100_100.jpg", also "/pic/a.jpg?w=1" -> "/pic/a.jpg/11_100_100?w=1");
// any other URL gets "/11_100_100.jpg" appended. A missing value, a value
// that is not text, or empty text gives nothing. Safe from any thread.
#include <optional>
#include <string>

#include "platform/foundation/value.h"

class ResizableImageURLGenerator {
 public:
  static std::optional<std::string> getMatchImage(const platform::Value& value);
  static std::optional<std::string> getNewImage(const platform::Value& value);
};

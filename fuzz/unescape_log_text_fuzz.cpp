// Log messages carry whatever services and players send: unescaping them
// never fails, leaves no backslash and always gives UTF-8 text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/playback/play_log.h"
#include "platform/ui/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  auto text = unescape_log_text(input);
  if (!text) std::abort();
  if (text->find('\\') != std::string::npos) std::abort();
  if (!platform::isValidUtf8(*text)) std::abort();
  return 0;
}

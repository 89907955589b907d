// Answers of the social-sharing service's user request through its reader:
// a success carries no error and an object profile, anything else an error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/app/social_service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const platform::SocialUserAnswer answer = platform::SocialService::readUserAnswer(text);
  if (answer.result == answer.error.has_value()) std::abort();
  if (!answer.user.rawData.isObject()) std::abort();
  if (answer.error && answer.error->domain != platform::SocialService::kErrorDomain) std::abort();
  return 0;
}

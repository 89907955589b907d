// Answers of the social-sharing service's share requests through their
// reader: a success carries no error, a cancellation or failure one of the
// service's domain.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/app/social_service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const platform::SocialShareAnswer answer = platform::SocialService::readShareAnswer(text);
  if ((answer.state == platform::SocialShareStateSuccess) == answer.error.has_value()) std::abort();
  if (answer.state == platform::SocialShareStateBegin) std::abort();
  if (answer.error && answer.error->domain != platform::SocialService::kErrorDomain) std::abort();
  if (answer.state == platform::SocialShareStateCancel &&
      answer.error->code != platform::SocialService::kErrorCancelled) {
    std::abort();
  }
  return 0;
}

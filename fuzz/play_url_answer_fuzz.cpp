// The play-URL service's XML answer to a download's signed request: the
// address it names for the file, or nothing. Nothing crashes, whatever the
// markup or its depth.
#include <cstdint>
#include <memory>
#include <string>

#include "engine/core/common/asio.h"
#include "engine/logic/download/curl_task.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static boost::asio::io_context io;
  static const auto task =
      std::make_shared<logic::download::CurlTask>(std::weak_ptr<logic::base::Manager>(), 3,
                                                  "http://service.invalid/iptv/api/v2/video/x?stream=s",
                                                  std::make_shared<logic::download::TransferLink>(io),
                                                  std::weak_ptr<logic::download::StautsListener>());
  const std::string answer(reinterpret_cast<const char*>(data), size);
  task->resolvePlayUrl(answer);
  return 0;
}

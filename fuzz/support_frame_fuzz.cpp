// Any message the support service may send, into the support session: the
// first byte chooses whether the rest goes in as it is or framed around it as
// the JSON part (so that the JSON handling is reached often). Nothing
// crashes, and the status stays a JSON object that parses again.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "engine/core/common/asio.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/json/reader.h"
#include "engine/tools/collector/support_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static core::supernode::Enviroment environment;
  if (size == 0) return 0;
  // A loop of its own: the timers a message starts go with it.
  boost::asio::io_context io;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string message = data[0] % 2 == 0 ? rest : tools::collector::encodeSupportFrame(rest, "");
  auto session = std::make_shared<tools::collector::SupportSession>(io, environment, nullptr);
  session->onServiceMessage(message.data(), message.size());
  session->onServiceMessage(message.data(), message.size());
  json::Value status;
  session->status(status);
  json::Value parsed;
  if (!json::Reader().parse(status.toFastString(), parsed) || parsed.type() != json::objectValue) std::abort();
  if (session->reportInterval() < 1) std::abort();
  return 0;
}

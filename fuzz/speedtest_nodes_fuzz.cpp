// A speed-test node list from the load-balancing service, read and then
// written back as both result forms: nothing crashes, and each form parses
// again (the JSON with the engine's reader, the XML with TinyXML), whatever
// texts and numbers the list and the measurements hold.
#include <tinyxml.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/core/common/asio.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/json/reader.h"
#include "engine/tools/speedtest/speed_test.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static boost::asio::io_context io;
  static core::supernode::Enviroment environment;
  const std::string body(reinterpret_cast<const char*>(data), size);
  auto test = std::make_shared<tools::speedtest::SpeedTest>(io, environment);
  test->loadNodeList(body);
  // Every other node finished, with figures drawn from the input's size.
  uint64_t figure = size * 2654435761u;
  bool finished = size % 2 == 0;
  for (tools::speedtest::NodeRecord& node : test->nodes()) {
    figure = figure * 6364136223846793005u + 1442695040888963407u;
    node.finished = finished;
    node.failed = figure % 3 == 0;
    node.speed = static_cast<int64_t>(figure);
    node.size = static_cast<int32_t>(static_cast<uint32_t>(figure >> 32));
    node.utime = static_cast<int32_t>(static_cast<uint32_t>(figure));
    node.result = node.failed ? "Failed" : "OK";
    finished = !finished;
  }
  json::Value parsed;
  if (!json::Reader().parse(test->result("json"), parsed)) std::abort();
  const std::string xml = test->result("xml");
  TiXmlDocument document;
  document.Parse(xml.c_str());
  if (document.Error() || document.RootElement() == nullptr) std::abort();
  return 0;
}

#include "engine/core/supernode/gslb_answer.h"

#include <utility>

#include "engine/core/supernode/http_downloader.h"
#include "engine/json/reader.h"

namespace core::supernode {

namespace {

constexpr const char* kNodeList = "nodelist";

size_t clampTo(int64_t value, size_t least, size_t most) {
  if (value < static_cast<int64_t>(least)) return least;
  return static_cast<uint64_t>(value) > most ? most : static_cast<size_t>(value);
}

}  // namespace

size_t GslbLimits::clampBytes(int64_t value) { return clampTo(value, kLeastBytes, kMostBytes); }

size_t GslbLimits::clampNodes(int64_t value) { return clampTo(value, 1, kMostNodes); }

GslbAnswerText readGslbAnswerText(std::string_view body, const GslbLimits& limits) {
  GslbAnswerText answer;
  json::Value kept(json::arrayValue);
  size_t keptCount = 0;
  json::Reader reader;
  answer.read = reader.parseEntries(body.data(), body.data() + body.size(), answer.document, kNodeList,
                                    [&](json::Value& node) {
                                      kept[static_cast<int>(keptCount)] = std::move(node);
                                      return ++keptCount < limits.maxNodes;
                                    });
  answer.listedNodes = keptCount + reader.skippedEntries();
  if (!answer.read) {
    answer.errors = reader.getFormattedErrorMessages();
    return answer;
  }
  // The list read as an empty array in its place: the kept entries go there.
  if (answer.document.type() == json::objectValue && answer.document.get(kNodeList).type() == json::arrayValue)
    answer.document[kNodeList] = std::move(kept);
  return answer;
}

void limitGslbDownload(HttpDownloader& request, const GslbLimits& limits) { request.maxBodyLength = limits.maxBytes; }

std::string gslbTooLargeCause(const std::string& what) { return "load-balancing answer too large: " + what; }

}  // namespace core::supernode

#include "engine/core/supernode/gslb_answer.h"

#include <utility>

#include "engine/core/supernode/http_downloader.h"
#include "engine/json/reader.h"

namespace core::supernode {

namespace {

constexpr const char* kNodeList = "nodelist";

// What is read of an answer (by the channel kinds and the context) and of its
// nodes (by the sessions, and by the application through the state reply).
constexpr const char* kAnswerMembers[] = {"ercode", "errcode",   "errinfo",    "location", "forcegslb", "geo",
                                          "desc",   "remote",    "livesftime", "curtime",  "starttime"};
constexpr const char* kNodeMembers[] = {"name",      "location", "playlevel", "detail",
                                        "leavetime", "aid",      "slicetime", "gone"};

bool scalar(const json::Value& value) {
  return value.type() != json::arrayValue && value.type() != json::objectValue;
}

// The members of from that are named and hold a single value, moved out.
template <size_t N>
json::Value keptMembers(json::Value& from, const char* const (&names)[N]) {
  json::Value kept(json::objectValue);
  for (const char* name : names) {
    if (from.isMember(name) && scalar(from.get(name))) kept[name] = std::move(from[name]);
  }
  return kept;
}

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
                                      // A node that is no object names nothing: it keeps its place only.
                                      kept[static_cast<int>(keptCount)] =
                                          node.type() == json::objectValue ? keptMembers(node, kNodeMembers)
                                                                           : json::Value();
                                      return ++keptCount < limits.maxNodes;
                                    });
  answer.listedNodes = keptCount + reader.skippedEntries();
  if (!answer.read) {
    answer.errors = reader.getFormattedErrorMessages();
    return answer;
  }
  if (answer.document.type() != json::objectValue) return answer;
  // Only what is read is kept: a megabyte of other members would cost ten
  // times as much held as values, for the life of the channel.
  const bool listed = answer.document.get(kNodeList).type() == json::arrayValue;
  answer.document = keptMembers(answer.document, kAnswerMembers);
  // The list read as an empty array in its place: the kept entries go there.
  if (listed) answer.document[kNodeList] = std::move(kept);
  return answer;
}

void limitGslbDownload(HttpDownloader& request, const GslbLimits& limits) { request.maxBodyLength = limits.maxBytes; }

std::string gslbTooLargeCause(const std::string& what) { return "load-balancing answer too large: " + what; }

}  // namespace core::supernode

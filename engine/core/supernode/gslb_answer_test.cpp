#include "engine/core/supernode/gslb_answer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/supernode/enviroment.h"
#include "engine/json/value.h"

namespace core::supernode {
namespace {

// An answer listing count nodes "n1".."n<count>" between two other members.
std::string answerOf(int count, const std::string& tail = "]") {
  std::string text = R"({"ercode":0,"location":"http://m.example/a.m3u8","nodelist":[)";
  for (int i = 1; i <= count; ++i) {
    if (i > 1) text += ",";
    text += R"({"name":"n)" + std::to_string(i) + R"(","location":"http://n)" + std::to_string(i) + R"(.example/a.m3u8"})";
  }
  return text + tail + R"(,"geo":"CN.1.2.3"})";
}

// Only the first nodes of the list are built; the others are read for their
// syntax alone, and counted; the rest of the answer is kept as it came.
TEST(GslbAnswerTest, KeepsTheFirstNodesAndCountsTheOthers) {
  GslbLimits limits;
  limits.maxNodes = 3;
  struct Row {
    const char* what;
    std::string body;
    bool read;
    size_t listed;
    uint32_t kept;
  };
  const Row rows[] = {
      {"a thousand nodes", answerOf(1000), true, 1000, 3},
      {"three nodes", answerOf(3), true, 3, 3},
      {"two nodes", answerOf(2), true, 2, 2},
      {"no node", answerOf(0), true, 0, 0},
      {"a syntax error among the nodes not kept", answerOf(10, ",{]"), false, 10, 0},
      {"a list that is no array", R"({"location":"http://m.example/a.m3u8","nodelist":{"a":1},"geo":"CN.1.2.3"})",
       true, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const GslbAnswerText answer = readGslbAnswerText(row.body, limits);
    EXPECT_EQ(answer.read, row.read) << answer.errors;
    EXPECT_EQ(answer.listedNodes, row.listed);
    if (!row.read) {
      EXPECT_FALSE(answer.errors.empty());
      continue;
    }
    const json::Value& nodes = answer.document.get("nodelist");
    EXPECT_EQ(nodes.size(), row.kept);
    if (nodes.type() == json::arrayValue && row.kept > 0) {
      EXPECT_EQ(nodes[0].get("location").asString(), "http://n1.example/a.m3u8");
      EXPECT_EQ(nodes[static_cast<int>(row.kept) - 1].get("name").asString(), "n" + std::to_string(row.kept));
    }
    EXPECT_EQ(answer.document.get("location").asString(), "http://m.example/a.m3u8");
    EXPECT_EQ(answer.document.get("geo").asString(), "CN.1.2.3");
  }
  EXPECT_FALSE(readGslbAnswerText("not json", limits).read);
}

// Of the answer and of its nodes only the members that are read are kept,
// each a single value: a megabyte of anything else is not held.
TEST(GslbAnswerTest, KeepsOnlyTheMembersThatAreRead) {
  const std::string body = R"({"ercode":0,"location":"http://m.example/a.m3u8","curtime":1700000000,"geo":[1,2],
      "padding":")" + std::string(100000, 'p') + R"(","extra":{"a":[1,2,3]},
      "nodelist":[{"name":"n1","location":"http://n1.example/a.m3u8","playlevel":"1","gone":"0","detail":{"x":1},
                   "other":"o"},"odd"]})";
  const GslbAnswerText answer = readGslbAnswerText(body, GslbLimits());
  ASSERT_TRUE(answer.read) << answer.errors;
  EXPECT_EQ(answer.document.getMemberNames(),
            (std::vector<std::string>{"curtime", "ercode", "location", "nodelist"}));
  const json::Value& nodes = answer.document.get("nodelist");
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].getMemberNames(), (std::vector<std::string>{"gone", "location", "name", "playlevel"}));
  EXPECT_TRUE(nodes[1].isNull());
  EXPECT_EQ(answer.listedNodes, 2u);
}

TEST(GslbAnswerTest, SettingsAreHeldToTheirRanges) {
  struct Row {
    int64_t bytes, nodes;
    size_t wantBytes, wantNodes;
  };
  const Row rows[] = {
      {8192, 5, 8192, 5},
      {0, 0, GslbLimits::kLeastBytes, 1},
      {int64_t{1} << 40, int64_t{1} << 40, GslbLimits::kMostBytes, GslbLimits::kMostNodes},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bytes);
    Enviroment environment;
    json::Value settings(json::objectValue);
    settings[GslbLimits::kMaxBytesKey] = json::Value(row.bytes);
    settings[GslbLimits::kMaxNodesKey] = json::Value(row.nodes);
    environment.load(settings);
    EXPECT_EQ(environment.gslbLimits.maxBytes, row.wantBytes);
    EXPECT_EQ(environment.gslbLimits.maxNodes, row.wantNodes);
  }
  Enviroment environment;
  environment.load(json::Value(json::objectValue));
  EXPECT_EQ(environment.gslbLimits.maxBytes, 1048576u);
  EXPECT_EQ(environment.gslbLimits.maxNodes, 32u);
}

}  // namespace
}  // namespace core::supernode

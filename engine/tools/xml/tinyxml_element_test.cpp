/*
 * Checks the helpers against small documents held in memory: reading text and numbers, the order
 * of the descendant search, and the exact printed form of a built tree. Each test owns its
 * document on the stack and works through element pointers into it, so the document has to outlive
 * them.
 */
#include "engine/tools/xml/tinyxml_element.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/log_capture.h"

namespace tools::upnp::tinyxml_element {
namespace {

// Returns the root element, or null when the text yields none, which is why callers assert on it
// first. The pointer belongs to the document passed in.
TiXmlElement* parsedRoot(TiXmlDocument& document, const char* text) {
  document.Parse(text);
  return document.RootElement();
}

TEST(TinyxmlElementTest, ChildTextAndNumbers) {
  // Created before the lookups so that it sees the messages they log.
  testing_support::LogCapture log;
  TiXmlDocument document;
  const TiXmlElement* root = parsedRoot(document,
                                        "<r><name>gw</name><empty/><n>42</n><neg>-7</neg><plus>+3</plus>"
                                        "<bad>12ab</bad><big>2147483648</big><min>-2147483648</min><sign>-</sign></r>");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(childText(root, "name", "d"), "gw");
  EXPECT_EQ(childText(root, "empty", "d"), "d");
  EXPECT_EQ(childText(root, "missing", "d"), "d");
  EXPECT_EQ(childText(nullptr, "name", "d"), "d");

  struct Case {
    const char* child;
    int32_t expected;
  };
  // The default passed below is 99, so 99 marks a missing or empty child and 0 a text that was
  // refused. The minimum is written as a subtraction because the literal 2147483648 does not fit
  // in an int.
  const Case cases[] = {{"n", 42},   {"neg", -7},  {"plus", 3},   {"missing", 99}, {"empty", 99},
                        {"bad", 0},  {"big", 0},   {"min", -2147483647 - 1},       {"sign", 0}};
  for (const Case& c : cases) EXPECT_EQ(get_numeric(root, c.child, 99), c.expected) << c.child;
  EXPECT_TRUE(log.contains("INF tools::upnp::tinyxml_element:get_numeric("));
  EXPECT_TRUE(log.contains(")::12ab parse to int error ..."));
  // Three of the cases log: "12ab", "2147483648" and the lone "-". The missing and empty children
  // take the default without a message.
  EXPECT_EQ(log.count("parse to int error"), 3);
}

TEST(TinyxmlElementTest, FindElementsWalksDepthFirstInDocumentOrder) {
  TiXmlDocument document;
  const TiXmlElement* root = parsedRoot(document,
                                        "<s:Envelope><s:Header><x>h</x></s:Header>"
                                        "<s:Body><u:Answer><x>1</x><y><x>2</x></y></u:Answer><x>3</x></s:Body>"
                                        "</s:Envelope>");
  ASSERT_NE(root, nullptr);
  std::vector<const TiXmlElement*> found;
  findElements(root, "u:Answer", found);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(elementName(found[0]), "u:Answer");

  // findElements appends, so the earlier result has to be cleared before the next search.
  found.clear();
  findElements(root, "x", found);
  std::vector<std::string> texts;
  for (const TiXmlElement* element : found) texts.push_back(element->GetText());
  // "2" sits one level deeper than "1" yet comes before "3": after it the walk climbs through y
  // and u:Answer, and finds the last x as the sibling of u:Answer.
  EXPECT_EQ(texts, (std::vector<std::string>{"h", "1", "2", "3"}));
  // Only descendants: the element itself does not count.
  found.clear();
  findElements(root, "s:Envelope", found);
  EXPECT_TRUE(found.empty());
  findElements(nullptr, "x", found);
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(elementName(nullptr), "");
}

TEST(TinyxmlElementTest, BuildsAndPrintsDocuments) {
  TiXmlDocument document;
  // Nodes are appended in call order, so the declaration has to be added before the root to be
  // printed first.
  addDeclaration(&document);
  TiXmlElement* root = addElement(&document, "result");
  ASSERT_NE(root, nullptr);
  add_numeric_element(root, "n", -5);
  addTextElement(root, "t", "a&b");
  TiXmlElement* list = addChildElement(root, "list");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(addChildElement(nullptr, "x"), nullptr);
  EXPECT_EQ(addTextElement(nullptr, "x", "y"), nullptr);

  std::string text;
  ASSERT_EQ(toText(document, text), 1);
  // The ampersand is stored as given and escaped in printing, and the childless list prints as a
  // self-closing tag.
  EXPECT_EQ(text,
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n"
            "<result>\n    <n>-5</n>\n    <t>a&amp;b</t>\n    <list />\n</result>\n");
  EXPECT_EQ(childText(root, "n"), "-5");
}

}  // namespace
}  // namespace tools::upnp::tinyxml_element

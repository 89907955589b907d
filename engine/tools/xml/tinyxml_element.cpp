/*
 * Reads values out of a TinyXML tree, and builds and prints new ones. A number is read by looking
 * up the child's text and parsing it strictly, and written by formatting it and appending a text
 * element. When building, a null parent travels down to the one check in the lowest helper and
 * comes back as null. Created nodes belong to the tree they are linked into, so returned and
 * collected pointers last only as long as that tree keeps them.
 */
#include "engine/tools/xml/tinyxml_element.h"

#include <cerrno>
#include <cstdio>
#include <limits>

#include "engine/core/common/log.h"
#include "engine/core/supernode/http_parser.h"

namespace tools::upnp::tinyxml_element {
namespace {

// A whole decimal number with an optional sign that fits in 32 bits.
bool parseDecimalInt32(const std::string& text, int32_t& value) {
  size_t at = 0;
  bool negative = false;
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
  if (at == text.size()) return false;
  int64_t magnitude = 0;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c < '0' || c > '9') return false;
    magnitude = magnitude * 10 + (c - '0');
    // The magnitude may reach 2147483648 because the minimum needs it: "-2147483648" passes here,
    // while "2147483648" is refused only once the sign is applied below. Checking after each digit
    // also keeps a long text from overflowing the 64-bit sum.
    if (magnitude > int64_t{std::numeric_limits<int32_t>::max()} + 1) return false;
  }
  const int64_t signedValue = negative ? -magnitude : magnitude;
  if (signedValue > std::numeric_limits<int32_t>::max()) return false;
  value = static_cast<int32_t>(signedValue);
  return true;
}

}  // namespace

std::string childText(const TiXmlElement* element, const std::string& name, const std::string& defaultText) {
  if (element == nullptr) return defaultText;
  const TiXmlElement* child = element->FirstChildElement(name.c_str());
  // GetText looks only at the first child node, so a child that begins with a nested element also
  // gives the default.
  if (child == nullptr || child->GetText() == nullptr) return defaultText;
  return child->GetText();
}

int32_t get_numeric(const TiXmlElement* element, const std::string& name, int32_t defaultValue) {
  const std::string text = childText(element, name);
  if (text.empty()) return defaultValue;
  int32_t value = 0;
  if (!parseDecimalInt32(text, value)) {
    ENGINE_LOG(info, "tools::upnp::tinyxml_element:get_numeric(%d)::%s parse to int error ...", __LINE__,
               core::supernode::percentEncodeControlBytes(text).c_str());
    // Returns 0 and not defaultValue: with a default of 99, "12ab" gives 0 but an empty child
    // gives 99.
    return 0;
  }
  return value;
}

void findElements(const TiXmlElement* element, const std::string& name, std::vector<const TiXmlElement*>& out) {
  if (element == nullptr) return;
  // Walks the subtree without recursion: down to the first child, else on to
  // the next sibling of the nearest ancestor that has one.
  const TiXmlElement* at = element->FirstChildElement();
  while (at != nullptr) {
    if (name == at->Value()) out.push_back(at);
    if (const TiXmlElement* child = at->FirstChildElement()) {
      at = child;
      continue;
    }
    // Climbs until some ancestor has a next sibling. Reaching the starting element ends the walk
    // before its own siblings are looked at, so the search stays inside the subtree.
    while (at != nullptr && at != element) {
      if (const TiXmlElement* next = at->NextSiblingElement()) {
        at = next;
        break;
      }
      const TiXmlNode* parent = at->Parent();
      at = parent != nullptr ? parent->ToElement() : nullptr;
    }
    if (at == element) break;
  }
}

std::string elementName(const TiXmlElement* element) { return element != nullptr ? element->ValueStr() : std::string(); }

void addDeclaration(TiXmlNode* node) {
  if (node != nullptr) node->LinkEndChild(new TiXmlDeclaration("1.0", "UTF-8", "yes"));
}

TiXmlElement* addElement(TiXmlNode* node, const std::string& name) {
  if (node == nullptr) return nullptr;
  TiXmlNode* added = node->LinkEndChild(new TiXmlElement(name.c_str()));
  return added != nullptr ? added->ToElement() : nullptr;
}

TiXmlElement* addChildElement(TiXmlElement* element, const std::string& name) { return addElement(element, name); }

TiXmlElement* addTextElement(TiXmlElement* element, const std::string& name, const std::string& text) {
  TiXmlElement* child = addChildElement(element, name);
  if (child != nullptr) child->LinkEndChild(new TiXmlText(text.c_str()));
  return child;
}

TiXmlElement* add_numeric_element(TiXmlElement* element, const std::string& name, int32_t value) {
  // The longest value, "-2147483648", takes 11 characters and the terminator, so 16 bytes hold any
  // int32_t.
  char buffer[16];
  const int written = snprintf(buffer, sizeof(buffer), "%d", value);
  if (written <= 0 || static_cast<size_t>(written) >= sizeof(buffer)) {
    ENGINE_LOG(info, "tools::upnp::tinyxml_element:add_numeric_element(%d)::parse to string error ...", __LINE__);
    buffer[0] = '\0';
  }
  return addTextElement(element, name, buffer);
}

int toText(const TiXmlDocument& document, std::string& out) {
  TiXmlPrinter printer;
  // On failure out keeps its earlier content, so callers have to check the result before using it.
  if (!document.Accept(&printer)) return 0;
  out = printer.Str();
  return 1;
}

}  // namespace tools::upnp::tinyxml_element

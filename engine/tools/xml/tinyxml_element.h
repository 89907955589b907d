#pragma once
// Free functions over TinyXML documents and elements: reading a child
// element's text or number, finding descendant elements by name, and building
// and printing documents. They keep no state and run on the caller's thread.
// Elements passed as "may be none" may be null.
#include <tinyxml.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tools::upnp::tinyxml_element {

// The text of the first child element of that name when it exists and has
// text, else the default.
std::string childText(const TiXmlElement* element, const std::string& name, const std::string& defaultText = "");
// The child's text as a signed 32-bit decimal integer (optional sign). An
// empty or missing text gives the default; any other text that is not such a
// number is logged and gives 0.
int32_t get_numeric(const TiXmlElement* element, const std::string& name, int32_t defaultValue = 0);
// Appends every descendant element with that name, depth-first in document
// order (a child, then its descendants, then the next child).
void findElements(const TiXmlElement* element, const std::string& name, std::vector<const TiXmlElement*>& out);
// The element's name; empty for none.
std::string elementName(const TiXmlElement* element);

// Appends the declaration version "1.0", encoding "UTF-8", standalone "yes".
void addDeclaration(TiXmlNode* node);
// Appends a new element to the node and returns it (null when it could not be
// appended).
TiXmlElement* addElement(TiXmlNode* node, const std::string& name);
// Appends a new child element; null when the parent is none or the append
// failed.
TiXmlElement* addChildElement(TiXmlElement* element, const std::string& name);
// A new child element holding a text node; null when the parent is none.
TiXmlElement* addTextElement(TiXmlElement* element, const std::string& name, const std::string& text);
// A new child element holding the number in decimal.
TiXmlElement* add_numeric_element(TiXmlElement* element, const std::string& name, int32_t value);
// Prints the document with TinyXML's printer (its default layout) into out;
// 1, or 0 when printing failed.
int toText(const TiXmlDocument& document, std::string& out);

}  // namespace tools::upnp::tinyxml_element

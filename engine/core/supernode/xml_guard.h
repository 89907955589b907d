#pragma once
// A check to run on XML from outside before TinyXML parses it. TinyXML
// descends recursively into nested elements, so deep nesting would exhaust
// the stack. The check follows the markup the way an XML parser does
// (comments, CDATA, declarations, quoted attribute values) and refuses a
// document that nests elements deeper than the limit or whose markup it
// cannot follow with certainty (unquoted attribute values, stray '<').
#include <cstddef>
#include <string>

namespace core::supernode {

constexpr int kMaxXmlDepth = 256;

// True when the document may go to TinyXML. Otherwise `problem` (when not
// null) tells what was refused and where.
bool checkXmlMarkup(const std::string& text, int maxDepth = kMaxXmlDepth, std::string* problem = nullptr);

}  // namespace core::supernode

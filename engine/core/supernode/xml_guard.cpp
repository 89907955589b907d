/*
 * Walks a text once, jumping from one '<' to the next and letting the construct found there carry
 * the offset past itself. The scan methods take that offset by reference and advance it only on
 * success, so a failure can still report where the construct began. A failure stores its message
 * in problem_ and returns false, which ends the run at once. Nesting is a plain counter rather
 * than a stack: an opening tag raises it, an end tag lowers it, and names are not compared.
 */
#include "engine/core/supernode/xml_guard.h"

#include "engine/core/common/text.h"

namespace core::supernode {

namespace {

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool isNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

// A ':' may appear inside a name but not start one. Bytes outside ASCII match neither test, so
// tags or attributes named with them are refused.
bool isNameChar(char c) {
  return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':';
}

class MarkupScanner {
 public:
  MarkupScanner(const std::string& text, int maxDepth) : text_(text), maxDepth_(maxDepth) {}

  bool run() {
    size_t i = 0;
    while ((i = text_.find('<', i)) != std::string::npos) {
      // The longer openers must be tested before "<!", which matches them too and would end "<!--
      // a > b -->" at its first '>'.
      if (text_.compare(i, 4, "<!--") == 0) {
        if (!skipPast(i, 4, "-->", "unterminated comment")) return false;
      } else if (text_.compare(i, 9, "<![CDATA[") == 0) {
        if (!skipPast(i, 9, "]]>", "unterminated CDATA section")) return false;
      } else if (text_.compare(i, 2, "<!") == 0) {
        if (!skipPast(i, 2, ">", "unterminated declaration")) return false;
      } else if (text_.compare(i, 2, "<?") == 0) {
        if (!scanInstruction(i)) return false;
      } else if (text_.compare(i, 2, "</") == 0) {
        if (!scanEndTag(i)) return false;
      } else if (!scanStartTag(i)) {
        return false;
      }
    }
    return true;
  }

  const std::string& problem() const { return problem_; }

 private:
  bool fail(const char* what, size_t at) {
    problem_ = core::common::format("%s at offset %zu", what, at);
    return false;
  }

  // Past the end this gives '\0', which is no name start, '>', '=' or quote, so callers' tests
  // fail there without a bounds check of their own.
  char at(size_t j) const { return j < text_.size() ? text_[j] : '\0'; }

  size_t skipSpace(size_t j) const {
    while (j < text_.size() && isXmlSpace(text_[j])) ++j;
    return j;
  }

  size_t skipName(size_t j) const {
    while (j < text_.size() && isNameChar(text_[j])) ++j;
    return j;
  }

  // The search starts after the opener's `open` characters, so the two cannot overlap: "<!-->" is
  // not a closed comment.
  bool skipPast(size_t& i, size_t open, const char* close, const char* what) {
    const size_t end = text_.find(close, i + open);
    if (end == std::string::npos) return fail(what, i);
    i = end + std::char_traits<char>::length(close);
    return true;
  }

  // "<?...>": ends at the first '>'. Quotes open attribute values only right
  // after '=', and a '>' inside one is refused, so that every reading of the
  // instruction ends at that same '>'.
  bool scanInstruction(size_t& i) {
    char quote = 0;
    for (size_t j = i + 2; j < text_.size(); ++j) {
      const char c = text_[j];
      if (quote != 0) {
        if (c == quote) quote = 0;
        else if (c == '>') return fail("'>' inside a quoted value", j);
      } else if (c == '"' || c == '\'') {
        // Steps back over white space to find the '=', so `version = "1.0"` is accepted as well as
        // `version="1.0"`.
        size_t k = j;
        while (k > i + 2 && isXmlSpace(text_[k - 1])) --k;
        if (k <= i + 2 || text_[k - 1] != '=') return fail("quote outside an attribute value", j);
        quote = c;
      } else if (c == '>') {
        i = j + 1;
        return true;
      }
    }
    return fail("unterminated processing instruction", i);
  }

  bool scanEndTag(size_t& i) {
    size_t j = i + 2;
    if (!isNameStart(at(j))) return fail("bad end tag", i);
    j = skipSpace(skipName(j));
    if (at(j) != '>') return fail("bad end tag", i);
    if (depth_ == 0) return fail("end tag without start tag", i);
    --depth_;
    i = j + 1;
    return true;
  }

  bool scanStartTag(size_t& i) {
    size_t j = i + 1;
    if (!isNameStart(at(j))) return fail("'<' that starts no markup", i);
    j = skipName(j);
    for (;;) {
      const size_t afterName = j;
      j = skipSpace(j);
      if (j >= text_.size()) return fail("unterminated tag", i);
      // A self-closing tag returns without touching depth_, so it is accepted even at the depth
      // limit.
      if (text_[j] == '/') {
        if (at(j + 1) != '>') return fail("'/' inside a tag", j);
        i = j + 2;
        return true;
      }
      if (text_[j] == '>') {
        // Counts first, then compares: with a limit of 2, "<a><b>" passes and a third open element
        // fails.
        if (++depth_ > maxDepth_) return fail(core::common::format("elements nested deeper than %d", maxDepth_).c_str(), i);
        i = j + 1;
        return true;
      }
      // An unmoved j means no white space came before this character, so `<a b="1"c="2">` is
      // refused at the c.
      if (j == afterName || !isNameStart(text_[j])) return fail("bad attribute", j);
      j = skipSpace(skipName(j));
      if (at(j) != '=') return fail("attribute without value", j);
      j = skipSpace(j + 1);
      const char quote = at(j);
      if (quote != '"' && quote != '\'') return fail("unquoted attribute value", j);
      // Only the matching quote ends the value, so a '<' or '>' inside it is never taken for
      // markup.
      const size_t end = text_.find(quote, j + 1);
      if (end == std::string::npos) return fail("unterminated attribute value", j);
      j = end + 1;
    }
  }

  // Held by reference: the text must outlive the scanner and stay unchanged during the run.
  const std::string& text_;
  const int maxDepth_;
  int depth_ = 0;
  std::string problem_;
};

}  // namespace

// `problem` is written only on refusal; after a success it keeps whatever it held before.
bool checkXmlMarkup(const std::string& text, int maxDepth, std::string* problem) {
  MarkupScanner scanner(text, maxDepth);
  if (scanner.run()) return true;
  if (problem != nullptr) *problem = scanner.problem();
  return false;
}

}  // namespace core::supernode

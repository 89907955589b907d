/*
 * Parses predicate text into a flat list of key, operator and value comparisons joined by AND, and
 * builds or joins such lists directly. A single cursor moves left to right over the text, and each
 * reading step starts where the previous one stopped, so the steps must run in the order key,
 * operator, operand, conjunction. Placeholders draw from the argument list in the order they
 * appear. A failed read leaves a message in the predicate's error instead of throwing.
 */
#include "platform/store/fetch_request.h"

#include <cctype>

namespace platform {
namespace {

// The length test keeps b[i] in range and means an empty word matches no keyword. The casts matter
// because tolower is undefined for negative char values.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool isIdentifierStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isIdentifierChar(char c) { return isIdentifierStart(c) || (c >= '0' && c <= '9'); }

// Reads the platform's predicate format: comparisons joined by AND.
class FormatReader {
 public:
  FormatReader(std::string_view text, std::vector<Value>& arguments) : text_(text), arguments_(arguments) {}

  // Comparisons are appended to out as they are read, so after a failure out may hold the earlier
  // ones; the caller has to discard them.
  bool read(std::vector<Comparison>& out, std::string& error) {
    skipSpace();
    if (atEnd()) {
      error = "empty predicate";
      return false;
    }
    for (;;) {
      Comparison c;
      // Short-circuiting stops at the first part that fails, so its message is the one reported.
      if (!readKey(c.key, error) || !readOperator(c.op, error) || !readOperand(c.value, error)) return false;
      out.push_back(std::move(c));
      skipSpace();
      if (atEnd()) break;
      // After a conjunction the loop demands another key, so "a = 1 AND" fails with a missing key
      // rather than ending quietly.
      if (!readConjunction()) {
        error = "expected AND at offset " + std::to_string(pos_);
        return false;
      }
    }
    if (nextArgument_ != arguments_.size()) {
      error = "more arguments than placeholders";
      return false;
    }
    return true;
  }

 private:
  bool atEnd() const { return pos_ >= text_.size(); }
  void skipSpace() {
    while (!atEnd() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }
  // Returns an empty view and leaves the cursor alone when no identifier starts here.
  std::string_view identifier() {
    const size_t start = pos_;
    if (atEnd() || !isIdentifierStart(text_[pos_])) return {};
    while (!atEnd() && isIdentifierChar(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }

  // Accepts a plain key or one prefixed by SELF in any case: "SELF.age" yields "age", while
  // "owner.age" and "SELF.a.b" are refused.
  bool readKey(std::string& key, std::string& error) {
    skipSpace();
    std::string_view first = identifier();
    if (first.empty()) {
      error = "expected a key at offset " + std::to_string(pos_);
      return false;
    }
    if (!atEnd() && text_[pos_] == '.') {
      if (!equalsIgnoringCase(first, "SELF")) {
        error = "key paths through relationships are not supported";
        return false;
      }
      ++pos_;
      first = identifier();
      if (first.empty() || (!atEnd() && text_[pos_] == '.')) {
        error = "expected one key after SELF.";
        return false;
      }
    } else if (equalsIgnoringCase(first, "SELF")) {
      error = "comparing SELF itself is not supported";
      return false;
    }
    key = std::string(first);
    return true;
  }

  bool readOperator(ComparisonOperator& op, std::string& error) {
    skipSpace();
    const size_t start = pos_;
    // Takes at most two operator characters, so "a<-1" reads as "<" followed by the number -1.
    while (!atEnd() && pos_ - start < 2 && std::string_view("=!<>").find(text_[pos_]) != std::string_view::npos) {
      ++pos_;
    }
    const std::string_view t = text_.substr(start, pos_ - start);
    if (t == "==" || t == "=") {
      op = ComparisonOperator::Equal;
    } else if (t == "!=" || t == "<>") {
      op = ComparisonOperator::NotEqual;
    } else if (t == "<") {
      op = ComparisonOperator::Less;
    } else if (t == "<=" || t == "=<") {
      op = ComparisonOperator::LessOrEqual;
    } else if (t == ">") {
      op = ComparisonOperator::Greater;
    } else if (t == ">=" || t == "=>") {
      op = ComparisonOperator::GreaterOrEqual;
    } else {
      error = "expected a comparison operator at offset " + std::to_string(start);
      return false;
    }
    return true;
  }

  bool readOperand(Value& value, std::string& error) {
    skipSpace();
    if (atEnd()) {
      error = "expected a value at the end";
      return false;
    }
    const char c = text_[pos_];
    if (c == '%') {
      static constexpr std::string_view kPlaceholders[] = {"%@", "%lld", "%ld", "%lu", "%d", "%i", "%u"};
      // The placeholder's type is not compared with the argument: "%d" takes whatever value is
      // next, text included.
      for (std::string_view p : kPlaceholders) {
        if (text_.substr(pos_, p.size()) == p) {
          pos_ += p.size();
          if (nextArgument_ >= arguments_.size()) {
            error = "more placeholders than arguments";
            return false;
          }
          value = arguments_[nextArgument_++];
          return true;
        }
      }
      error = "unknown placeholder at offset " + std::to_string(pos_);
      return false;
    }
    if (c == '\'' || c == '"') return readQuoted(c, value, error);
    if (c == '-' || c == '+' || (c >= '0' && c <= '9')) return readNumber(value, error);
    const std::string_view word = identifier();
    if (equalsIgnoringCase(word, "YES") || equalsIgnoringCase(word, "TRUE")) {
      value = Value(true);
    } else if (equalsIgnoringCase(word, "NO") || equalsIgnoringCase(word, "FALSE")) {
      value = Value(false);
    } else if (equalsIgnoringCase(word, "nil") || equalsIgnoringCase(word, "NULL")) {
      value = Value();
    } else {
      // The cursor is already past the word, so its length is subtracted to report where it began.
      error = "expected a value at offset " + std::to_string(pos_ - word.size());
      return false;
    }
    return true;
  }

  bool readQuoted(char quote, Value& value, std::string& error) {
    ++pos_;
    std::string text;
    while (!atEnd() && text_[pos_] != quote) {
      // A backslash makes the next character literal, so an escaped quote doesn't end the text and
      // "\n" gives a plain n.
      if (text_[pos_] == '\\' && pos_ + 1 < text_.size()) ++pos_;
      text += text_[pos_++];
    }
    if (atEnd()) {
      error = "unterminated text";
      return false;
    }
    ++pos_;
    value = Value(std::move(text));
    return true;
  }

  bool readNumber(Value& value, std::string& error) {
    const size_t start = pos_;
    if (text_[pos_] == '-' || text_[pos_] == '+') ++pos_;
    bool digits = false, fraction = false;
    // A second dot ends the number: "1.2.3" gives 1.2, and the leftover ".3" then fails as a
    // missing AND.
    while (!atEnd() && ((text_[pos_] >= '0' && text_[pos_] <= '9') || (text_[pos_] == '.' && !fraction))) {
      if (text_[pos_] == '.') {
        fraction = true;
      } else {
        digits = true;
      }
      ++pos_;
    }
    // Rejects a lone sign and digits that run into a letter or underscore, so "12abc" and "1e5"
    // are both errors.
    if (!digits || (!atEnd() && isIdentifierChar(text_[pos_]))) {
      error = "bad number at offset " + std::to_string(start);
      return false;
    }
    const std::string_view t = text_.substr(start, pos_ - start);
    // The dot alone decides the type: "3" becomes an integer, "3.0" and "3." a double.
    if (fraction) {
      value = Value(doubleValueOfText(t));
    } else {
      value = Value(static_cast<long long>(integerValueOfText(t)));
    }
    return true;
  }

  bool readConjunction() {
    if (text_.substr(pos_, 2) == "&&") {
      pos_ += 2;
      return true;
    }
    const size_t start = pos_;
    // Compares the whole identifier, so "ANDROID" is no conjunction; the cursor is then put back
    // so the error offset points at that word.
    if (equalsIgnoringCase(identifier(), "AND")) return true;
    pos_ = start;
    return false;
  }

  std::string_view text_;
  std::vector<Value>& arguments_;
  size_t pos_ = 0;
  size_t nextArgument_ = 0;
};

}  // namespace

// The reader keeps a reference to arguments, which lives as long as this call. On failure the
// partial list is dropped, so a half-read format never passes for a shorter predicate.
Predicate Predicate::predicateWithFormat(std::string_view format, std::vector<Value> arguments) {
  Predicate p;
  FormatReader reader(format, arguments);
  if (!reader.read(p.comparisons_, p.error_)) {
    p.comparisons_.clear();
    if (p.error_.empty()) p.error_ = "cannot read the predicate";
  }
  return p;
}

Predicate Predicate::comparison(std::string key, ComparisonOperator op, Value value) {
  Predicate p;
  p.comparisons_.push_back(Comparison{std::move(key), op, std::move(value)});
  return p;
}

Predicate Predicate::andPredicate(const Predicate& other) const {
  Predicate p = *this;
  // This predicate's own error wins over the other's, and either one carries into the result.
  if (p.error_.empty()) p.error_ = other.error_;
  p.comparisons_.insert(p.comparisons_.end(), other.comparisons_.begin(), other.comparisons_.end());
  return p;
}

}  // namespace platform

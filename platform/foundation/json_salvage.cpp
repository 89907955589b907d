#include "platform/foundation/json_salvage.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace platform {
namespace {

constexpr size_t kNone = std::string_view::npos;
// Bytes looked at per byte of text, in all, and a floor for short texts.
constexpr size_t kLooksPerByte = 16;
constexpr size_t kMinimumBudget = 64 * 1024;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Finds the extents of values by their quotes and brackets and parses what
// it finds, within a budget of bytes looked at; once the budget is spent
// every look fails.
class SalvageReader {
 public:
  explicit SalvageReader(std::string_view text) : text_(text), budget_(text.size() * kLooksPerByte + kMinimumBudget) {}

  size_t size() const { return text_.size(); }
  char at(size_t position) const { return position < text_.size() ? text_[position] : '\0'; }

  size_t skipSpace(size_t position) const {
    while (position < text_.size() && isSpace(text_[position])) ++position;
    return position;
  }

  // The first position from `from` on holding one of the characters, or
  // kNone.
  size_t find(std::string_view characters, size_t from) {
    const size_t found = text_.find_first_of(characters, from);
    if (!spend((found == kNone ? text_.size() : found) - std::min(from, text_.size()))) return kNone;
    return found;
  }

  // One past the end of the value that starts at `start`, as its quotes and
  // brackets delimit it (start itself when no value starts there); kNone
  // when the text ends inside it, or the looks are spent.
  size_t valueEnd(size_t start) {
    if (start >= text_.size()) return start;
    const char first = text_[start];
    if (first == '"') return stringEnd(start);
    size_t position = start;
    if (first == '{' || first == '[') {
      int depth = 0;
      while (position < text_.size()) {
        if (!spend(1)) return kNone;
        const char c = text_[position];
        if (c == '"') {
          position = stringEnd(position);
          if (position == kNone) return kNone;
          continue;
        }
        if (c == '{' || c == '[') ++depth;
        if ((c == '}' || c == ']') && --depth == 0) return position + 1;
        ++position;
      }
      return kNone;
    }
    while (position < text_.size()) {
      const char c = text_[position];
      if (isSpace(c) || c == ',' || c == '}' || c == ']') break;
      ++position;
    }
    return spend(position - start) ? position : kNone;
  }

  std::optional<Value> parse(size_t start, size_t end) {
    if (!spend(end - start)) return std::nullopt;
    return Value::parseJson(text_.substr(start, end - start));
  }

 private:
  size_t stringEnd(size_t start) {
    size_t position = start + 1;
    while (position < text_.size()) {
      if (!spend(1)) return kNone;
      const char c = text_[position];
      if (c == '\\') {
        position += 2;
      } else if (c == '"') {
        return position + 1;
      } else {
        ++position;
      }
    }
    return kNone;
  }

  bool spend(size_t bytes) {
    if (bytes > budget_) {
      budget_ = 0;
      return false;
    }
    budget_ -= bytes;
    return true;
  }

  std::string_view text_;
  size_t budget_;
};

// Reads the object's members in order. For each member whose name could be
// read, visit gets the name, where its value starts and the value when it is
// whole (else nothing); it returns false to stop the reading. A name or
// value the text ends inside ends the reading: the text was cut there, and
// what follows belongs to that value.
using MemberVisit = std::function<bool(const std::string& name, size_t valueStart, const std::optional<Value>& value)>;

void readMembers(SalvageReader& reader, const MemberVisit& visit) {
  size_t position = reader.skipSpace(0);
  if (reader.at(position) == '{') ++position;
  while (position < reader.size()) {
    position = reader.skipSpace(position);
    if (reader.at(position) == '}') return;  // the object's end
    // Where the look for the next member starts after a broken one: past its
    // value when the value is delimited, else just past where it began.
    size_t skipFrom = position + 1;
    if (reader.at(position) == '"') {
      const size_t nameEnd = reader.valueEnd(position);
      if (nameEnd == kNone) return;
      const auto name = reader.parse(position, nameEnd);
      const size_t colon = reader.skipSpace(nameEnd);
      if (name && name->isString() && reader.at(colon) == ':') {
        const size_t valueStart = reader.skipSpace(colon + 1);
        const size_t valueEnd = reader.valueEnd(valueStart);
        if (valueEnd == kNone) {
          visit(*name->stringValue(), valueStart, std::nullopt);
          return;
        }
        const size_t after = reader.skipSpace(valueEnd);
        std::optional<Value> value;
        if (reader.at(after) == ',' || reader.at(after) == '}') {
          value = reader.parse(valueStart, valueEnd);
          skipFrom = std::max(valueEnd, skipFrom);
        }
        if (!visit(*name->stringValue(), valueStart, value)) return;
        if (value) {
          if (reader.at(after) == '}') return;
          position = after + 1;
          continue;
        }
      }
    }
    position = reader.find("\"", skipFrom);
  }
}

}  // namespace

Value salvageJsonObjectMembers(std::string_view text) {
  SalvageReader reader(text);
  Value members = Value::object();
  readMembers(reader, [&](const std::string& name, size_t, const std::optional<Value>& value) {
    if (value) members.set(name, *value);
    return true;
  });
  return members;
}

std::vector<Value> salvageJsonArrayMember(std::string_view text, std::string_view key) {
  SalvageReader reader(text);
  std::vector<Value> elements;
  readMembers(reader, [&](const std::string& name, size_t valueStart, const std::optional<Value>& value) {
    if (name != key) return true;
    if (value) {
      if (value->isArray()) elements = value->elements();
      return false;
    }
    if (reader.at(valueStart) != '[') return false;
    size_t position = valueStart + 1;
    while (position < reader.size()) {
      position = reader.skipSpace(position);
      if (reader.at(position) == ']') break;
      const size_t end = reader.valueEnd(position);
      if (end == kNone) break;  // cut inside this element
      const size_t after = reader.skipSpace(end);
      size_t skipFrom = position + 1;
      if (reader.at(after) == ',' || reader.at(after) == ']') {
        if (auto element = reader.parse(position, end)) {
          elements.push_back(std::move(*element));
          if (reader.at(after) == ']') break;
          position = after + 1;
          continue;
        }
        skipFrom = std::max(end, skipFrom);
      }
      position = reader.find(",{[\"", skipFrom);
      if (position != kNone && reader.at(position) == ',') ++position;
    }
    return false;
  });
  return elements;
}

}  // namespace platform

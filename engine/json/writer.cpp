/*
 * Turns a Value tree into JSON text, either compact (FastWriter) or indented (StyledWriter). Both
 * writers recurse by value type, share the helpers here for scalars and quoted names, and build
 * their result in document_. StyledWriter may first render an array's entries into childValues_ to
 * decide whether they fit on one line. This working state lives in the writer object and document_
 * is cleared at the start of each write, so one object can serve many calls in turn but not two at
 * once.
 */
#include "engine/json/writer.h"

#include <charconv>
#include <cstring>

#include "engine/json/number.h"

namespace json {
namespace {

template <typename Int>
void appendInteger(std::string& out, Int value) {
  // The longest texts, -9223372036854775808 and 18446744073709551615, take 20 characters. to_chars
  // adds no NUL, so the end comes from result.ptr.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void appendReal(std::string& out, double value) {
  char buffer[32];
  out.append(buffer, number::formatReal(value, buffer));
}

// The parameter is unsigned so that bytes from 0x80 up, as in UTF-8 text, are not negative and
// taken for control characters.
bool needsEscape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Sized first, then written in place: a text of many escapes (a list of
// long quoted names) costs one pass, not an append per byte.
void appendQuoted(std::string& out, const char* text) {
  const size_t start = out.size();
  // quotedLength includes both quotes and must agree with the loop below byte for byte, so a
  // changed escape has to be changed in both. The resize may move the buffer, which is why start
  // is an offset.
  out.resize(start + quotedLength(text));
  char* to = out.data() + start;
  *to++ = '"';
  const char* run = text;
  // Plain bytes gather in a run and are copied together when an escape or the final NUL is met.
  // For a"b the run a is copied, then \" and then the run b, 4 bytes between the quotes.
  for (const char* p = text;; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c != '\0' && !needsEscape(c)) continue;
    std::memcpy(to, run, static_cast<size_t>(p - run));
    to += p - run;
    if (c == '\0') break;
    run = p + 1;
    *to++ = '\\';
    switch (c) {
      case '"':
        *to++ = '"';
        break;
      case '\\':
        *to++ = '\\';
        break;
      case '\b':
        *to++ = 'b';
        break;
      case '\f':
        *to++ = 'f';
        break;
      case '\n':
        *to++ = 'n';
        break;
      case '\r':
        *to++ = 'r';
        break;
      case '\t':
        *to++ = 't';
        break;
      default: {
        static const char kHex[] = "0123456789ABCDEF";
        const char escape[5] = {'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        std::memcpy(to, escape, sizeof escape);
        to += sizeof escape;
        break;
      }
    }
  }
  *to = '"';
}

// The text of a scalar as both writers write it.
void appendScalar(std::string& out, const Value& value) {
  switch (value.type()) {
    case intValue:
      appendInteger(out, value.asInt());
      break;
    case uintValue:
      appendInteger(out, value.asUInt());
      break;
    case int64Value:
      appendInteger(out, value.asInt64());
      break;
    case uint64Value:
      appendInteger(out, value.asUInt64());
      break;
    case realValue:
      appendReal(out, value.asDouble());
      break;
    case rawValue:
      out += value.asCString();
      break;
    case stringValue:
      appendQuoted(out, value.asCString());
      break;
    case booleanValue:
      out += value.asBool() ? "true" : "false";
      break;
    // Both writers handle containers themselves, so null is what arrives here.
    default:
      out += "null";
      break;
  }
}

std::string scalarText(const Value& value) {
  std::string text;
  appendScalar(text, value);
  return text;
}

}  // namespace

std::string valueToString(int32_t value) {
  std::string text;
  appendInteger(text, value);
  return text;
}

std::string valueToString(uint32_t value) {
  std::string text;
  appendInteger(text, value);
  return text;
}

std::string valueToString(int64_t value) {
  std::string text;
  appendInteger(text, value);
  return text;
}

std::string valueToString(uint64_t value) {
  std::string text;
  appendInteger(text, value);
  return text;
}

std::string valueToString(double value) {
  std::string text;
  appendReal(text, value);
  return text;
}

std::string valueToQuotedString(const char* text) {
  std::string quoted;
  // appendQuoted reads through its pointer, so null has to become the empty text first.
  appendQuoted(quoted, text == nullptr ? "" : text);
  return quoted;
}

size_t quotedLength(const char* text) {
  if (text == nullptr) return 2;
  size_t length = 2;
  for (const char* p = text; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (!needsEscape(c)) {
      ++length;
    } else if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      length += 2;
    } else {
      length += 6;
    }
  }
  return length;
}

// --- FastWriter ---

std::string FastWriter::write(const Value& root) {
  document_.clear();
  writeValue(root);
  return document_;
}

void FastWriter::write(const Value& root, std::string& output) {
  document_.clear();
  writeValue(root);
  output = document_;
}

void FastWriter::writeValue(const Value& value) {
  switch (value.type()) {
    case arrayValue: {
      document_ += '[';
      // Indices that were never stored read as null and are written so.
      const uint32_t size = value.size();
      // Runs to size(), not over the stored entries: an array holding only 7 at index 2 is written
      // as [null,null,7].
      for (uint32_t index = 0; index < size; ++index) {
        if (index > 0) document_ += ',';
        writeValue(value[static_cast<int>(index)]);
      }
      document_ += ']';
      break;
    }
    case objectValue: {
      document_ += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) document_ += ',';
        first = false;
        appendQuoted(document_, it.memberName().c_str());
        document_ += ':';
        writeValue(*it);
      }
      document_ += '}';
      break;
    }
    default:
      appendScalar(document_, value);
      break;
  }
}

// --- StyledWriter ---

std::string StyledWriter::write(const Value& root) {
  document_.clear();
  indentString_.clear();
  addChildValues_ = false;
  writeValue(root);
  return document_;
}

void StyledWriter::write(const Value& root, std::string& output) { output = write(root); }

void StyledWriter::writeValue(const Value& value) {
  switch (value.type()) {
    case arrayValue:
      writeArrayValue(value);
      break;
    case objectValue: {
      if (value.size() == 0) {
        pushValue("{}");
        break;
      }
      // After a member name the document ends in " : ", and that last space makes writeIndent keep
      // the brace on the same line.
      writeWithIndent("{");
      indentString_.append(static_cast<size_t>(indentSize_), ' ');
      const uint32_t count = value.size();
      uint32_t written = 0;
      for (auto it = value.begin(); it != value.end(); ++it) {
        writeWithIndent(valueToQuotedString(it.memberName().c_str()));
        document_ += " : ";
        writeValue(*it);
        if (++written != count) document_ += ',';
      }
      indentString_.resize(indentString_.size() - static_cast<size_t>(indentSize_));
      writeWithIndent("}");
      break;
    }
    default:
      pushValue(scalarText(value));
      break;
  }
}

void StyledWriter::writeArrayValue(const Value& value) {
  const uint32_t size = value.size();
  if (size == 0) {
    pushValue("[]");
    return;
  }
  if (isMultilineArray(value)) {
    writeWithIndent("[");
    indentString_.append(static_cast<size_t>(indentSize_), ' ');
    // Empty means the entries were not rendered, because one is a non-empty container or there are
    // too many. This is read before the loop, since nested arrays written there clear and refill
    // childValues_.
    const bool hasChildValues = !childValues_.empty();
    for (uint32_t index = 0; index < size; ++index) {
      if (hasChildValues) {
        writeWithIndent(childValues_[index]);
      } else {
        writeIndent();
        writeValue(value[static_cast<int>(index)]);
      }
      if (index + 1 != size) document_ += ',';
    }
    indentString_.resize(indentString_.size() - static_cast<size_t>(indentSize_));
    writeWithIndent("]");
  } else {
    document_ += "[ ";
    for (uint32_t index = 0; index < size; ++index) {
      if (index > 0) document_ += ", ";
      document_ += childValues_[index];
    }
    document_ += " ]";
  }
}

bool StyledWriter::isMultilineArray(const Value& value) {
  const uint32_t size = value.size();
  // Counts three columns per entry, one character and a two-character separator, to skip rendering
  // long arrays. The 64-bit product cannot overflow for a 32-bit size.
  bool multiline = static_cast<int64_t>(size) * 3 >= rightMargin_;
  childValues_.clear();
  for (uint32_t index = 0; index < size && !multiline; ++index) {
    const Value& child = value[static_cast<int>(index)];
    multiline = (child.type() == arrayValue || child.type() == objectValue) && child.size() > 0;
  }
  if (!multiline) {
    // Render the entries once to measure the line: "[ " + entries joined by
    // ", " + " ]".
    childValues_.reserve(size);
    // pushValue now collects texts instead of writing them. Only scalars and empty containers get
    // here, so each writeValue call adds exactly one text and none re-enters this method.
    addChildValues_ = true;
    // Separators take 2 * (size - 1) and the brackets with their spaces 4, together 2 * size + 2.
    // For [ 1, 2.5 ] that is 6, plus 1 and 3 for the texts, 10 in all.
    int64_t lineLength = 2 * static_cast<int64_t>(size) + 2;
    for (uint32_t index = 0; index < size; ++index) {
      writeValue(value[static_cast<int>(index)]);
      lineLength += static_cast<int64_t>(childValues_[index].size());
    }
    addChildValues_ = false;
    multiline = lineLength >= rightMargin_;
  }
  return multiline;
}

void StyledWriter::pushValue(const std::string& text) {
  if (addChildValues_)
    childValues_.push_back(text);
  else
    document_ += text;
}

void StyledWriter::writeIndent() {
  if (!document_.empty()) {
    const char last = document_.back();
    // The space comes from " : " or from indentation just written, so a nested bracket follows on
    // that line instead of starting another.
    if (last == ' ') return;  // continues the current line
    if (last != '\n') document_ += '\n';
  }
  document_ += indentString_;
}

void StyledWriter::writeWithIndent(const std::string& text) {
  writeIndent();
  document_ += text;
}

}  // namespace json

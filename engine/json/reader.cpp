/*
 * Parses JSON text by recursive descent, building Value trees directly while tokens are read on
 * demand from one shared cursor, current_. The entry points reset the cursor, the errors and the
 * streaming handler, then call readValue, which passes containers to readObject and readArray;
 * these call readValue again for what they hold. A null Value pointer means that the text is
 * checked but nothing is stored. Tokens are pointers into the caller's buffer, so it must stay
 * alive during the parse. The first error is recorded and returned as false through all levels,
 * which ends the parse.
 */
#include "engine/json/reader.h"

#include <cstdio>
#include <limits>

#include "engine/json/number.h"

namespace json {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Each further byte carries six bits of the code point, and the lead byte holds the rest with the
// length mark. For example 0x20AC gives 0xE2 (top bits 2), 0x82 (middle bits 2) and 0xAC (low bits
// 0x2C).
void appendUtf8(std::string& out, uint32_t codePoint) {
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

std::string notANumber(const char* begin, const char* end) {
  std::string message = "'";
  message.append(begin, end);
  message += "' is not a number.";
  return message;
}

}  // namespace

bool Reader::parse(const std::string& document, Value& root, bool collectComments) {
  return parse(document.data(), document.data() + document.size(), root, collectComments);
}

bool Reader::parse(const char* begin, const char* end, Value& root, bool /*collectComments*/) {
  begin_ = begin;
  end_ = end;
  current_ = begin;
  errors_.clear();
  // Without a handler no member is streamed, even if streamedName_ still holds a name from an
  // earlier parseEntries.
  handler_ = nullptr;
  // Whatever follows the root value is never looked at.
  return readValue(&root, 0);
}

// Builds root as usual, except that an array under the root object's member `name` stays empty
// there and its entries go to the handler one by one. If that member holds something other than an
// array, it is stored normally.
bool Reader::parseEntries(const char* begin, const char* end, Value& root, std::string_view name,
                          const EntryHandler& handler) {
  begin_ = begin;
  end_ = end;
  current_ = begin;
  errors_.clear();
  streamedName_ = name;
  handler_ = &handler;
  // Stays true until the handler returns false. From then on the remaining entries are only
  // checked for syntax and counted in skippedEntries_; the entry that made the handler stop is not
  // counted.
  buildingEntries_ = true;
  skippedEntries_ = 0;
  const bool ok = readValue(&root, 0);
  // handler_ points at the caller's object, so it must not survive this call.
  handler_ = nullptr;
  return ok;
}

// Reads one value and reports in `stop` where the cursor stood afterwards, on failure as well as
// on success, so that the caller can go on with the text behind it.
bool Reader::parsePrefix(const char* begin, const char* end, Value& value, const char*& stop, int maxDepth) {
  begin_ = begin;
  end_ = end;
  current_ = begin;
  errors_.clear();
  handler_ = nullptr;
  // A caller can lower the nesting limit but not raise it above kMaxDepth.
  maxDepth_ = maxDepth < kMaxDepth ? maxDepth : kMaxDepth;
  // With comments off, readToken turns a '/' into an error token.
  comments_ = false;
  const bool ok = readValue(&value, 0);
  // Both settings are members that the other entry points do not set, so they must be restored
  // here on success and failure alike.
  maxDepth_ = kMaxDepth;
  comments_ = true;
  stop = current_;
  return ok;
}

std::string Reader::getFormattedErrorMessages() const {
  std::string text;
  // The fixed text takes 14 characters and each int at most 11, so 36 plus the terminator fit
  // easily.
  char location[64];
  for (const ErrorInfo& error : errors_) {
    snprintf(location, sizeof location, "Line %d, Column %d", error.location.line, error.location.column);
    text += "* ";
    text += location;
    text += "\n  ";
    text += error.message;
    text += '\n';
    if (error.hasExtra) {
      snprintf(location, sizeof location, "Line %d, Column %d", error.extra.line, error.extra.column);
      text += "See ";
      text += location;
      text += " for detail.\n";
    }
  }
  return text;
}

// --- Tokenizer ---

void Reader::skipSpaces() {
  while (current_ != end_) {
    const char c = *current_;
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++current_;
  }
}

// Takes the rest of a literal whose first letter readToken has already consumed. On a mismatch the
// cursor stays where it was. What follows the literal is not examined here; it becomes the next
// token.
bool Reader::match(const char* pattern, int length) {
  if (end_ - current_ < length) return false;
  for (int i = 0; i < length; ++i)
    if (current_[i] != pattern[i]) return false;
  current_ += length;
  return true;
}

void Reader::readToken(Token& token) {
  skipSpaces();
  token.start = current_;
  token.escaped = false;
  if (current_ == end_) {
    token.type = tokenEndOfStream;
    token.end = current_;
    return;
  }
  const char c = *current_++;
  bool ok = true;
  switch (c) {
    case '{':
      token.type = tokenObjectBegin;
      break;
    case '}':
      token.type = tokenObjectEnd;
      break;
    case '[':
      token.type = tokenArrayBegin;
      break;
    case ']':
      token.type = tokenArrayEnd;
      break;
    case ',':
      token.type = tokenArraySeparator;
      break;
    case ':':
      token.type = tokenMemberSeparator;
      break;
    case '"':
      token.type = tokenString;
      ok = readString(token);
      break;
    case '/':
      token.type = tokenComment;
      // The test of comments_ comes first, so when comments are off nothing after the '/' is
      // consumed.
      ok = comments_ && readComment();
      break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      token.type = tokenNumber;
      readNumber(c);
      break;
    case 't':
      token.type = tokenTrue;
      ok = match("rue", 3);
      break;
    case 'f':
      token.type = tokenFalse;
      ok = match("alse", 4);
      break;
    case 'n':
      token.type = tokenNull;
      ok = match("ull", 3);
      break;
    // A zero byte between tokens counts as the end of the text, even before end_.
    case '\0':
      token.type = tokenEndOfStream;
      break;
    default:
      ok = false;
      break;
  }
  if (!ok) token.type = tokenError;
  token.end = current_;
}

void Reader::readTokenSkippingComments(Token& token) {
  do {
    readToken(token);
  } while (token.type == tokenComment);
}

bool Reader::readString(Token& token) {
  // Runs to the next double quote that is not escaped; a backslash takes the
  // character after it unchecked.
  while (current_ != end_) {
    const char c = *current_++;
    if (c == '"') return true;
    if (c == '\\') {
      // Lets the callers copy a string without escapes straight from the buffer and run
      // decodeString only when it is needed.
      token.escaped = true;
      if (current_ == end_) return false;
      ++current_;
    }
  }
  return false;
}

// Called with the '/' already consumed. A block comment must be closed, whereas a line comment may
// also end with the text.
bool Reader::readComment() {
  if (current_ == end_) return false;
  const char kind = *current_++;
  if (kind == '*') {
    while (current_ != end_) {
      const char c = *current_++;
      if (c == '*' && current_ != end_ && *current_ == '/') {
        ++current_;
        return true;
      }
    }
    return false;
  }
  if (kind == '/') {
    while (current_ != end_) {
      const char c = *current_++;
      // For "\r\n" this stops after the '\r'; the '\n' is left for skipSpaces.
      if (c == '\n' || c == '\r') break;
    }
    return true;
  }
  return false;
}

// Only finds where the token ends, by taking every character that can occur in a number;
// decodeNumber judges the content. The character after the 'x' is taken unseen, so "0x]" becomes
// one token and is refused there.
void Reader::readNumber(char first) {
  bool hex = false;
  if (first == '0' && current_ != end_ && (*current_ == 'x' || *current_ == 'X') && end_ - current_ >= 2) {
    // The 'x' and the character after it belong to the token.
    current_ += 2;
    hex = true;
  }
  while (current_ != end_) {
    const char c = *current_;
    if (!isDigit(c) && c != '+' && c != '-' && c != '.' && c != 'e' && c != 'E' &&
        !(hex && number::hexDigit(c) >= 0))
      break;
    ++current_;
  }
}

// --- Values ---

bool Reader::readValue(Value* value, int depth, bool streamed) {
  Token token;
  readTokenSkippingComments(token);
  switch (token.type) {
    case tokenObjectBegin:
    case tokenArrayBegin:
      // The check comes before the descent, which bounds the recursion: the root is read at depth
      // 0, so with a limit of 256 the 257th nested container is refused.
      if (depth >= maxDepth_)
        return addError(maxDepth_ == kMaxDepth ? "Syntax error: arrays and objects nest deeper than 256 levels."
                                               : "Syntax error: arrays and objects nest too deep.",
                        token);
      return token.type == tokenObjectBegin ? readObject(value, depth + 1) : readArray(value, depth + 1, streamed);
    case tokenNumber: {
      // The number is decoded even when nobody wants it, so that a malformed one fails in skipped
      // parts too.
      Value ignored;
      return decodeNumber(token, value != nullptr ? *value : ignored);
    }
    case tokenString:
      if (!token.escaped) {
        // The token includes both quotes: "abc" spans 5 characters, of which 3 are copied from
        // just after the first quote.
        if (value != nullptr) value->assignText(token.start + 1, static_cast<size_t>(token.end - token.start - 2));
        return true;
      }
      // decodeString appends, so the shared buffer must be emptied first.
      scratch_.clear();
      if (!decodeString(token, scratch_)) return false;
      if (value != nullptr) value->assignText(scratch_.data(), scratch_.size());
      return true;
    case tokenTrue:
      if (value != nullptr) *value = true;
      return true;
    case tokenFalse:
      if (value != nullptr) *value = false;
      return true;
    case tokenNull:
      if (value != nullptr) *value = Value();
      return true;
    default:
      return addError("Syntax error: value, object or array expected.", token);
  }
}

bool Reader::readObject(Value* value, int depth) {
  if (value != nullptr) *value = Value(objectValue);
  // Starts true so that "{}" can close at once. After a member with a non-empty name, a '}' at
  // this point follows a comma, so {"a":1,} is refused.
  bool lastNameEmpty = true;  // the name of the member read last
  Token tokenName;
  while (true) {
    readTokenSkippingComments(tokenName);
    if (tokenName.type == tokenObjectEnd && lastNameEmpty) return true;
    if (tokenName.type != tokenString) break;
    scratch_.clear();
    if (!tokenName.escaped)
      scratch_.assign(tokenName.start + 1, tokenName.end - 1);
    else if (!decodeString(tokenName, scratch_))
      return false;
    lastNameEmpty = scratch_.empty();

    Token colon;
    // Comments are not skipped here, so one between a name and its ':' is an error.
    readToken(colon);
    if (colon.type != tokenMemberSeparator) return addError("Missing ':' after object member name", colon);
    // Only the root object is read at depth 1.
    const bool streamed = handler_ != nullptr && depth == 1 && value != nullptr && scratch_ == streamedName_;
    // Reading the value may overwrite scratch_, because nested names and escaped strings use the
    // same buffer. The streaming test and the member lookup are both done with the name before
    // readValue starts.
    if (!readValue(value != nullptr ? &value->objectMember(scratch_) : nullptr, depth, streamed)) return false;

    Token comma;
    readToken(comma);
    if (comma.type != tokenObjectEnd && comma.type != tokenArraySeparator && comma.type != tokenComment)
      return addError("Missing ',' or '}' in object declaration", comma);
    // After a comment, the first other token ends the object when it is '}'
    // and is dropped otherwise.
    while (comma.type == tokenComment) readToken(comma);
    if (comma.type == tokenObjectEnd) return true;
  }
  return addError("Missing '}' or object member name", tokenName);
}

bool Reader::readArray(Value* value, int depth, bool streamed) {
  if (value != nullptr) *value = Value(arrayValue);
  skipSpaces();
  // The empty array needs its own test, because readValue would report the ']' as a missing value.
  // After a comma there is no such test, so "[1,]" is refused.
  if (current_ != end_ && *current_ == ']') {
    ++current_;
    return true;
  }
  for (int index = 0;; ++index) {
    // Stops before the int index could overflow; the empty token only gives addError a position to
    // report.
    if (index == std::numeric_limits<int>::max()) {
      Token here{tokenError, false, current_, current_};
      return addError("Syntax error: array holds too many entries.", here);
    }
    if (streamed) {
      // Each entry is built on its own and handed over, or only checked.
      Value entry;
      // The entry lives for one turn of the loop, so memory does not grow with the length of the
      // array and the handler must not keep a pointer to it. `streamed` is not passed on, so
      // arrays inside an entry are built as part of it.
      if (!readValue(buildingEntries_ ? &entry : nullptr, depth)) return false;
      if (buildingEntries_)
        buildingEntries_ = (*handler_)(entry);
      else
        ++skippedEntries_;
    } else if (!readValue(value != nullptr ? &value->arrayEntry(index) : nullptr, depth)) {
      return false;
    }
    Token token;
    readTokenSkippingComments(token);
    if (token.type == tokenArrayEnd) return true;
    if (token.type != tokenArraySeparator) return addError("Missing ',' or ']' in array declaration", token);
  }
}

// Chooses the type from the spelling: hex text gives an unsigned integer, text with a point, an
// exponent or an inner sign a real, and plain digits an integer as long as they fit.
bool Reader::decodeNumber(const Token& token, Value& value) {
  const char* p = token.start;
  const char* end = token.end;
  if (end - p >= 3 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    uint64_t number = 0;
    for (p += 2; p != end; ++p) {
      const int digit = number::hexDigit(*p);
      if (digit < 0) return addError(notANumber(token.start, token.end), token);
      // Digits beyond 64 bits wrap, so only the last sixteen count; "0x1F" gives 1 * 16 + 15 = 31.
      number = number * 16 + static_cast<uint64_t>(digit);
    }
    value = Value(number);
    return true;
  }
  for (const char* q = p; q != end; ++q) {
    const char c = *q;
    if (c == '.' || c == 'e' || c == 'E' || c == '+' || (c == '-' && q != p)) return decodeDouble(token, value);
  }
  const bool negative = *p == '-';
  if (negative) ++p;
  // Past these magnitudes one more digit might not fit: read a real instead.
  const uint64_t threshold = negative ? 922337203685477580ULL : 1844674407370955161ULL;
  uint64_t magnitude = 0;
  for (; p != end; ++p) {
    if (!isDigit(*p)) return addError(notANumber(token.start, token.end), token);
    if (magnitude >= threshold) return decodeDouble(token, value);
    magnitude = magnitude * 10 + static_cast<uint64_t>(*p - '0');
  }
  // Non-negative values are stored as signed where they fit, so 5 is signed and
  // 9223372036854775808 is the first to be unsigned. The minus is applied in unsigned arithmetic,
  // which cannot overflow.
  if (negative)
    value = Value(static_cast<int64_t>(0 - magnitude));
  else if (magnitude <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    value = Value(static_cast<int64_t>(magnitude));
  else
    value = Value(magnitude);
  return true;
}

// A number too large for a double is no error: readRealPrefix turns 1e999 into infinity.
bool Reader::decodeDouble(const Token& token, Value& value) {
  double number = 0;
  if (!number::readRealPrefix(token.start, token.end, number))
    return addError(notANumber(token.start, token.end), token);
  value = Value(number);
  return true;
}

// Appends the text between the quotes to `decoded`. The token must come from a successful
// readString, since its last character is taken to be the closing quote.
bool Reader::decodeString(const Token& token, std::string& decoded) {
  const char* current = token.start + 1;  // after the opening quote
  const char* end = token.end - 1;        // the closing quote
  decoded.reserve(static_cast<size_t>(end - current));
  while (current != end) {
    const char c = *current++;
    if (c != '\\') {
      decoded += c;
      continue;
    }
    if (current == end) return addError("Empty escape sequence in string", token, current);
    const char escape = *current++;
    switch (escape) {
      case '"':
        decoded += '"';
        break;
      case '/':
        decoded += '/';
        break;
      case '\\':
        decoded += '\\';
        break;
      case 'b':
        decoded += '\b';
        break;
      case 'f':
        decoded += '\f';
        break;
      case 'n':
        decoded += '\n';
        break;
      case 'r':
        decoded += '\r';
        break;
      case 't':
        decoded += '\t';
        break;
      case 'u': {
        uint32_t unicode = 0;
        if (!decodeUnicodeCodePoint(token, current, end, unicode)) return false;
        appendUtf8(decoded, unicode);
        break;
      }
      default:
        // Points the extra location at the character after the backslash, while the main location
        // stays at the start of the string.
        return addError("Bad escape sequence in string", token, current - 1);
    }
  }
  return true;
}

bool Reader::decodeUnicodeCodePoint(const Token& token, const char*& current, const char* end, uint32_t& unicode) {
  if (!decodeUnicodeEscapeSequence(token, current, end, unicode)) return false;
  if (unicode < 0xD800 || unicode > 0xDBFF) return true;
  // A high surrogate: the low half must follow as a second \u escape.
  if (end - current < 6)
    return addError("additional six characters expected to parse unicode surrogate pair.", token, current);
  if (current[0] != '\\' || current[1] != 'u')
    return addError("expecting another \\u token to begin the second half of a unicode surrogate pair", token,
                    current);
  current += 2;
  uint32_t second = 0;
  if (!decodeUnicodeEscapeSequence(token, current, end, second)) return false;
  unicode = 0x10000 + ((unicode & 0x3FF) << 10) + (second & 0x3FF);
  return true;
}

// Reads exactly four hex digits and moves the caller's `current` past them. On a bad digit
// `current` stays on it, so the error points at that character.
bool Reader::decodeUnicodeEscapeSequence(const Token& token, const char*& current, const char* end,
                                         uint32_t& unicode) {
  if (end - current < 4)
    return addError("Bad unicode escape sequence in string: four digits expected.", token, current);
  unicode = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = number::hexDigit(*current);
    if (digit < 0)
      return addError("Bad unicode escape sequence in string: hexadecimal digit expected.", token, current);
    unicode = unicode * 16 + static_cast<uint32_t>(digit);
    ++current;
  }
  return true;
}

// --- Errors ---

bool Reader::addError(const std::string& message, const Token& token, const char* extra) {
  ErrorInfo error;
  error.location = locate(token.start);
  error.message = message;
  if (extra != nullptr) {
    error.hasExtra = true;
    error.extra = locate(extra);
  }
  errors_.push_back(std::move(error));
  return false;
}

// Counts lines again from begin_ on each call, which costs time in proportion to the position but
// is needed only for errors; the tokenizer therefore keeps no line count.
Reader::Location Reader::locate(const char* position) const {
  // '\n', '\r' and "\r\n" each end a line; columns count bytes from 1.
  Location location;
  const char* current = begin_;
  const char* lineStart = begin_;
  int line = 0;
  while (current < position && current != end_) {
    const char c = *current++;
    if (c == '\r') {
      if (current != end_ && *current == '\n') ++current;
      lineStart = current;
      ++line;
    } else if (c == '\n') {
      lineStart = current;
      ++line;
    }
  }
  location.line = line + 1;
  location.column = static_cast<int>(position - lineStart) + 1;
  return location;
}

}  // namespace json

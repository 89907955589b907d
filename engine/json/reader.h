#pragma once
// json::Reader turns JSON text into a json::Value. It is deliberately more
// lenient than the JSON standard in a few fixed ways that the engine's peers
// and files rely on: "//" and "/* */" comments are skipped, any value may be
// the root, "0x" numbers are hexadecimal, and text after a complete root
// value is ignored. Integers are always read as 64-bit values. The first
// syntax error stops the parse and is kept, with its line and column, for
// getFormattedErrorMessages(). Arrays and objects nest at most kMaxDepth deep.
//
// parseEntries reads a document whose root object holds one long array (a
// list of records) without holding that array: its entries are handed over
// one at a time, and those the caller no longer wants are only checked.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/json/value.h"

namespace json {

class Reader {
 public:
  static constexpr int kMaxDepth = 256;

  Reader() = default;

  // Every caller passes false for collectComments: comments are skipped and
  // never attached to values. On failure root holds what was read before the
  // error.
  bool parse(const std::string& document, Value& root, bool collectComments = false);
  bool parse(const char* begin, const char* end, Value& root, bool collectComments = false);

  // Hears each entry of the streamed array, read into a value of its own
  // (which it may move away). True asks for the next entry too; after false
  // the entries that follow are checked but never built.
  using EntryHandler = std::function<bool(Value& entry)>;
  // Reads the document as parse does, except the value of the root object's
  // member name when it is an array: its entries go to handler one by one,
  // in order, and in root the member reads as an empty array. The syntax
  // accepted and the errors reported are those of parse; entries handed over
  // before an error stay handed over.
  bool parseEntries(const char* begin, const char* end, Value& root, std::string_view name,
                    const EntryHandler& handler);
  // The entries of the last parseEntries that were checked but not built.
  size_t skippedEntries() const { return skippedEntries_; }
  // Reads the one value that begins at begin (after white space) as parse
  // does, but without comments and with arrays and objects nesting at most
  // maxDepth deep (1: an object of scalars), and sets stop to the first byte
  // after it (after an error: where reading stopped). For whole values among
  // damaged text: without comments a try from any byte ends at the next
  // quote that does not fit, so trying every byte of a text costs about
  // what reading it once does.
  bool parsePrefix(const char* begin, const char* end, Value& value, const char*& stop, int maxDepth = kMaxDepth);

  // "* Line L, Column C\n  message\n" per error, plus "See Line L, Column C
  // for detail.\n" when the error points at a character inside its token.
  std::string getFormattedErrorMessages() const;

 private:
  enum TokenType : uint8_t {
    tokenEndOfStream,
    tokenObjectBegin,
    tokenObjectEnd,
    tokenArrayBegin,
    tokenArrayEnd,
    tokenString,
    tokenNumber,
    tokenTrue,
    tokenFalse,
    tokenNull,
    tokenArraySeparator,
    tokenMemberSeparator,
    tokenComment,
    tokenError,
  };
  struct Token {
    TokenType type = tokenError;
    bool escaped = false;  // a string token holding a backslash
    const char* start = nullptr;
    const char* end = nullptr;
  };
  struct Location {
    int line = 0;
    int column = 0;
  };
  struct ErrorInfo {
    Location location;
    std::string message;
    bool hasExtra = false;
    Location extra;
  };

  void readToken(Token& token);
  void readTokenSkippingComments(Token& token);
  void skipSpaces();
  bool match(const char* pattern, int length);
  bool readString(Token& token);
  bool readComment();
  void readNumber(char first);

  // A null value: the text is checked the same way, nothing is built.
  // streamed: the root member of parseEntries.
  bool readValue(Value* value, int depth, bool streamed = false);
  bool readObject(Value* value, int depth);
  bool readArray(Value* value, int depth, bool streamed);
  bool decodeNumber(const Token& token, Value& value);
  bool decodeDouble(const Token& token, Value& value);
  bool decodeString(const Token& token, std::string& decoded);
  bool decodeUnicodeCodePoint(const Token& token, const char*& current, const char* end, uint32_t& unicode);
  bool decodeUnicodeEscapeSequence(const Token& token, const char*& current, const char* end, uint32_t& unicode);

  bool addError(const std::string& message, const Token& token, const char* extra = nullptr);
  Location locate(const char* position) const;

  const char* begin_ = nullptr;
  const char* end_ = nullptr;
  const char* current_ = nullptr;
  std::vector<ErrorInfo> errors_;
  std::string scratch_;  // decoded member names and escaped strings
  // parseEntries: the member streamed, who hears its entries, whether they
  // are still wanted, and how many were not.
  std::string_view streamedName_;
  const EntryHandler* handler_ = nullptr;
  bool buildingEntries_ = true;
  size_t skippedEntries_ = 0;
  int maxDepth_ = kMaxDepth;
  bool comments_ = true;
};

}  // namespace json

#pragma once
// Writers that turn a json::Value into text. FastWriter writes the compact
// form that goes on the wire and into files; StyledWriter writes an indented
// form for people (the local server's state dump). Both write object members
// in ascending byte order of their names, reals with "%.10g", and end
// without a line end.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/json/value.h"

namespace json {

class Writer {
 public:
  virtual ~Writer() = default;
  virtual std::string write(const Value& root) = 0;
  // Replaces the content of output with the text.
  virtual void write(const Value& root, std::string& output) = 0;
};

class FastWriter : public Writer {
 public:
  std::string write(const Value& root) override;
  void write(const Value& root, std::string& output) override;

 private:
  void writeValue(const Value& value);
  std::string document_;
};

// Indent 3, right margin 74. An array stays on one line when it holds only
// scalars (or empty containers) and fits within the margin.
class StyledWriter : public Writer {
 public:
  std::string write(const Value& root) override;
  void write(const Value& root, std::string& output) override;

 private:
  void writeValue(const Value& value);
  void writeArrayValue(const Value& value);
  bool isMultilineArray(const Value& value);
  void pushValue(const std::string& text);
  void writeIndent();
  void writeWithIndent(const std::string& text);

  std::vector<std::string> childValues_;
  std::string document_;
  std::string indentString_;
  int32_t rightMargin_ = 74;
  int32_t indentSize_ = 3;
  bool addChildValues_ = false;
};

std::string valueToString(int32_t value);
std::string valueToString(uint32_t value);
std::string valueToString(int64_t value);
std::string valueToString(uint64_t value);
std::string valueToString(double value);
// The text between double quotes, with '"', '\\' and bytes 0x01-0x1F escaped
// ("\b", "\f", "\n", "\r", "\t", else "\u00XX"); the text ends at its first
// NUL byte.
std::string valueToQuotedString(const char* text);
// The length of valueToQuotedString(text), counted without writing it.
size_t quotedLength(const char* text);

}  // namespace json

/*
 * Reads reply fields in a chain, flag through integer through text, so a change to text reaches
 * all three.
 */
#include "app/data/response_fields.h"

std::string ResponseFields::text(const platform::Value& dictionary, const char* key) {
  const platform::Value value = dictionary[key];
  if (value.isAbsentOrNull()) return "";
  return value.textForm();
}

int64_t ResponseFields::integer(const platform::Value& dictionary, const char* key) {
  // A missing key goes from "" to 0, and so to false in flag.
  return platform::integerValueOfText(text(dictionary, key));
}

bool ResponseFields::flag(const platform::Value& dictionary, const char* key) { return integer(dictionary, key) != 0; }

std::string describeText(const OptionalText& text) { return text ? *text : "(null)"; }

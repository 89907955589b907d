#pragma once
// Byte-text helpers shared by the whole engine: printf-style formatting,
// splitting, key-value lists, trimming and case, prefixes and suffixes and
// lenient number parsing. Every byte is one character and
// classification follows the C locale.
#include <cstdarg>
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace core::common {

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vformat(const char* fmt, va_list args);
std::string& appendFormat(std::string& text, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

std::string toString(long value);
std::string toString(unsigned value);
std::string toString(int value);
std::string toString(double value);
std::string toHexString(const void* bytes, size_t length, bool upper = false);

bool isSpace(int c);
bool isDigit(int c);
void toUpper(std::string& text);
void toLower(std::string& text);
std::string toUpperCopy(const std::string& text);
std::string toLowerCopy(const std::string& text);
void trim(std::string& text);
bool startsWith(const std::string& text, const char* prefix);
bool endsWith(const std::string& text, const std::string& suffix);
// "yes" or "no", for log lines.
const char* yesNo(bool value);
int compare(const std::string& a, const std::string& b, bool ignoreCase);
int compare(const char* a, const char* b, bool ignoreCase);
size_t replaceAll(std::string& text, const std::string& from, const std::string& to);
// The text with every byte that is not part of a well-formed UTF-8 sequence
// (overlong forms, surrogates and code points past U+10FFFF included)
// replaced by '?': for texts from outside written into documents that
// declare UTF-8.
std::string validUtf8Copy(const std::string& text);

// Splitting: most <= 0 means no limit on pieces; limit < 0, 0 or >= length
// means the whole text.
int splitToVector(const std::string& text, std::vector<std::string>& out, char sep, int most = -1,
                  bool skipEmpty = false, long limit = -1);
int splitToVector(const std::string& text, std::vector<std::string>& out, const std::string& sep,
                  int most = -1, bool skipEmpty = false, long limit = -1);
int splitToList(const std::string& text, std::list<std::string>& out, char sep, int most = -1,
                bool skipEmpty = false, long limit = -1);
int splitToList(const std::string& text, std::list<std::string>& out, const std::string& sep,
                int most = -1, bool skipEmpty = false, long limit = -1);
int splitToSet(const std::string& text, std::set<std::string>& out, char sep, int most = -1,
               bool skipEmpty = false, long limit = -1);
int splitToSet(const std::string& text, std::set<std::string>& out, const std::string& sep,
               int most = -1, bool skipEmpty = false, long limit = -1);

// Reads "k=v" pieces into the map (not emptied first); returns pairs stored.
int parsePairs(const std::string& text, std::map<std::string, std::string>& out, char pairSep = '&',
               char kvSep = '=', bool lowerKeys = false, bool trimKeys = false,
               bool trimValues = false);

int32_t toInt(const std::string& text, int32_t defaultValue = 0);
int64_t toInt64(const std::string& text, int64_t defaultValue = 0);
uint32_t toUInt(const std::string& text, uint32_t defaultValue = 0);
double toDouble(const std::string& text, double defaultValue = 0.0);

}  // namespace core::common

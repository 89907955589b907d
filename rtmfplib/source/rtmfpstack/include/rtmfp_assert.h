#pragma once
// Checks of the stack's own call order. A broken check is a programming error,
// never the result of outside input: it logs "Assert failed: <text>" and stops
// the process. Outside bytes that could reach such a state are refused as
// errors before they get here.
namespace rtmfplib {

[[noreturn]] void assert_failed(const char* text);

}  // namespace rtmfplib

#define RTMFP_ASSERT(condition, text)                  \
  do {                                                 \
    if (!(condition)) ::rtmfplib::assert_failed(text); \
  } while (0)

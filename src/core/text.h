#pragma once
// Small text helpers. Strings in this program are UTF-8 std::string.

#include <string>
#include <string_view>

// Removes every leading and trailing byte whose code is 32 or less (blanks
// and control characters). Bytes of multi-byte characters are all >= 0x80,
// so they are never removed.
std::string Trim(std::string_view s);

// printf-style formatting into a std::string ("%s", "%d", "%.4x", ...).
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// ASCII lower-casing; other bytes are left as they are.
std::string LowerCase(std::string_view s);

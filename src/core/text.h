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

// File and folder names on Linux are bytes, not always UTF-8: a disk shared
// with Windows may hold names in a legacy code page (Big5, 1252). Qt decodes
// such bytes to U+FFFD, which loses them. These two convert losslessly
// between a name's bytes and the QString a widget shows: valid UTF-8 becomes
// its characters, and every other byte b becomes the lone surrogate
// U+DC00 + b, which no valid UTF-8 text can produce; FromQString turns those
// back into the bytes, so Name == FromQString(ToQString(Name)) for any
// bytes. Such a name shows as placeholder glyphs, but opens the right file.
class QString;
QString ToQString(std::string_view bytes);
std::string FromQString(const QString& text);

#pragma once
// Where a table's code page comes from: the language driver byte of the
// header, the driver name of a dBASE 7 header, or the .cpg file beside the
// table. Each gives an iconv name, or an empty string when it names none
// that iconv knows.

#include <cstdint>
#include <string>
#include <string_view>

namespace dbf {

// Language driver byte to iconv name; empty when unknown or zero.
const char* LanguageDriverCodePage(uint8_t b);

// True when iconv converts between `name` and UTF-8.
bool IconvKnows(const std::string& name);

// The name written in a .cpg file ("UTF-8", "1252", "ANSI 1252", "88591",
// "big5", ...) to an iconv name; empty when iconv does not know it.
std::string CpgCodePage(std::string text);

// dBASE 7 names its language driver in the header ("DBWINUS0", "DB437US0");
// used when the byte gives none.
std::string DriverNameCodePage(std::string_view name);

}  // namespace dbf

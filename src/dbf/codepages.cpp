/*
 * Turns the three sources of a table's code page into iconv names: the header's language driver
 * byte through a fixed table, the text of a .cpg file rewritten into iconv spelling, and a dBASE 7
 * driver name. The .cpg and driver-name paths confirm their result by opening an iconv converter
 * to UTF-8, and return an empty string when iconv rejects it. The byte table returns its names
 * unchecked, so callers test them with IconvKnows.
 */
#include "dbf/codepages.h"

#include <iconv.h>

#include <algorithm>
#include <cctype>

#include "dbf/dbf_text.h"

namespace dbf {

// Zero and every byte not listed fall to the default and give an empty string.
const char* LanguageDriverCodePage(uint8_t b) {
  // clang-format off
  switch (b) {
    case 0x01: case 0x09: case 0x0B: case 0x0D: case 0x0F: case 0x11: case 0x15: case 0x18:
    case 0x19: case 0x1B:
      return "CP437";
    case 0x02: case 0x0A: case 0x0E: case 0x10: case 0x12: case 0x14: case 0x16: case 0x1A:
    case 0x1D: case 0x25: case 0x37:
      return "CP850";
    case 0x03: case 0x57: case 0x58: case 0x59:
      return "CP1252";
    case 0x04: return "MACINTOSH";
    case 0x08: case 0x17: case 0x66: return "CP865";
    case 0x13: case 0x7B: return "CP932";
    case 0x1C: case 0x6C: return "CP863";
    case 0x1F: case 0x22: case 0x23: case 0x40: case 0x64: case 0x87: return "CP852";
    case 0x24: return "CP860";
    case 0x26: case 0x65: return "CP866";
    case 0x4D: case 0x7A: return "CP936";
    case 0x4E: case 0x79: return "CP949";
    case 0x4F: case 0x78: return "CP950";
    case 0x50: case 0x7C: return "CP874";
    case 0x67: return "CP861";
    case 0x6A: case 0x86: return "CP737";
    case 0x6B: case 0x88: return "CP857";
    case 0x7D: return "CP1255";
    case 0x7E: return "CP1256";
    case 0x96: return "MAC-CYRILLIC";
    case 0x97: return "MAC-CENTRALEUROPE";
    case 0x98: return "MACGREEK";
    case 0xC8: return "CP1250";
    case 0xC9: return "CP1251";
    case 0xCA: return "CP1254";
    case 0xCB: return "CP1253";
    case 0xCC: return "CP1257";
    default:
      return "";
  }
  // clang-format on
}

bool IconvKnows(const std::string& name) {
  iconv_t cd = iconv_open("UTF-8", name.c_str());
  // iconv_open gives iconv_t(-1) when it cannot convert this pair; a good descriptor is closed at
  // once, since only the test matters.
  if (cd == iconv_t(-1)) return false;
  iconv_close(cd);
  return true;
}

std::string CpgCodePage(std::string text) {
  std::string s(TrimBoth(text));
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.pop_back();
  // Upper case comes before the prefix tests, so "ansi 1252" and "utf8" match too.
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  if (s.rfind("ANSI ", 0) == 0) s = s.substr(5);
  // Comes before the digit rule below, which would otherwise turn "65001" into "CP65001".
  if (s == "65001" || s == "UTF8") s = "UTF-8";
  if (s.rfind("8859", 0) == 0 && s.size() > 4) {
    // Both "8859-1" and "88591" give part "1", hence "ISO-8859-1".
    std::string part = s.substr(s[4] == '-' || s[4] == '_' ? 5 : 4);
    s = "ISO-8859-" + part;
  } else if (!s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // "ANSI 1252" has lost its prefix above, so "1252" becomes "CP1252".
    s = "CP" + s;
  }
  if (s.empty() || !IconvKnows(s)) return "";
  return s;
}

std::string DriverNameCodePage(std::string_view name) {
  // Taken without asking iconv; substr also copes with names shorter than five characters.
  if (name.substr(0, 5) == "DBWIN") return "CP1252";
  // "DB437US0": the size test guards the digit check, and characters 2 to 4 give "CP437", kept
  // only if iconv knows it.
  if (name.size() >= 5 && name.substr(0, 2) == "DB" &&
      std::all_of(name.begin() + 2, name.begin() + 5, [](char c) { return c >= '0' && c <= '9'; })) {
    std::string cp = "CP" + std::string(name.substr(2, 3));
    if (IconvKnows(cp)) return cp;
  }
  return "";
}

}  // namespace dbf

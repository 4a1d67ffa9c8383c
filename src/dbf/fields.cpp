/*
 * Reads a dBASE header's field descriptors into FieldInfo records and converts each field's stored
 * bytes to and from display text. ParseFields runs first, giving every field its type, width,
 * decimals and offset within the record. DecodeField and FieldRawIsNull read a field's slice of a
 * record, while EncodeField produces exactly the field's width for writing. Text goes through the
 * FieldContext's TextCodec, and memo fields pass through MemoBlock to the MemoFile. Errors are
 * thrown through Fail, so every check that fails ends the call.
 */
#include "dbf/fields.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/bytes.h"
#include "dbf/dbf_text.h"
#include "dbf/files.h"
#include "dbf/memo.h"

namespace dbf {

bool IsDbase7(uint8_t v) { return v == 0x04 || v == 0x8C; }
bool IsFoxPro(uint8_t v) { return v == 0x30 || v == 0x31 || v == 0x32 || v == 0xF5 || v == 0xFB; }

std::vector<FieldInfo> ParseFields(const std::vector<uint8_t>& head, uint8_t version, int recordLength,
                                   const std::string& path) {
  auto Damaged = [&](const std::string& what, std::vector<std::string> more = {}) {
    Fail(path, "Table is damaged: " + what, std::move(more));
  };
  std::vector<FieldInfo> fields;
  const bool v7 = IsDbase7(version);
  // dBASE 7 descriptors start at byte 68 and take 48 bytes with a 32-byte name; older formats
  // start at 32 and take 32 bytes with an 11-byte name.
  const size_t first = v7 ? 68 : 32;
  const size_t size = v7 ? 48 : 32;
  const size_t nameLen = v7 ? 32 : 11;
  int offset = 0;  // after the deletion flag
  // The list ends at the 0x0D terminator or, without one, at the end of the header.
  for (size_t p = first; p < head.size() && head[p] != 0x0D; p += size) {
    if (p + size > head.size()) Damaged("the field list runs past the header");
    const uint8_t* d = &head[p];
    size_t len = 0;
    while (len < nameLen && d[len] != 0) ++len;
    std::string name(reinterpret_cast<const char*>(d), len);
    name = std::string(TrimRight(name));
    FieldInfo f;
    f.name = name;
    f.type = char(d[nameLen]);
    // dBASE III-IV: type at 11, width at 16, decimals at 17 (12-15 mean
    // nothing to us). dBASE 7: type at 32, width at 33, decimals at 34.
    const size_t widthAt = v7 ? 33 : 16;
    f.length = d[widthAt];
    f.decimals = d[widthAt + 1];
    // A character field with length byte 44 and decimals byte 1 becomes 44 + 256 = 300 bytes wide.
    if (f.type == 'C' && !v7 && f.decimals) {
      // Character fields wider than 255 keep the high byte of the width in
      // the decimals byte.
      f.length += f.decimals * 256;
      f.decimals = 0;
    }
    f.offset = offset;
    const std::string number = "Field " + std::to_string(fields.size() + 1);
    if (name.empty()) Damaged("a field has no name", {number});
    for (const auto& g : fields)
      if (g.name == f.name) Damaged("two fields have the same name", {"Field: " + f.name});
    if (f.length == 0) Damaged("a field has zero width", {"Field: " + f.name});
    // The record's first byte is the deletion flag, so the fields must fit within recordLength - 1
    // bytes.
    if (offset + f.length > recordLength - 1)
      Damaged("a field runs past the end of the record",
              {"Field: " + f.name, "Record length: " + std::to_string(recordLength)});
    // Hidden system fields still advance the offset, so the fields after them and the final length
    // check stay right.
    offset += f.length;
    switch (f.type) {
      case 'C':
      case 'N':
      case 'F':
      case 'L':
      case 'D': f.editable = true; break;
      default: f.editable = false;
    }
    // FoxPro's hidden system fields (the null-flag field) keep their bytes
    // but are not shown.
    bool system = !v7 && IsFoxPro(version) && (d[18] & 0x01);
    if (!system) fields.push_back(std::move(f));
  }
  if (fields.empty()) Damaged("the table has no fields");
  // The widths must add up exactly: a record of length 31 needs fields totalling 30 bytes.
  if (offset != recordLength - 1)
    Damaged("record length does not match the fields",
            {"Record length in the header: " + std::to_string(recordLength),
             "Sum of the field widths plus the deletion flag: " + std::to_string(offset + 1)});
  return fields;
}

namespace {

// Julian day number to "YYYY-MM-DD" (proleptic Gregorian).
std::string JulianDate(int64_t jd) {
  // Integer-only conversion; every division truncates. Julian day 2451545 gives b = 67, d = 99, m
  // = 10 and so 2000-01-01.
  int64_t a = jd + 32044;
  int64_t b = (4 * a + 3) / 146097;
  int64_t c = a - 146097 * b / 4;
  int64_t d = (4 * c + 3) / 1461;
  int64_t e = c - 1461 * d / 4;
  int64_t m = (5 * e + 2) / 153;
  int64_t day = e - (153 * m + 2) / 5 + 1;
  int64_t month = m + 3 - 12 * (m / 10);
  int64_t year = 100 * b + d - 4800 + m / 10;
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", (long long)year, (long long)month, (long long)day);
  return buf;
}

std::string JulianDateTime(int64_t jd, int64_t ms) {
  // A time outside one day is shown as midnight. 45296000 ms shows as 12:34:56.
  if (ms < 0 || ms >= 86400000) ms = 0;
  char buf[32];
  std::snprintf(buf, sizeof buf, " %02d:%02d:%02d", int(ms / 3600000), int(ms / 60000 % 60), int(ms / 1000 % 60));
  return JulianDate(jd) + buf;
}

std::string DoubleText(double d) {
  if (!std::isfinite(d)) return std::isnan(d) ? "NaN" : (d < 0 ? "-Inf" : "Inf");
  char buf[64];
  // std::to_chars without a precision writes the shortest text that reads back as the same double.
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

// dBASE 7 stores numbers so that their bytes sort like their values: big
// endian, the sign bit flipped for positive numbers, all bits for negative.
double Dbase7Double(const uint8_t* p) {
  uint64_t u = bytes::LoadBe64(p);
  // Sign bit set means a positive number stored with that bit flipped; clear means a negative one
  // stored with every bit inverted. 1.0 (0x3FF0...) is stored as 0xBFF0... and comes back by the
  // XOR.
  if (u & 0x8000000000000000ull)
    u ^= 0x8000000000000000ull;
  else
    u = ~u;
  double d;
  std::memcpy(&d, &u, sizeof d);
  return d;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool ValidDate(int y, int m, int d) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1 || m < 1 || m > 12 || d < 1) return false;
  int max = kDays[m - 1] + (m == 2 && IsLeap(y) ? 1 : 0);
  return d <= max;
}

std::string BinaryText(std::string_view raw, const FieldInfo& f, const FieldContext& c) {
  const auto* p = reinterpret_cast<const uint8_t*>(raw.data());
  const bool v7 = IsDbase7(c.version);
  // In dBASE 7 and for 'O', 'T' and '@' fields, all-zero bytes mean no value rather than zero.
  const bool allZero = std::all_of(raw.begin(), raw.end(), [](char c) { return c == 0; });
  switch (f.type) {
    case 'I':
    case '+':
      if (raw.size() != 4) break;
      if (v7) {
        if (allZero) return "";
        // Big-endian with the sign bit flipped: stored 0x80000005 reads as 5 and 0x7FFFFFFF as -1.
        return std::to_string(int32_t(bytes::LoadBe32(p) ^ 0x80000000u));
      }
      return std::to_string(int32_t(bytes::LoadLe32(p)));
    case 'O':
      if (raw.size() != 8 || allZero) return "";
      return DoubleText(Dbase7Double(p));
    case 'B':
      // Only FoxPro tables hold 'B' as an 8-byte double; other widths or versions fall through to
      // text.
      if (raw.size() == 8 && IsFoxPro(c.version)) {
        uint64_t u = bytes::LoadLe64(p);
        double d;
        std::memcpy(&d, &u, sizeof d);
        return DoubleText(d);
      }
      break;
    case 'Y':
      if (raw.size() == 8) {
        int64_t v = int64_t(bytes::LoadLe64(p));
        char buf[48];
        // Currency is an integer in ten-thousandths: 123450 shows as "12.3450". The magnitude is
        // taken as unsigned so that the smallest int64 does not overflow on negation.
        uint64_t a = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
        std::snprintf(buf, sizeof buf, "%s%llu.%04llu", v < 0 ? "-" : "", (unsigned long long)(a / 10000),
                      (unsigned long long)(a % 10000));
        return buf;
      }
      break;
    case 'T':
      if (raw.size() == 8) {
        if (allZero) return "";
        return JulianDateTime(bytes::LoadLe32(p), bytes::LoadLe32(p + 4));
      }
      break;
    case '@':
      if (raw.size() == 8) {
        if (allZero) return "";
        // Milliseconds since 1 January 4713 BC, stored like an 'O' number;
        // some writers store two big-endian longs (day, milliseconds).
        double ms = Dbase7Double(p);
        // The bound is 5373485 days in milliseconds; a value outside it, or not finite, is read as
        // two big-endian longs instead.
        if (std::isfinite(ms) && ms >= 0 && ms < 5373485.0 * 86400000.0) {
          auto total = int64_t(ms);
          return JulianDateTime(total / 86400000, total % 86400000);
        }
        uint32_t day = bytes::LoadBe32(p), time = bytes::LoadBe32(p + 4);
        if (day < 5373485) return JulianDateTime(day, time);
        return "";
      }
      break;
    default: break;
  }
  // Anything else: the stored bytes, shown as text where they are text.
  return c.text.ToUtf8(TrimRight(raw));
}

}  // namespace

uint32_t MemoBlock(std::string_view raw, const FieldInfo& f) {
  // A 4-byte memo field holds the block little-endian; otherwise digits padded with blanks or
  // NULs, so "       123" gives 123. Blank bytes give 0, and so no memo.
  if (f.length == 4) return bytes::LoadLe32(reinterpret_cast<const uint8_t*>(raw.data()));
  std::string_view s = TrimBoth(raw);
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + uint64_t(c - '0');
    if (v > 0xFFFFFFFFull) return 0;
  }
  return uint32_t(v);
}

std::string DecodeField(std::string_view raw, const FieldInfo& f, const FieldContext& c) {
  switch (f.type) {
    // Only the right is trimmed, so leading blanks in character data are kept.
    case 'C': return c.text.ToUtf8(TrimRight(raw));
    case 'N':
    case 'F': {
      // All stars: GDAL's null (and dBASE's overflow); shown as no value.
      std::string_view s = TrimBoth(raw);
      if (!s.empty() && s.find_first_not_of('*') == std::string_view::npos) return "";
      return std::string(s);
    }
    case 'D': {
      std::string_view s = TrimBoth(raw);
      // Otherwise the stored digits are returned as they are, not reformatted.
      if (s == "00000000") return "";
      return std::string(s);
    }
    case 'L': {
      char c = raw.empty() ? ' ' : raw[0];
      if (c == 'T' || c == 't' || c == 'Y' || c == 'y') return "T";
      if (c == 'F' || c == 'f' || c == 'N' || c == 'n') return "F";
      // Any other byte, such as a blank or '?', means no value.
      return "";
    }
    case 'M': {
      const uint32_t block = MemoBlock(raw, f);
      // Block 0 makes MemoFile::Text return an empty string without reading.
      return c.text.ToUtf8(c.memo.Text(block, f.name));
    }
    default: return BinaryText(raw, f, c);
  }
}

bool FieldRawIsNull(std::string_view raw, const FieldInfo& f, uint8_t version) {
  const bool allZero = std::all_of(raw.begin(), raw.end(), [](char c) { return c == 0; });
  std::string_view trimmed = TrimBoth(raw);
  switch (f.type) {
    case 'C': return trimmed.empty();
    case 'N':
    // Blank bytes are null too, since find_first_not_of on an empty view returns npos.
    case 'F': return trimmed.find_first_not_of('*') == std::string_view::npos;
    case 'D': return trimmed.empty() || trimmed == "00000000";
    case 'L': {
      char l = raw.empty() ? ' ' : raw[0];
      return std::string_view("TtYyFfNn").find(l) == std::string_view::npos;
    }
    case 'M':
      if (f.length == 4) return allZero;
      // A digit-style pointer that is blank or all zeros points to no block.
      return trimmed.find_first_not_of('0') == std::string_view::npos;
    default:
      // dBASE 7 binary fields and 'T' are null only when every byte is zero; other fields are null
      // when blank.
      if (IsDbase7(version) || f.type == 'T') return allZero;
      return trimmed.empty();
  }
}

namespace {

// Parses a decimal number ("-12.5", "+3", ".5") and formats it with
// `decimals` places, rounding half away from zero. Empty on a bad number.
std::string FormatNumber(std::string_view text, int decimals) {
  std::string_view s = TrimBoth(text);
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  std::string intPart, fracPart;
  bool dot = false;
  for (char c : s) {
    if (c == '.' && !dot) {
      dot = true;
    } else if (c >= '0' && c <= '9') {
      (dot ? fracPart : intPart) += c;
    } else {
      return "";
    }
  }
  if (intPart.empty() && fracPart.empty()) return "";
  // Round the fraction to `decimals` places.
  std::string digits = intPart + fracPart;
  size_t keep = intPart.size() + size_t(decimals);
  // Only the first dropped digit decides the rounding. "12.345" with 2 places: digits "12345" are
  // cut to "1234", the dropped '5' rounds up to "1235", giving "12.35".
  bool up = fracPart.size() > size_t(decimals) && fracPart[size_t(decimals)] >= '5';
  if (digits.size() > keep) digits.resize(keep);
  while (digits.size() < keep) digits += '0';
  if (up) {
    // Carries through trailing nines: "9.96" with 1 place becomes "99", then "00", then "100",
    // giving "10.0".
    int i = int(digits.size()) - 1;
    while (i >= 0 && digits[size_t(i)] == '9') digits[size_t(i--)] = '0';
    if (i >= 0)
      digits[size_t(i)]++;
    else
      digits.insert(digits.begin(), '1');
  }
  size_t intLen = digits.size() - size_t(decimals);
  std::string ip = digits.substr(0, intLen), fp = digits.substr(intLen);
  size_t nz = ip.find_first_not_of('0');
  // Leading zeros go, but one is kept before the point: ".5" with 0 places rounds up to "1".
  ip = nz == std::string::npos ? "0" : ip.substr(nz);
  // A value that rounds to zero gets no minus sign: "-0.001" with 2 places gives "0.00".
  bool zero = ip == "0" && fp.find_first_not_of('0') == std::string::npos;
  std::string out = (neg && !zero ? "-" : "") + ip;
  if (decimals > 0) out += "." + fp;
  return out;
}

}  // namespace

std::string EncodeField(std::string_view text, const FieldInfo& f, const FieldContext& c) {
  // Fail never returns, so every call of bad ends the encoding.
  auto bad = [&](const std::string& what) { Fail(c.path, what, {"Field: " + f.name, "Value: " + std::string(text)}); };
  if (!f.editable) bad("Field cannot be edited");
  std::string out;
  switch (f.type) {
    case 'C':
      out = c.text.FromUtf8Cut(text, size_t(f.length), [&](const std::string& what) { bad(what); });
      // The cut text is padded with blanks on the right to the full width.
      out.resize(size_t(f.length), ' ');
      break;
    case 'N':
    case 'F': {
      if (TrimBoth(text).empty()) {
        out.assign(size_t(f.length), ' ');
        break;
      }
      std::string n = FormatNumber(text, f.decimals);
      if (n.empty()) bad("Not a valid number");
      if (n.size() > size_t(f.length)) bad("Number does not fit the field (width " + std::to_string(f.length) + ")");
      // Right-justified: "3.14159" in a field of width 5 with 2 decimals becomes " 3.14".
      out = std::string(size_t(f.length) - n.size(), ' ') + n;
      break;
    }
    case 'D': {
      std::string_view s = TrimBoth(text);
      if (s.empty()) {
        out.assign(size_t(f.length), ' ');
        break;
      }
      std::string digits;
      // Accepts "YYYY-MM-DD" or "YYYY/MM/DD" with the same separator in both places; anything else
      // must already be eight digits.
      if (s.size() == 10 && (s[4] == '-' || s[4] == '/') && s[7] == s[4])
        digits = std::string(s.substr(0, 4)) + std::string(s.substr(5, 2)) + std::string(s.substr(8, 2));
      else
        digits = std::string(s);
      if (digits.size() != 8 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        bad("Not a valid date (expected YYYYMMDD)");
      int y = std::stoi(digits.substr(0, 4)), m = std::stoi(digits.substr(4, 2)), d = std::stoi(digits.substr(6, 2));
      if (!ValidDate(y, m, d)) bad("Not a valid date");
      // Checked after the value so that a bad date is reported before an odd width.
      if (f.length != 8) bad("Date field has an unusual width");
      out = digits;
      break;
    }
    case 'L': {
      std::string s(TrimBoth(text));
      for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
      char value = ' ';
      if (s == "T" || s == "Y" || s == "TRUE" || s == "YES")
        value = 'T';
      else if (s == "F" || s == "N" || s == "FALSE" || s == "NO")
        value = 'F';
      else if (!s.empty())
        bad("Not a valid logical value (expected T or F)");
      out.assign(size_t(f.length), ' ');
      // The value goes in the first byte; a blank input stores a blank, shown later as no value.
      out[0] = value;
      break;
    }
    default: bad("Field cannot be edited");
  }
  return out;
}

}  // namespace dbf

/*
 * Converts field bytes between a table's code page and UTF-8, and checks UTF-8 one sequence at a
 * time with Utf8Sequence, which IsValidUtf8, ToUtf8 and FromUtf8Cut all build on. Open must run
 * before any conversion: unless the name is exactly "UTF-8" it opens one iconv descriptor per
 * direction. A descriptor that fails to open stays iconv_t(-1), so ToUtf8 copies only ASCII and
 * FromUtf8Cut rejects every non-ASCII character.
 */
#include "dbf/dbf_text.h"

#include <algorithm>
#include <cerrno>

namespace dbf {

namespace {
const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

bool AllAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}
}  // namespace

std::string_view TrimRight(std::string_view s) {
  size_t e = s.size();
  while (e > 0 && (s[e - 1] == ' ' || s[e - 1] == '\0')) --e;
  return s.substr(0, e);
}
std::string_view TrimBoth(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\0')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\0')) --e;
  return s.substr(b, e - b);
}

// Accepts only shortest forms: lead bytes 0xC0, 0xC1 and above 0xF4 are refused outright, and the
// checks after the loop refuse overlong 3- and 4-byte forms, surrogates and values above U+10FFFF.
// For E2 82 AC the loop builds 0x2, then 0x82, then 0x20AC, and returns 3.
size_t Utf8Sequence(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF)
    n = 2, cp = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF)
    n = 3, cp = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4)
    n = 4, cp = c & 0x07;
  else
    return 0;
  // A sequence cut short by the end of the view counts as invalid.
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

bool IsValidUtf8(std::string_view s) {
  while (!s.empty()) {
    size_t n = Utf8Sequence(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

TextCodec::~TextCodec() {
  for (iconv_t cd : {FToUtf8, FFromUtf8})
    if (cd != iconv_t(-1)) iconv_close(cd);
}

void TextCodec::Open(const std::string& name) {
  FName = name;
  FUtf8 = name == "UTF-8";
  if (!FUtf8) {
    FToUtf8 = iconv_open("UTF-8", name.c_str());
    FFromUtf8 = iconv_open(name.c_str(), "UTF-8");
  }
}

std::string TextCodec::Convert(iconv_t cd, std::string_view bytes) const {
  std::string out;
  // Without a descriptor, ASCII bytes pass through and each other byte becomes one U+FFFD.
  if (cd == iconv_t(-1)) {
    for (char c : bytes) {
      if (static_cast<unsigned char>(c) < 0x80)
        out += c;
      else
        out += kReplacement;
    }
    return out;
  }
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  // Four output bytes per input byte plus 16 usually suffice; on E2BIG the buffer doubles and the
  // bytes already written are kept.
  out.resize(bytes.size() * 4 + 16);
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  char* o = out.data();
  size_t outLeft = out.size();
  while (inLeft > 0) {
    size_t r = iconv(cd, &in, &inLeft, &o, &outLeft);
    if (r != size_t(-1)) break;
    if (errno == E2BIG) {
      size_t used = size_t(o - out.data());
      out.resize(out.size() * 2);
      o = out.data() + used;
      outLeft = out.size() - used;
      continue;
    }
    // A byte that does not convert (or a character cut short at the end).
    if (outLeft < 3) {
      size_t used = size_t(o - out.data());
      out.resize(out.size() + 16);
      o = out.data() + used;
      outLeft = out.size() - used;
    }
    std::copy(kReplacement, kReplacement + 3, o);
    o += 3;
    outLeft -= 3;
    ++in;
    --inLeft;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  // Flushes any pending shift sequence before the string is cut to the bytes written.
  iconv(cd, nullptr, nullptr, &o, &outLeft);
  out.resize(size_t(o - out.data()));
  return out;
}

std::string TextCodec::ToUtf8(std::string_view bytes) const {
  if (AllAscii(bytes)) return std::string(bytes);
  if (FUtf8) {
    if (IsValidUtf8(bytes)) return std::string(bytes);
    std::string out;
    while (!bytes.empty()) {
      size_t n = Utf8Sequence(bytes);
      // Each byte that starts no valid sequence becomes one U+FFFD, and decoding resumes at the
      // next byte.
      if (n == 0) {
        out += kReplacement;
        n = 1;
      } else {
        out.append(bytes.substr(0, n));
      }
      bytes.remove_prefix(n);
    }
    return out;
  }
  return Convert(FToUtf8, bytes);
}

// Each character is converted on its own and appended only while the total fits, so a multibyte
// character is never split. With width 5 and "abcdé" in a UTF-8 table the result is "abcd": é
// needs two bytes and 4 + 2 > 5, and nothing after it is kept.
std::string TextCodec::FromUtf8Cut(std::string_view text, size_t width,
                                   const std::function<void(const std::string&)>& fail) const {
  std::string out;
  while (!text.empty()) {
    size_t n = Utf8Sequence(text);
    if (n == 0) fail("Value is not valid UTF-8 text");
    std::string_view ch = text.substr(0, n);
    std::string bytes;
    // Single-byte characters are copied unchanged, without iconv.
    if (n == 1 || FUtf8) {
      bytes = std::string(ch);
    } else {
      if (FFromUtf8 == iconv_t(-1)) fail("Character cannot be stored in the table's code page " + FName);
      iconv(FFromUtf8, nullptr, nullptr, nullptr, nullptr);
      // Holds one converted character plus the shift sequence flushed by the second iconv call.
      char buf[16];
      char* in = const_cast<char*>(ch.data());
      size_t inLeft = ch.size();
      char* o = buf;
      size_t outLeft = sizeof buf;
      if (iconv(FFromUtf8, &in, &inLeft, &o, &outLeft) == size_t(-1) ||
          iconv(FFromUtf8, nullptr, nullptr, &o, &outLeft) == size_t(-1))
        fail("Character '" + std::string(ch) + "' cannot be stored in the table's code page " + FName);
      bytes.assign(buf, size_t(o - buf));
    }
    if (out.size() + bytes.size() > width) break;  // cut before a character that does not fit
    out += bytes;
    text.remove_prefix(n);
  }
  return out;
}

}  // namespace dbf

/*
 * Byte-level string helpers: trimming, printf formatting, ASCII lower-casing, and a lossless
 * mapping between byte strings and QString. ToQString walks the bytes with Utf8Length, decodes
 * runs of valid UTF-8 through Qt, and turns every other byte into a lone low surrogate.
 * FromQString finds those lone surrogates, writes them back as bytes, and encodes the text between
 * them through Qt.
 */
#include "core/text.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include <QString>

std::string Trim(std::string_view s) {
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
  size_t b = 0, e = s.size();
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::string Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  va_copy(copy, ap);
  // The first pass only measures: with a null buffer, vsnprintf returns the length without writing
  // anything. ap is copied because a va_list can be used only once.
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    // A length of zero or less gives an empty string. The extra byte is room for the terminator,
    // which is not copied into out.
    std::vector<char> buf(static_cast<size_t>(n) + 1);
    std::vsnprintf(buf.data(), buf.size(), fmt, ap);
    out.assign(buf.data(), static_cast<size_t>(n));
  }
  va_end(ap);
  return out;
}

std::string LowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Length of the valid, shortest-form UTF-8 character at the start of `s`, or
// 0 when the bytes there are not one.
static size_t Utf8Length(std::string_view s) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  // Lead bytes 0xc0, 0xc1 and 0xf5 and above can only begin overlong or out-of-range forms, so
  // they give 0.
  size_t n = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
  if (n == 0 || n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((b(k) & 0xc0) != 0x80) return 0;
  unsigned char c1 = b(1);
  if (c == 0xe0 && c1 < 0xa0) return 0;   // overlong
  if (c == 0xed && c1 >= 0xa0) return 0;  // a surrogate
  if (c == 0xf0 && c1 < 0x90) return 0;   // overlong
  if (c == 0xf4 && c1 >= 0x90) return 0;  // beyond U+10FFFF
  return n;
}

QString ToQString(std::string_view bytes) {
  QString out;
  out.reserve(static_cast<qsizetype>(bytes.size()));
  while (!bytes.empty()) {
    size_t n = Utf8Length(bytes);
    if (n == 0) {
      // For example, a lone byte 0xe9 becomes U+DCE9.
      out.append(QChar(static_cast<char16_t>(0xdc00 + static_cast<unsigned char>(bytes[0]))));
      bytes.remove_prefix(1);
      continue;
    }
    // Runs of valid text go through Qt's decoder in one piece.
    size_t run = n;
    while (run < bytes.size()) {
      size_t m = Utf8Length(bytes.substr(run));
      if (m == 0) break;
      run += m;
    }
    out.append(QString::fromUtf8(bytes.data(), static_cast<qsizetype>(run)));
    bytes.remove_prefix(run);
  }
  return out;
}

std::string FromQString(const QString& text) {
  std::string out;
  out.reserve(static_cast<size_t>(text.size()));
  qsizetype start = 0;  // start of the run of ordinary text not yet copied
  auto flush = [&](qsizetype end) {
    if (end > start) out += QStringView(text).mid(start, end - start).toUtf8().toStdString();
  };
  for (qsizetype i = 0; i < text.size(); ++i) {
    char16_t u = text[i].unicode();
    bool lowSurrogate = u >= 0xdc00 && u <= 0xdfff;
    bool paired = lowSurrogate && i > 0 && text[i - 1].isHighSurrogate();
    // Only U+DC80 to U+DCFF turn back into bytes, because ToQString makes them only from bytes
    // 0x80 to 0xff; every byte below 0x80 is valid UTF-8. A low surrogate that follows a high
    // surrogate belongs to a real character and is left as text.
    if (lowSurrogate && !paired && u >= 0xdc80 && u <= 0xdcff) {
      flush(i);
      out += static_cast<char>(u - 0xdc00);
      start = i + 1;
    }
  }
  flush(text.size());
  return out;
}

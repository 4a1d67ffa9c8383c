#pragma once
// Conversion between a table's code page and UTF-8, through the C library's
// iconv. Not for use by several threads at once.

#include <iconv.h>

#include <functional>
#include <string>
#include <string_view>

namespace dbf {

class TextCodec {
 public:
  TextCodec() = default;
  TextCodec(const TextCodec&) = delete;
  TextCodec& operator=(const TextCodec&) = delete;
  ~TextCodec();

  // `name`: the iconv name of the code page.
  void Open(const std::string& name);
  const std::string& Name() const { return FName; }

  // Bytes in the code page to UTF-8. Bytes that do not convert become U+FFFD.
  std::string ToUtf8(std::string_view bytes) const;

  // UTF-8 to the code page, keeping whole characters only while they fit in
  // `width` bytes. Calls `fail` (which must throw) for text that is not
  // UTF-8 or a character the code page cannot hold.
  std::string FromUtf8Cut(std::string_view text, size_t width,
                          const std::function<void(const std::string&)>& fail) const;

 private:
  std::string Convert(iconv_t cd, std::string_view bytes) const;

  std::string FName;
  bool FUtf8 = false;
  iconv_t FToUtf8 = iconv_t(-1);
  iconv_t FFromUtf8 = iconv_t(-1);
};

// The value without its trailing (TrimRight) or surrounding (TrimBoth)
// blanks and NULs, as fields pad them.
std::string_view TrimRight(std::string_view s);
std::string_view TrimBoth(std::string_view s);

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
size_t Utf8Sequence(std::string_view s);
bool IsValidUtf8(std::string_view s);

}  // namespace dbf

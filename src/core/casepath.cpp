#include "core/casepath.h"

#include <dirent.h>
#include <locale.h>
#include <sys/stat.h>

#include <cwctype>
#include <memory>
#include <vector>

namespace paths {

namespace {

// C.UTF-8 carries the full Unicode case tables whatever the user's locale.
locale_t CaseLocale() {
  static locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l ? l : ::newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
  }();
  return loc;
}

// Decodes one UTF-8 character at s[i]; returns its length, or 0 when the
// bytes there are not a valid, shortest-form character.
size_t DecodeUtf8(const std::string& s, size_t i, char32_t& out) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    out = c;
    return 1;
  }
  size_t n = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  char32_t v = c & (0xff >> (n + 1));
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3f);
  }
  if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10ffff)) || (v >= 0xd800 && v <= 0xdfff)) return 0;
  out = v;
  return n;
}

// Case-folded form of a valid UTF-8 name, each character lowered; false when
// the name is not valid UTF-8. Such a name (Big5 or another legacy code page)
// matches only as written: its trail bytes may look like ASCII letters, and
// folding them would turn one character into another.
bool Fold(const std::string& s, std::u32string& out) {
  out.clear();
  out.reserve(s.size());
  locale_t loc = CaseLocale();
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    size_t n = DecodeUtf8(s, i, c);
    if (n == 0) return false;
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    } else if (loc) {
      c = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), loc));
    }
    out.push_back(c);
    i += n;
  }
  return true;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The one entry of `folder` equal to `name` ignoring case; empty when there
// is none or more than one.
std::string MatchInFolder(const std::string& folder, const std::string& name) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.empty() ? "." : folder.c_str()), ::closedir);
  if (!dir) return {};
  std::u32string want, have;
  if (!Fold(name, want)) return {};
  std::string found;
  int count = 0;
  while (dirent* e = ::readdir(dir.get())) {
    std::string entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    if (entry.size() * 4 < name.size() || entry.size() > name.size() * 4) continue;
    if (Fold(entry, have) && have == want) {
      found = entry;
      if (++count > 1) return {};
    }
  }
  return found;
}

}  // namespace

bool EqualIgnoringCase(const std::string& a, const std::string& b) {
  std::u32string fa, fb;
  if (!Fold(a, fa) || !Fold(b, fb)) return a == b;
  return fa == fb;
}

std::string ResolveCase(const std::string& path) {
  if (path.empty()) return {};
  if (Exists(path)) return path;

  std::vector<std::string> parts;
  for (size_t i = 0; i <= path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) parts.emplace_back(path, i, j - i);
    i = j + 1;
  }
  std::string resolved = path[0] == '/' ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    const std::string& part = parts[k];
    std::string sep = resolved.empty() || resolved.back() == '/' ? "" : "/";
    std::string exact = resolved + sep + part;
    if (part == "." || part == ".." || Exists(exact)) {
      resolved = exact;
      continue;
    }
    std::string match = MatchInFolder(resolved, part);
    if (match.empty()) return {};
    resolved += sep + match;
  }
  return resolved;
}

std::string ResolveFile(const std::string& path) {
  if (path.empty()) return {};
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return S_ISREG(st.st_mode) ? path : std::string();
  std::string resolved = ResolveCase(path);
  if (resolved.empty() || ::stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return resolved;
}

}  // namespace paths

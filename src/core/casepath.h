#pragma once
// File names written on systems that ignore letter case (tables and stored
// picture names brought over from Windows) are looked up by one rule:
//
//   - a name that exists exactly as written wins (one stat);
//   - otherwise each component of the path is matched in the folder that the
//     earlier components led to: a component that exists as written is taken
//     as it is, else the one entry of that folder that equals it ignoring
//     case. When several entries differ only in case and none matches
//     exactly, nothing matches.
//
// Case is folded per Unicode character for UTF-8 names; a name that is not
// valid UTF-8 (a legacy code page) matches only as written. Plain C++ and POSIX, no Qt: the dBASE
// engine uses it too.

#include <string>

namespace paths {

// The path on disk that `path` names by the rule above, or an empty string
// when it names nothing. `path` may be absolute or relative; the result keeps
// the same form. Each folder is listed at most once per call, and only when
// a component is missing as written.
std::string ResolveCase(const std::string& path);

// The path on disk of the regular file (symbolic links followed) that `path`
// names by the rule above, or an empty string when it names none. A name
// that exists as written costs one stat: it wins even when it is a folder,
// which names no file.
std::string ResolveFile(const std::string& path);

// True when `a` and `b` are equal ignoring letter case.
bool EqualIgnoringCase(const std::string& a, const std::string& b);

}  // namespace paths

#pragma once
// Runs a third-party program (ogrinfo, dbview, ...) through the shell and
// returns what it printed, standard output and standard error together.

#include <cstdio>
#include <string>

namespace ptest {

inline std::string CommandOutput(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace ptest

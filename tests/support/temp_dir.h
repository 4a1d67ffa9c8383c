#pragma once
// A temporary folder for one test: created empty under the system's
// temporary folder, removed with everything in it when it goes away (even
// after a test took away its write permission).

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace ptest {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "pt") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    FPath = tmpl;
  }
  ~TempDir() {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::permissions(FPath, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(FPath, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return FPath; }
  // The path of `name` inside the folder.
  std::string File(const std::string& name) const { return FPath + "/" + name; }

 private:
  std::string FPath;
};

}  // namespace ptest

#pragma once
// A throwaway PostgreSQL server for one test program: initdb into a
// temporary folder, listening only on a Unix socket in that folder, stopped
// and removed at the end. Run as root, the server runs as the `postgres`
// system user (through runuser), since PostgreSQL refuses to run as root.
//
// Its superuser is `postgres` (trusted on the socket); the role `pwuser`
// must give a password (scram-sha-256), for tests of secrets.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "support/temp_dir.h"

namespace ptest {

class PgServer {
 public:
  PgServer() : FDir("pt-pg") {
    FBin = BinFolder();
    if (::geteuid() == 0) {
      FAs = "runuser -u postgres -- ";
      std::filesystem::permissions(FDir.Path(), std::filesystem::perms::owner_all);
      Must("chown postgres: " + FDir.Path());
    }
    Must(FAs + FBin + "/initdb -D " + Data() + " -U postgres -A trust -E UTF8 --locale=C.UTF-8 --no-sync");
    std::ofstream(Data() + "/pg_hba.conf") << "local all pwuser scram-sha-256\nlocal all all trust\n";
    if (::geteuid() == 0) Must("chown postgres: " + Data() + "/pg_hba.conf");
    Start();
    Psql("postgres", "create database test");
  }
  ~PgServer() { Run(FAs + FBin + "/pg_ctl -D " + Data() + " -m immediate -w stop"); }
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  // The socket folder, and a URI for the database `test` as the superuser.
  const std::string& SocketDir() const { return FDir.Path(); }
  std::string Uri(const std::string& db = "test") const {
    return "postgresql:///" + db + "?host=" + FDir.Path() + "&user=postgres";
  }

  void Start() {
    Must(FAs + FBin + "/pg_ctl -D " + Data() + " -l " + FDir.Path() + "/log -w -o \"-k " + FDir.Path() +
         " -c listen_addresses='' -F\" start");
  }
  // Stops at once, as a crash or a power cut would: clients lose their
  // connections without a word.
  void Stop() { Must(FAs + FBin + "/pg_ctl -D " + Data() + " -m immediate -w stop"); }

  // Runs SQL with psql (a third-party client) and returns its unaligned,
  // tuples-only output without the last newline; throws on failure.
  std::string Psql(const std::string& db, const std::string& sql) const {
    const std::string file = FDir.File("psql-in.sql");
    std::ofstream(file) << sql;
    std::string out;
    const int status = Run("psql -X -q -At -v ON_ERROR_STOP=1 -d '" + Uri(db) + "' -f " + file, &out);
    if (status != 0) throw std::runtime_error("psql failed: " + out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string Psql(const std::string& sql) const { return Psql("test", sql); }

  static int Run(const std::string& command, std::string* output = nullptr) {
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return -1;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = ::pclose(p);
    if (output) *output = out;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  std::string Data() const { return FDir.Path() + "/data"; }
  static void Must(const std::string& command) {
    std::string out;
    if (Run(command, &out) != 0) throw std::runtime_error(command + " failed: " + out);
  }
  // The newest server installed in Debian's layout.
  static std::string BinFolder() {
    std::string best;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
      const std::string bin = e.path().string() + "/bin";
      if (std::filesystem::exists(bin + "/initdb") && bin > best) best = bin;
    }
    if (best.empty()) throw std::runtime_error("no PostgreSQL server under /usr/lib/postgresql");
    return best;
  }

  TempDir FDir;
  std::string FBin;
  std::string FAs;  // the prefix that runs a command as the server's user
};

}  // namespace ptest

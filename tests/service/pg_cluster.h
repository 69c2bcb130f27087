#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace brindlewick::service::testing {

// A throwaway PostgreSQL cluster from Debian's server binaries, in a folder
// of its own, reachable only through a socket in that folder: nothing outside
// the test is used and no port can clash. PostgreSQL refuses to run as root,
// so as root the cluster belongs to `nobody`.
class PgCluster {
 public:
  // The one cluster of this test process, started on first use.
  static PgCluster& shared() {
    static PgCluster cluster;
    return cluster;
  }

  // A fresh, empty database in the cluster.
  std::string new_database() {
    const std::string name = "t" + std::to_string(++databases_);
    run(bin_ + "/psql -q -h '" + dir_ + "' -U postgres -d postgres -c 'CREATE DATABASE " + name + "'");
    return url(name);
  }

  std::string url(const std::string& db) const { return "postgresql:///" + db + "?host=" + dir_ + "&user=postgres"; }

  // Stops and starts the server: every connection breaks, as in a restart.
  void restart() {
    run(as_owner(bin_ + "/pg_ctl -D '" + dir_ + "/data' -w -m fast restart -o \"" + options() + "\" >/dev/null"));
  }
  void stop() { run(as_owner(bin_ + "/pg_ctl -D '" + dir_ + "/data' -w -m fast stop >/dev/null")); }
  void start() {
    run(as_owner(bin_ + "/pg_ctl -D '" + dir_ + "/data' -w -l '" + dir_ + "/log' start -o \"" + options() +
                 "\" >/dev/null"));
  }

  ~PgCluster() {
    std::system(as_owner(bin_ + "/pg_ctl -D '" + dir_ + "/data' -w -m immediate stop >/dev/null 2>&1").c_str());
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  PgCluster() {
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql"))
      if (std::filesystem::exists(entry.path() / "bin" / "initdb")) bin_ = (entry.path() / "bin").string();
    if (bin_.empty()) throw std::runtime_error("PostgreSQL's server is not installed (scripts/install-deps)");
    std::string pattern = (std::filesystem::temp_directory_path() / "brindlewick-pg-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    if (::geteuid() == 0) run("chown nobody '" + dir_ + "'");
    run(as_owner(bin_ + "/initdb -D '" + dir_ + "/data' -U postgres -A trust --no-sync -E UTF8 >/dev/null"));
    start();
  }

  std::string options() const {
    // Sockets only, in the cluster's folder; no fsync: the data is thrown away.
    return "-c listen_addresses='' -k '" + dir_ + "' -c fsync=off -c synchronous_commit=off -c max_connections=200";
  }

  std::string as_owner(const std::string& command) const {
    return ::geteuid() == 0 ? "runuser -u nobody -- sh -c \"cd /tmp && " + escape(command) + "\"" : command;
  }

  static std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
      out += c;
    }
    return out;
  }

  static void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  }

  std::string bin_;
  std::string dir_;
  int databases_ = 0;
};

}  // namespace brindlewick::service::testing

#pragma once

// A PostgreSQL server of a test's own: a fresh cluster from the installed server programs in a
// temporary folder, on a free loopback port, for tests that stop and start the server (an
// outage) without touching the shared one that other suites use at the same time. Removed,
// stopped first, when it goes away. As root the server runs as the postgres system user, which
// PostgreSQL asks for.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <pqxx/pqxx>

#include "parlo/util/bytes.h"
#include "parlo/util/random.h"
#include "testing/free_port.h"

namespace meridian::testing {

class PrivatePostgres {
 public:
  PrivatePostgres() {
    namespace fs = std::filesystem;
    const fs::path parent = "/usr/lib/postgresql";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(parent, ec)) {
      const fs::path candidate = e.path() / "bin";
      if (fs::exists(candidate / "postgres") && candidate.string() > bin_) bin_ = candidate.string();
    }
    if (bin_.empty()) return;
    dir_ = fs::temp_directory_path() /
           ("meridian_pg_" + std::to_string(::getpid()) + "_" + parlo::util::hexEncode(parlo::util::randomBytes(4)));
    fs::create_directories(dir_);
    password_ = parlo::util::hexEncode(parlo::util::randomBytes(16));
    {
      std::ofstream pw(dir_ / "password");
      pw << password_ << "\n";
    }
    fs::permissions(dir_ / "password", fs::perms::owner_read | fs::perms::owner_write);
    if (::geteuid() == 0) {
      asRoot_ = true;
      if (!run("chown -R postgres:postgres '" + dir_.string() + "'")) return;
    }
    if (!run(as() + "'" + bin_ + "/initdb' -D '" + data() + "' -U meridian --auth=scram-sha-256 --pwfile='" +
             (dir_ / "password").string() + "' -E UTF8 --locale=C.UTF-8 >'" + (dir_ / "initdb.log").string() +
             "' 2>&1"))
      return;
    port_ = unusedLoopbackPort();
    ready_ = start();
  }
  ~PrivatePostgres() {
    if (!dir_.empty()) {
      stop();
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  PrivatePostgres(const PrivatePostgres&) = delete;
  PrivatePostgres& operator=(const PrivatePostgres&) = delete;

  // False when the server programs are missing or the cluster did not start; the folder's
  // initdb.log and postgres.log say why.
  bool ready() const { return ready_; }
  const std::filesystem::path& dir() const { return dir_; }
  uint16_t port() const { return port_; }

  // Starts the server again on the same port and data, waiting until it takes connections.
  bool start() {
    return run(as() + "'" + bin_ + "/pg_ctl' -D '" + data() + "' -l '" + (dir_ / "postgres.log").string() +
               "' -w -t 60 -o \"-c listen_addresses=127.0.0.1 -p " + std::to_string(port_) +
               " -c unix_socket_directories='" + dir_.string() + "' -c synchronous_commit=off\" start >/dev/null");
  }
  // Stops the server as an administrator's shutdown does: every session is ended, and
  // nothing is accepted until start().
  bool stop() { return run(as() + "'" + bin_ + "/pg_ctl' -D '" + data() + "' -m fast -w -t 60 stop >/dev/null 2>&1"); }

  // The address of a database of this server.
  std::string url(const std::string& database) const {
    return "postgres://meridian:" + password_ + "@127.0.0.1:" + std::to_string(port_) + "/" + database +
           "?sslmode=disable";
  }
  // A new empty database; its address.
  std::string createDatabase(const std::string& name) {
    pqxx::connection admin(url("postgres"));
    pqxx::nontransaction tx(admin);
    tx.exec0("CREATE DATABASE " + name);
    return url(name);
  }

 private:
  std::string data() const { return (dir_ / "data").string(); }
  std::string as() const { return asRoot_ ? "runuser -u postgres -- " : ""; }
  static bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

  std::string bin_;
  std::filesystem::path dir_;
  std::string password_;
  bool asRoot_ = false;
  uint16_t port_ = 0;
  bool ready_ = false;
};

}  // namespace meridian::testing

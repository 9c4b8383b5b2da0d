#pragma once

// An empty PostgreSQL database of a test's own, beside the one scripts/services exposes, so
// tests that create tables can run side by side. Dropped again (connections and all) when it
// goes away. Needs libpqxx in the test binary.
#include <unistd.h>

#include <atomic>
#include <string>

#include <pqxx/pqxx>

namespace meridian::testing {

class FreshDatabase {
 public:
  FreshDatabase(const std::string& url, const std::string& prefix) : admin_(url) {
    static std::atomic<int> seq{0};
    name_ = prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(seq++);
    pqxx::nontransaction tx(admin_);
    tx.exec0("DROP DATABASE IF EXISTS " + name_);
    tx.exec0("CREATE DATABASE " + name_);
    dsn_ = url.substr(0, url.rfind('/')) + "/" + name_;
    if (size_t q = url.find('?'); q != std::string::npos) dsn_ += url.substr(q);
  }
  ~FreshDatabase() {
    try {
      pqxx::nontransaction tx(admin_);
      tx.exec0("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (const std::exception&) {
      // The server went away first: nothing left to drop.
    }
  }
  FreshDatabase(const FreshDatabase&) = delete;
  FreshDatabase& operator=(const FreshDatabase&) = delete;

  const std::string& name() const { return name_; }
  const std::string& dsn() const { return dsn_; }

 private:
  pqxx::connection admin_;
  std::string name_;
  std::string dsn_;
};

}  // namespace meridian::testing

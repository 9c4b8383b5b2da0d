#pragma once

#include <memory>
#include <string>

#include "parlo/util/error.h"

namespace meridian::testing::peer {

// A real proxy server on loopback for connection tests: microsocks for SOCKS5, tinyproxy for
// HTTP CONNECT (both Debian packages). Stopped when destroyed.
class LocalProxy {
 public:
  enum class Kind { Socks5, HttpConnect };
  // With a user name, the proxy requires that user and password.
  static parlo::util::Result<std::unique_ptr<LocalProxy>> Start(Kind kind, const std::string& user = "",
                                                                const std::string& password = "");
  ~LocalProxy();
  LocalProxy(const LocalProxy&) = delete;
  LocalProxy& operator=(const LocalProxy&) = delete;

  // "socks5://127.0.0.1:<port>" or "http://127.0.0.1:<port>", without credentials.
  std::string URL() const;
  // The same with the given credentials.
  std::string URLWithCredentials(const std::string& user, const std::string& password) const;

 private:
  LocalProxy() = default;
  Kind kind_ = Kind::Socks5;
  int pid_ = -1;
  int port_ = 0;
  std::string dir_;
};

}  // namespace meridian::testing::peer

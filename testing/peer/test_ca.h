#pragma once

#include <string>

#include "parlo/util/error.h"

namespace meridian::testing::peer {

// A throw-away certificate authority and one server certificate it signed, for TLS on
// loopback: the server certificate names "localhost" and 127.0.0.1. PEM texts.
struct TestCertificates {
  std::string caPem;
  std::string serverCertPem;
  std::string serverKeyPem;
};

parlo::util::Result<TestCertificates> MakeTestCertificates();

}  // namespace meridian::testing::peer

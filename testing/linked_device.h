#pragma once

// What pairing leaves on a device, for tests and benchmarks that start from a linked device
// without running a link: a signed account identity with placeholder signatures (stores and
// the test peer's login do not check them). Needs the waAdv schema in the binary.
#include <memory>
#include <string>

#include "waAdv/WAAdv.pb.h"

namespace meridian::testing {

inline std::shared_ptr<WAAdv::ADVSignedDeviceIdentity> testAccount() {
  auto account = std::make_shared<WAAdv::ADVSignedDeviceIdentity>();
  account->set_details("details");
  account->set_accountsignature(std::string(64, 'a'));
  account->set_accountsignaturekey(std::string(32, 'k'));
  account->set_devicesignature(std::string(64, 'd'));
  return account;
}

}  // namespace meridian::testing

#pragma once

// Addresses and node lists for the account-query tests.
#include <string>
#include <string_view>
#include <vector>

#include "parlo/binary/node.h"
#include "parlo/types/jid.h"

namespace parlo::testsupport {

inline types::JID on(const std::string& user, std::string_view server, uint16_t device = 0) {
  types::JID j = types::NewJID(user, server);
  j.Device = device;
  return j;
}
inline types::JID pn(const std::string& user, uint16_t device = 0) {
  return on(user, types::DefaultUserServer, device);
}
inline types::JID lid(const std::string& user, uint16_t device = 0) {
  return on(user, types::HiddenUserServer, device);
}
inline types::JID grp(const std::string& user) { return on(user, types::GroupServer); }
// A child list written in place inside a node's braces.
inline std::vector<binary::Node> kids(std::vector<binary::Node> n) { return n; }

// The accounts of the group tests: the linked device's own and two others.
inline const types::JID kMe = pn("4915000");
inline const types::JID kOlga = pn("4916000");
inline const types::JID kPeter = pn("4917000");

}  // namespace parlo::testsupport

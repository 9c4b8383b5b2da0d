#pragma once

// The accounts the test service knows and what they made of themselves: the devices that
// logged in (or were added), the names they set, their about text, picture, verified
// business name and business profile, and Messenger users with their device lists. It
// answers the queries about users ("usync", "fbid:devices", "w:biz") from that state and
// carries notifications to the sessions of an account's devices. Shared by every session of
// one test service; thread-safe.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "parlo/binary/node.h"
#include "parlo/types/jid.h"

namespace meridian::testing::peer {

// The service's clock, in Unix seconds: the times its stanzas and records carry.
int64_t nowUnix();

using parlo::binary::Node;
using parlo::types::JID;
class ServiceSession;

struct BusinessProfileData {
  std::string Address;
  std::string Email;
  std::vector<std::pair<std::string, std::string>> Categories;  // id, name
  std::string TimeZone;
  std::vector<std::map<std::string, std::string>> Hours;  // attributes of each hours entry
  std::vector<std::pair<std::string, std::string>> Options;
};

struct Account {
  JID PN;   // the user on the default user server
  JID LID;  // the user on "lid"; empty when the account has none
  // Device numbers in the order they appeared; 0 is the phone.
  std::vector<uint16_t> Devices;
  std::set<uint16_t> HostedDevices;
  std::string PushName;
  std::string Status;
  std::string PictureID;
  // An encoded verified-name certificate; empty for no business.
  std::vector<uint8_t> VerifiedName;
  std::optional<BusinessProfileData> Business;
};

class Accounts {
 public:
  // Adds an account with its phone (device 0), or returns the existing one's state.
  Account AddAccount(const JID& pn, const JID& lid = {});
  // Adds a device to the account of user (by phone number or LID); false when unknown.
  bool AddDevice(const JID& user, uint16_t device, bool hosted = false);
  bool RemoveDevice(const JID& user, uint16_t device);
  bool SetPushName(const JID& user, std::string name);
  bool SetStatus(const JID& user, std::string status);
  bool SetPictureID(const JID& user, std::string id);
  bool SetVerifiedName(const JID& user, std::vector<uint8_t> certificate);
  bool SetBusinessProfile(const JID& user, BusinessProfileData profile);
  // A Messenger user ("msgr" server) and its device list with the list's hash.
  void AddMessengerUser(const JID& user, std::vector<uint16_t> devices, std::string dhash);
  std::optional<Account> Find(const JID& user) const;
  // The account's devices as the device-list query answers them for this address form (phone
  // number or LID); empty for an unknown user.
  std::vector<JID> DeviceList(const JID& user) const;
  // The phone-number users of every account.
  std::vector<JID> Users() const;
  // Every account as it is now, to keep over a restart; Restore takes one back (replacing
  // what is known of it).
  std::vector<Account> All() const;
  void Restore(Account a);

  // A device logged in on session: it joins its account (created on first sight) and
  // receives the account's notifications while the session lives.
  void Attach(const JID& device, const std::shared_ptr<ServiceSession>& session);
  // Sends node to every live session of the account of user; how many got it.
  size_t SendToAccount(const JID& user, const Node& node);

  // Hooked into ServiceSession: the answer to a node the device sent when it is one of the
  // user queries; a presence that carries a name sets the account's push name.
  std::optional<Node> OnNode(const Node& node, const JID& device);
  // How many requests of a namespace were answered.
  size_t Answered(const std::string& xmlns) const;

 private:
  Account* findLocked(const JID& user);
  Node usyncAnswer(const Node& iq);
  Node fbidAnswer(const Node& iq);
  Node bizAnswer(const Node& iq);
  Node userNode(const Node& user, const std::vector<Node>& query);

  Account& addLocked(Account a);

  mutable std::mutex mu_;
  // Stable addresses, indexed by phone number and LID.
  std::deque<Account> accounts_;
  std::map<JID, Account*> byUser_;
  struct Messenger {
    std::vector<uint16_t> devices;
    std::string dhash;
  };
  std::map<JID, Messenger> messenger_;
  std::vector<std::pair<JID, std::weak_ptr<ServiceSession>>> sessions_;
  std::map<std::string, size_t> answered_;
};

}  // namespace meridian::testing::peer

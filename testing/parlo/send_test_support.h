#pragma once

// Linked test accounts connected through the protocol test peer's relay, so that what one
// client sends the others receive and decrypt.
#include <gtest/gtest.h>

#include <thread>

#include "testing/eventually.h"
#include "testing/linked_device.h"
#include "testing/parlo/account_test_support.h"
#include "testing/parlo/client_test_support.h"
#include "testing/peer/accounts.h"
#include "testing/peer/groups.h"
#include "testing/peer/relay.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace parlo::testsupport {

inline WAWebProtobufsE2E::Message plainText(const std::string& body) {
  WAWebProtobufsE2E::Message m;
  m.set_conversation(body);
  return m;
}

// Bytes from hex pairs separated by one character each ("0a 03 61").
inline util::Bytes hex(std::string_view h) {
  util::Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 3)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

class RelayFixture : public ClientFixture {
 protected:
  using Node = binary::Node;
  using JID = types::JID;

  struct Account {
    std::shared_ptr<Client> client;
    EventRecorder events;
    JID jid;
    std::shared_ptr<peer::ServiceSession> svc;
    std::shared_ptr<testsupport::RecordingLogger> log = std::make_shared<testsupport::RecordingLogger>();
  };

  void SetUp() override {
    ClientFixture::SetUp();
    peer_ = startPeer();
    ASSERT_TRUE(peer_);
  }

  std::shared_ptr<store::Device> deviceFor(const std::string& user, uint16_t device) {
    auto d = container_->NewDevice();
    d->SetID(pn(user, device));
    d->SetAccount(meridian::testing::testAccount());
    EXPECT_TRUE(d->Save({}));
    auto first = d->PreKeys()->GetOrGenPreKeys({}, 1);
    if (!first || first->empty()) {
      ADD_FAILURE() << "no pre-key generated";
    } else {
      EXPECT_TRUE(d->PreKeys()->MarkPreKeysAsUploaded({}, first->back().KeyID));
    }
    return d;
  }

  // A linked device connected through the relay, its account known to the service.
  std::unique_ptr<Account> connect(const std::string& user, uint16_t device = 7,
                                   std::function<peer::Reply(const Node&)> onIQ = {}) {
    auto a = std::make_unique<Account>();
    auto dev = deviceFor(user, device);
    a->jid = dev->GetJID();
    a->client = newClient(*peer_, dev, a->events, a->log);
    auto connected = a->client->Connect();
    EXPECT_TRUE(connected) << connected.error().message();
    auto s = peer_->NextSession();
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return a;
    peer::ServiceOptions opts;
    opts.onIQ = std::move(onIQ);
    opts.accounts = accounts_;
    opts.groups = groups_;
    a->svc = relay_.Serve(*s, opts);
    EXPECT_TRUE(a->events.waitFor<types::events::Connected>());
    meridian::testing::eventually([&] { return relay_.PreKeysHeld(a->jid) != 0; }, std::chrono::seconds(10));
    EXPECT_GT(relay_.PreKeysHeld(a->jid), 0u);
    return a;
  }

  template <class T>
  static std::vector<T> all(EventRecorder& rec) {
    std::vector<T> out;
    auto types = rec.types();
    for (size_t i = 0; i < types.size(); ++i) {
      if (types[i] != typeid(T)) continue;
      if (auto e = rec.waitFor<T>(i, std::chrono::milliseconds(0))) out.push_back(*e);
    }
    return out;
  }

  // The first message event of that id; with a body, the one that carries it (a group
  // message also gives an event for the sender key that came with it).
  static std::optional<types::events::Message> waitMessage(Account& a, const std::string& id,
                                                           const std::string& body = "") {
    std::optional<types::events::Message> found;
    meridian::testing::eventually(
        [&] {
          for (auto& m : all<types::events::Message>(a.events)) {
            if (m.Info.ID == id && (body.empty() || m.Message->conversation() == body)) {
              found = m;
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(10));
    return found;
  }

  // The message node as the sender wrote it.
  static std::optional<Node> sentNode(Account& a, const std::string& id) {
    auto n =
        a.svc->Next([&](const Node& n) { return n.Tag == "message" && n.AttrGetter().OptionalString("id") == id; });
    if (!n) return std::nullopt;
    return *n;
  }

  static std::string encType(const Node& message, const JID& device) {
    for (const auto& to : message.GetChildByTag({"participants"}).GetChildren()) {
      if (to.AttrGetter().OptionalJIDOrEmpty("jid") == device)
        return to.GetChildByTag({"enc"}).AttrGetter().OptionalString("type");
    }
    return "";
  }

  Client::SendOutcome send(Account& from, const JID& to, WAWebProtobufsE2E::Message msg) {
    return from.client->SendMessage({}, to, msg);
  }

  std::unique_ptr<peer::TestPeer> peer_;
  peer::Relay relay_;
  std::shared_ptr<peer::Accounts> accounts_ = std::make_shared<peer::Accounts>();
  std::shared_ptr<peer::Groups> groups_ = std::make_shared<peer::Groups>(accounts_);
  // A store opened by a test itself; it outlives the clients, which the teardown ends first.
  std::shared_ptr<store::sqlstore::Container> restarted_;
};

// A retry receipt as a device sends it for a group message of the sender's.
inline binary::Node groupRetry(const types::JID& group, const types::JID& sender, const std::string& id,
                               uint32_t registration) {
  return binary::Node{
      "receipt",
      {{"id", id}, {"to", group}, {"participant", sender}, {"type", std::string("retry")}},
      std::vector<binary::Node>{
          binary::Node{
              "retry", {{"count", int64_t{1}}, {"id", id}, {"t", std::string("1700000000")}, {"v", int64_t{1}}}, {}},
          binary::Node{"registration", {}, util::bigEndian(registration, 4)}}};
}

}  // namespace parlo::testsupport

// What the send tests of the library share, taken in whole by each of their files.
namespace parlo::testsupport::sending {

using binary::Node;
using meridian::testing::eventually;
namespace peer = meridian::testing::peer;
using testsupport::EventRecorder;
using testsupport::hex;
using testsupport::lid;
using testsupport::plainText;
using testsupport::pn;
using types::JID;
using util::Bytes;
namespace E2E = WAWebProtobufsE2E;
namespace events = types::events;
using SendTest = testsupport::RelayFixture;

}  // namespace parlo::testsupport::sending

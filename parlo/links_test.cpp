// Shared links, the about text and the block list: the request shapes, the answer readers
// from node fixtures, and the requests against the protocol test peer's state.
#include "testing/peer/links.h"
#include "parlo/internal/account_queries.h"
#include "parlo/internals.h"
#include "testing/parlo/account_test_support.h"
#include "testing/parlo/client_test_support.h"
#include "testing/peer/accounts.h"

namespace parlo {
namespace {

using binary::AttrMap;
using binary::Node;
using testsupport::kids;
using testsupport::pn;
using types::JID;
namespace peer = meridian::testing::peer;

// Gives the tests a client and the peer's account and link state together, so a request can be
// checked from both ends.
class LinksTest : public testsupport::ClientFixture {
 protected:
  std::shared_ptr<peer::Accounts> accounts = std::make_shared<peer::Accounts>();
  // Built from accounts, which must therefore stay declared first: members are initialised in
  // order of declaration.
  std::shared_ptr<peer::Links> links = std::make_shared<peer::Links>(accounts);

  // Hands the peer the same objects the fixture holds, so tests can add links beforehand and look
  // at the state afterwards.
  peer::ServiceOptions options() {
    auto o = stocked();
    o.accounts = accounts;
    o.links = links;
    return o;
  }
  // A client whose requests of namespace xmlns get the given answer content.
  LoggedIn answering(std::string xmlns, std::vector<Node> content) {
    auto o = options();
    // Captures by value, because the peer calls this after answering has returned.
    o.onIQ = [xmlns, content](const Node& iq) {
      if (iq.AttrGetter().OptionalString("xmlns") == xmlns) {
        return peer::Reply::Answer(peer::ServiceSession::Result(iq, content));
      }
      // Requests in other namespaces get the peer's normal answers, so login still works.
      return peer::Reply::Default();
    };
    return loggedIn(o);
  }
};

// Each pair is an input and the code expected from it, with emphasis on what must stay uncut.
TEST(StripURLPrefix, LinksBecomeCodesAndCodesStay) {
  const std::string prefix = "https://whatsapp.com/channel/";
  const std::pair<std::string, std::string> cases[] = {
      {"https://whatsapp.com/channel/0029Va4K?utm=share", "0029Va4K"},
      {"https://whatsapp.com/channel/0029Va4K", "0029Va4K"},
      {"0029Va4K", "0029Va4K"},
      {"0029Va4K?x", "0029Va4K?x"},                   // a bare code is never cut
      {"https://whatsapp.com/channel/?x=1", "?x=1"},  // a "?" right after the prefix stays
      {"https://whatsapp.com/channel/", ""},          // the prefix alone
      {"HTTPS://WHATSAPP.COM/channel/0029Va4K", "HTTPS://WHATSAPP.COM/channel/0029Va4K"},  // case counts
  };
  for (const auto& [link, want] : cases) EXPECT_EQ(stripURLPrefix(link, {prefix}), want) << link;
  EXPECT_EQ(stripURLPrefix("https://b/x?y", {"https://a/", "https://b/"}), "x") << "the second prefix is tried";
}

// Checks what goes over the wire for each call: the namespace, the attributes and the single
// child, if there is one. What the call returns does not matter here, so the lambdas discard it.
TEST_F(LinksTest, RequestShapes) {
  auto l = loggedIn(options());
  struct Case {
    const char* why;
    std::function<void(Client&)> call;
    std::string xmlns;
    AttrMap iqAttrs;  // besides id and xmlns
    // Unset means that the request must carry no content at all, not just an empty element.
    std::optional<Node> content;
  };
  const Case cases[] = {
      {"a business link is asked by its bare code, to no one",
       [](Client& c) { (void)c.ResolveBusinessMessageLink({}, "https://wa.me/message/ABCD?src=1"); },
       "w:qr",
       {{"type", std::string("get")}},
       Node{"qr", {{"code", std::string("ABCD")}}, {}}},
      {"the API host is the second business prefix",
       [](Client& c) { (void)c.ResolveBusinessMessageLink({}, "https://api.whatsapp.com/message/EFGH"); },
       "w:qr",
       {{"type", std::string("get")}},
       Node{"qr", {{"code", std::string("EFGH")}}, {}}},
      {"a contact link",
       [](Client& c) { (void)c.ResolveContactQRLink({}, "https://wa.me/qr/XYZ"); },
       "w:qr",
       {{"type", std::string("get")}},
       Node{"qr", {{"code", std::string("XYZ")}}, {}}},
      {"the own contact link",
       [](Client& c) { (void)c.GetContactQRLink({}, false); },
       "w:qr",
       {{"type", std::string("set")}},
       Node{"qr", {{"type", std::string("contact")}, {"action", std::string("get")}}, {}}},
      {"a new own contact link",
       [](Client& c) { (void)c.GetContactQRLink({}, true); },
       "w:qr",
       {{"type", std::string("set")}},
       Node{"qr", {{"type", std::string("contact")}, {"action", std::string("revoke")}}, {}}},
      {"the about text",
       [](Client& c) { (void)c.SetStatusMessage({}, "Out fishing"); },
       "status",
       {{"type", std::string("set")}, {"to", types::ServerJID}},
       Node{"status", {}, util::toBytes("Out fishing")}},
      {"an empty about text is still a status element",
       [](Client& c) { (void)c.SetStatusMessage({}, ""); },
       "status",
       {{"type", std::string("set")}, {"to", types::ServerJID}},
       Node{"status", {}, {}}},
      {"the block list",
       [](Client& c) { (void)c.GetBlocklist({}); },
       "blocklist",
       {{"type", std::string("get")}, {"to", types::ServerJID}},
       std::nullopt},
      {"a block list change",
       [](Client& c) { (void)c.UpdateBlocklist({}, pn("4917"), "block"); },
       "blocklist",
       {{"type", std::string("set")}, {"to", types::ServerJID}},
       Node{"item", {{"jid", pn("4917")}, {"action", std::string("block")}}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    c.call(*l.client);
    // Picks up the request by its namespace, which also checks xmlns; that is why the attribute
    // can be removed before the comparison.
    auto iq = l.svc->NextIQ(c.xmlns);
    ASSERT_TRUE(iq);
    AttrMap attrs = iq->Attrs;
    // The ID is generated for each request and has no fixed value to compare with.
    attrs.Erase("id");
    attrs.Erase("xmlns");
    // Compares the whole set, so an unexpected extra attribute fails too, such as a "to" on a link
    // query.
    EXPECT_EQ(attrs, c.iqAttrs) << iq->String();
    if (c.content) {
      ASSERT_EQ(iq->GetChildren().size(), 1u) << iq->String();
      const Node& got = iq->GetChildren()[0];
      EXPECT_EQ(got.Tag, c.content->Tag);
      EXPECT_EQ(got.Attrs, c.content->Attrs);
      const auto* bytes = std::get_if<binary::Bytes>(&got.Content);
      const auto* want = std::get_if<binary::Bytes>(&c.content->Content);
      // Absent content and empty bytes count as equal, so the empty about text matches whichever
      // way it is decoded.
      EXPECT_EQ(bytes != nullptr ? *bytes : binary::Bytes{}, want != nullptr ? *want : binary::Bytes{});
    } else {
      EXPECT_TRUE(std::holds_alternative<std::monostate>(iq->Content)) << iq->String();
    }
  }
}

// Follows one list through two blocks and an unblock, comparing the client's answers with the
// peer's own state.
TEST_F(LinksTest, BlockListChangesAsTheServiceStatesThem) {
  auto l = loggedIn(options());
  const JID a = pn("4917001"), b = pn("4917002");
  auto empty = l.client->GetBlocklist({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->JIDs.empty());
  ASSERT_TRUE(l.client->UpdateBlocklist({}, a, "block"));
  auto both = l.client->UpdateBlocklist({}, b, "block");
  ASSERT_TRUE(both);
  // The answer to a change is the full list, including the earlier entry, not just the address
  // that changed.
  EXPECT_EQ(both->JIDs, (std::vector<JID>{a, b}));
  EXPECT_EQ(both->DHash, "dh2");
  auto one = l.client->UpdateBlocklist({}, a, "unblock");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->JIDs, (std::vector<JID>{b}));
  // The state is looked up under the logged-in account's own address.
  EXPECT_EQ(links->Blocked(pn("4915000")), (std::vector<JID>{b}));
  auto read = l.client->GetBlocklist({});
  ASSERT_TRUE(read);
  // Compares the whole record, so the hash from a plain read must also equal the one given with
  // the last change.
  EXPECT_EQ(*read, *one);
  // The client sends unknown actions as they are, and the peer answers with a bad request.
  auto refused = l.client->UpdateBlocklist({}, a, "mute");
  ASSERT_FALSE(refused) << "the action is the service's to refuse";
  EXPECT_TRUE(refused.error().is(ErrIQBadRequest));
}

// Runs the reader on a hand-made list, without any connection: the client is created but not
// connected.
TEST_F(LinksTest, BlockListReaderSkipsChildrenWithoutAnAddress) {
  auto lines = std::make_shared<testsupport::RecordingLogger::Lines>();
  auto log = std::make_shared<testsupport::RecordingLogger>(lines);
  auto c = Client::NewClient(linkedDevice(), log);
  Node list{"list",
            {},
            kids({{"item", {{"jid", pn("1")}}, {}},
                  {"item", {{"jid", std::string("not-an-address")}}, {}},
                  {"whatever", {{"jid", pn("2")}}, {}},
                  {"item", {}, {}}})};
  auto b = c->DangerousInternals().ParseBlocklist(list);
  // The list has no hash attribute, which leaves the field empty and logs nothing.
  EXPECT_EQ(b.DHash, "");
  EXPECT_EQ(b.JIDs, (std::vector<JID>{pn("1"), pn("2")})) << "any tag counts; order is kept";
  // One line for the malformed address and one for the item without any.
  EXPECT_EQ(log->count("Ignoring contact blocked data with unexpected attributes"), 2u);
}

TEST_F(LinksTest, MissingListsAreErrors) {
  // An empty answer is still a successful one, so the error has to come from the client's own
  // check for the list.
  auto l = answering("blocklist", {});
  auto get = l.client->GetBlocklist({});
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().message(), "missing <list> element in response to blocklist query");
  auto set = l.client->UpdateBlocklist({}, pn("1"), "block");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(), "missing <list> element in response to blocklist update");
}

// Takes both kinds of link through the peer's state: lookup, unknown code, a stable own code, and
// its replacement.
TEST_F(LinksTest, ResolversAgainstTheService) {
  auto l = loggedIn(options());
  // Mind the order of the fields: the peer's record has the message third, while the client's
  // target below has it last.
  links->AddBusinessLink("SHOP1", {pn("4930"), "Shop", "Hello, I'd like to order", true, "Shop GmbH", "high"});
  auto [shop, err] = l.client->ResolveBusinessMessageLink({}, "https://wa.me/message/SHOP1?src=qr");
  EXPECT_FALSE(err);
  EXPECT_EQ(shop, (types::BusinessMessageLinkTarget{pn("4930"), "Shop", "Shop GmbH", true, "high",
                                                    "Hello, I'd like to order"}));

  // Passes a bare code, which the prefix stripping leaves alone, and one the peer does not know.
  auto [none, notFound] = l.client->ResolveBusinessMessageLink({}, "NOPE");
  ASSERT_TRUE(notFound);
  EXPECT_TRUE(notFound->is(ErrBusinessMessageLinkNotFound));
  // Both checks hold because the link error wraps the service's not-found error, while the message
  // shown is the link's alone.
  EXPECT_TRUE(notFound->is(ErrIQNotFound));
  EXPECT_EQ(notFound->message(), "that business message link does not exist or has been revoked");

  auto [code, codeErr] = l.client->GetContactQRLink({}, false);
  ASSERT_FALSE(codeErr);
  ASSERT_FALSE(code.empty());
  EXPECT_EQ(l.client->GetContactQRLink({}, false).first, code) << "the same code until revoked";
  // Resolving the account's own link has to lead back to the account itself.
  auto [me, meErr] = l.client->ResolveContactQRLink({}, "https://wa.me/qr/" + code);
  EXPECT_FALSE(meErr);
  EXPECT_EQ(me.JID, pn("4915000"));
  EXPECT_EQ(me.Type, "contact");
  // Revoking returns the replacement code in the same answer.
  auto [fresh, freshErr] = l.client->GetContactQRLink({}, true);
  ASSERT_FALSE(freshErr);
  EXPECT_NE(fresh, code);
  // The old code must stop working at once, and reports the contact link's error, not the business
  // one.
  auto [old, oldErr] = l.client->ResolveContactQRLink({}, code);
  ASSERT_TRUE(oldErr);
  EXPECT_TRUE(oldErr->is(ErrContactQRLinkNotFound));
  EXPECT_TRUE(oldErr->is(ErrIQNotFound));

  ASSERT_TRUE(l.client->SetStatusMessage({}, "Out fishing"));
  // Read from the peer's account record, so this proves that the text arrived and not only that
  // the request succeeded.
  EXPECT_EQ(accounts->Find(pn("4915000"))->Status, "Out fishing");
}

// Feeds the resolvers incomplete answers and checks which gaps are tolerated, which give an error
// beside the record, and which leave no record.
TEST_F(LinksTest, ResolverAnswersReadLeniently) {
  struct Case {
    const char* why;
    std::vector<Node> content;
    std::function<void(Client&)> check;
  };
  const Case cases[] = {
      {"a business answer without business child is unsigned, with no error",
       {Node{"qr", {{"jid", pn("1")}, {"notify", std::string("N")}}, {}}},
       [](Client& c) {
         auto [t, err] = c.ResolveBusinessMessageLink({}, "X");
         EXPECT_FALSE(err);
         EXPECT_EQ(t, (types::BusinessMessageLinkTarget{pn("1"), "N", "", false, "", ""}));
       }},
      {"a business answer without notify returns the record and an error list",
       {Node{"qr", {{"jid", pn("1")}}, kids({{"message", {}, util::toBytes("hi")}})}},
       [](Client& c) {
         auto [t, err] = c.ResolveBusinessMessageLink({}, "X");
         ASSERT_TRUE(err);
         // Missing attributes arrive as an error list, a different kind from the missing-element
         // error of the last case.
         EXPECT_NE(err->as<binary::ErrorList>(), nullptr);
         EXPECT_EQ(t.JID, pn("1"));
         // The missing name did not stop the reading: the message, which is read after it, is
         // still filled in.
         EXPECT_EQ(t.Message, "hi");
       }},
      {"a contact answer without notify has no error; without type it has",
       {Node{"qr", {{"jid", pn("2")}, {"type", std::string("contact")}}, {}}},
       [](Client& c) {
         auto [t, err] = c.ResolveContactQRLink({}, "X");
         EXPECT_FALSE(err);
         // The target's fields run address, type, name, so the empty string at the end is the
         // absent name.
         EXPECT_EQ(t, (types::ContactQRLinkTarget{pn("2"), "contact", ""}));
       }},
      {"an own-link answer without code is an empty code and an error",
       {Node{"qr", {{"type", std::string("contact")}}, {}}},
       [](Client& c) {
         auto [code, err] = c.GetContactQRLink({}, false);
         EXPECT_TRUE(code.empty());
         ASSERT_TRUE(err);
         EXPECT_NE(err->as<binary::ErrorList>(), nullptr);
       }},
      {"answers without qr name their request",
       {},
       [](Client& c) {
         // The three calls share one query helper, so the message is what tells a caller which
         // request had the incomplete answer.
         EXPECT_EQ(c.ResolveBusinessMessageLink({}, "X").second->message(),
                   "missing <qr> element in response to business message link query");
         EXPECT_EQ(c.ResolveContactQRLink({}, "X").second->message(),
                   "missing <qr> element in response to contact link query");
         EXPECT_EQ(c.GetContactQRLink({}, true).second->message(),
                   "missing <qr> element in response to own contact link fetch");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The canned answer is fixed at login, so every case needs a client and session of its own.
    auto l = answering("w:qr", c.content);
    c.check(*l.client);
    l.client->Disconnect();
  }
}

}  // namespace
}  // namespace parlo

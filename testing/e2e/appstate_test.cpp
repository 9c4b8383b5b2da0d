// App state of the built binary against the peer program's accounts and phones: changes that
// arrive around a rotated key or a spoilt patch are applied once each, a collection whose
// patches no longer verify recovers, and the label table holds what full syncs bring.
#include "testing/e2e/e2e_fixture.h"
#include "testing/eventually.h"

using meridian::testing::eventually;

namespace meridian::testing::e2e {
namespace {

class AppStateSync : public MessageEvents {
 protected:
  void control(const Peer& peer, const std::string& path, const json::object& body = {}) {
    auto r = httpCall("POST", peer.control + path, "", json::serialize(body));
    ASSERT_EQ(r.status, 200) << path << " " << r.body;
  }
  // The account's other device edits a label; extra members go into the request.
  void editLabel(const Peer& peer, const Account& a, const std::string& id, const std::string& name,
                 json::object extra = {}) {
    extra["id"] = id;
    extra["name"] = name;
    control(peer, "/accounts/" + a.number + "/labels", extra);
  }
  std::optional<std::string> label(const Account& a, const std::string& id, std::chrono::seconds timeout = 30s) {
    const std::string sql = "SELECT label_name FROM labels WHERE label_id = $1 AND instance_id = '" + a.id + "'";
    std::optional<std::string> v;
    eventually([&] { return (v = one(mainDb_->dsn(), sql, id)).has_value(); }, timeout, 50ms);
    return v;
  }
  // The "LabelEdit" events of the instance for that label so far.
  size_t labelEdits(const Account& a, const std::string& id) {
    size_t n = 0;
    for (const auto& p : receiver_.waitFor(0)) {
      boost::system::error_code ec;
      auto v = json::parse(p.body, ec);
      if (!ec && text(v, {"event"}) == "LabelEdit" && text(v, {"instanceId"}) == a.id &&
          text(v, {"data", "LabelID"}) == id)
        ++n;
    }
    return n;
  }
  // "<recovery requests>/<answers>" of the account's phone.
  std::string phone(const Peer& peer, const Account& a) {
    auto v = parsed(httpCall("GET", peer.control + "/accounts/" + a.number + "/phone").body);
    return text(v, {"recoveryRequests"}) + "/" + text(v, {"recoveryAnswers"});
  }
  std::string listed(const Account& a) { return httpCall("GET", api("/label/list"), "tok-" + a.name).body; }
  bool lists(const Account& a, const std::string& id, std::chrono::seconds timeout = 30s) {
    return eventually(
        [&] {
          auto rows = parsed(listed(a));
          if (const auto* list = rows.if_array()) {
            for (const auto& row : *list)
              if (text(row, {"label_id"}) == id) return true;
          }
          return false;
        },
        timeout, 100ms);
  }
};

TEST_F(AppStateSync, ChangesAroundARotatedKeyOrASpoiltPatchAreAppliedOnceAndTheCollectionRecovers) {
  Peer& peer = startPeer();
  startMeridian(peer, {{"PARLO_MEDIA_CA_FILE", peer.mediaCAFile}});
  const std::string base = std::to_string(10000000 + ::getpid() % 80000000);
  const Account a = link(peer, "as-a", "4917" + base);
  ASSERT_FALSE(a.id.empty());
  // The phone shares the account's key; the label table holds the first label, which reaches
  // the instance in a full sync.
  control(peer, "/accounts/" + a.number + "/phone");
  editLabel(peer, a, "6", "Seed");
  ASSERT_EQ(label(a, "6"), "Seed");

  // Two changes in one answer, the second under a key the instance does not hold yet: the
  // first is applied at once, the second once the phone has handed out the key.
  control(peer, "/app-state/hold", {{"hold", true}});
  editLabel(peer, a, "12", "Old key");
  control(peer, "/accounts/" + a.number + "/app-state/rotate-key");
  editLabel(peer, a, "13", "New key");
  control(peer, "/app-state/hold", {{"hold", false}});
  EXPECT_EQ(label(a, "12"), "Old key");
  EXPECT_EQ(label(a, "13"), "New key");
  std::this_thread::sleep_for(1s);  // a second delivery would have come by now
  EXPECT_EQ(labelEdits(a, "12"), 1u) << seen();
  EXPECT_EQ(labelEdits(a, "13"), 1u) << seen();

  // A spoilt patch: the phone answers the recovery request, and later changes arrive.
  editLabel(peer, a, "20", "Spoilt", {{"badMAC", true}});
  EXPECT_EQ(label(a, "20"), "Spoilt");
  EXPECT_EQ(phone(peer, a), "1/1");
  editLabel(peer, a, "21", "After recovery");
  EXPECT_EQ(label(a, "21"), "After recovery");
  // The row is written before the event reaches the webhook.
  eventually([&] { return labelEdits(a, "21") > 0; }, 10s, 50ms);
  EXPECT_EQ(labelEdits(a, "21"), 1u);

  // With the phone silent, the collection is synced again from version 0 (the service answers
  // it with a snapshot) once the wait for the answer is over.
  control(peer, "/accounts/" + a.number + "/phone", {{"silent", true}});
  control(peer, "/app-state/snapshots", {{"on", true}});
  editLabel(peer, a, "22", "Spoilt again", {{"badMAC", true}});
  EXPECT_EQ(label(a, "22", 90s), "Spoilt again");
  EXPECT_EQ(phone(peer, a), "2/1");  // asked, and silent
  editLabel(peer, a, "23", "After re-sync");
  EXPECT_EQ(label(a, "23"), "After re-sync");
  EXPECT_TRUE(lists(a, "23")) << listed(a);
}

TEST_F(AppStateSync, LabelsMadeBeforeLinkingAndTheFirstOneMadeThroughTheAPIAreListed) {
  Peer& peer = startPeer();
  startMeridian(peer, {{"PARLO_MEDIA_CA_FILE", peer.mediaCAFile}});
  const std::string base = std::to_string(10000000 + ::getpid() % 80000000);
  // Labels the account made before the instance below was linked.
  const Account first = link(peer, "as-first", "4917" + base);
  ASSERT_FALSE(first.id.empty());
  editLabel(peer, first, "3", "Existing");
  editLabel(peer, first, "4", "Also existing");
  ASSERT_EQ(label(first, "4"), "Also existing");
  const Account later = link(peer, "as-later", first.number);
  ASSERT_FALSE(later.id.empty());
  // The phone, started now, hands the account's keys to every device linked so far.
  control(peer, "/accounts/" + later.number + "/phone");
  EXPECT_TRUE(lists(later, "3")) << listed(later);
  EXPECT_TRUE(lists(later, "4")) << listed(later);
  EXPECT_EQ(labelEdits(later, "3"), 0u);  // a full sync publishes nothing

  // The first label of a new link, made through the API: the sync after it is a full one.
  const Account fresh = link(peer, "as-fresh", "4916" + base);
  ASSERT_FALSE(fresh.id.empty());
  control(peer, "/accounts/" + fresh.number + "/phone");
  parlo::http::Response made;
  // Repeated until the phone's key has reached the instance.
  eventually(
      [&] {
        made = httpCall("POST", api("/label/edit"), "tok-" + fresh.name,
                        json::serialize(json::object{{"labelId", "40"}, {"name", "First"}, {"color", 1}}));
        return made.status == 200;
      },
      10s, 100ms);
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_TRUE(lists(fresh, "40")) << listed(fresh);
}

// An account's name that reaches an instance in a full sync of its app state: the instance
// named by the phone before its first sync of the collection, and one linked later to the
// named account, each publish "Connected" with the name.
TEST_F(AppStateSync, ANameThatArrivesInAFullSyncBringsConnected) {
  Peer& peer = startPeer();
  startMeridian(peer, {{"PARLO_MEDIA_CA_FILE", peer.mediaCAFile}});
  const std::string base = std::to_string(10000000 + ::getpid() % 80000000);
  const Account first = link(peer, "as-named", "4915" + base);
  ASSERT_FALSE(first.id.empty());
  control(peer, "/accounts/" + first.number + "/phone");
  size_t from = mark();
  control(peer, "/accounts/" + first.number + "/push-name", {{"name", "Named by the phone"}});
  auto connected = connectedAs(first, "Named by the phone", from);
  ASSERT_TRUE(connected) << seen();
  EXPECT_EQ(text(*connected, {"data", "jid"}), first.jid);

  from = mark();
  const Account later = link(peer, "as-named-later", first.number);
  ASSERT_FALSE(later.id.empty());
  control(peer, "/accounts/" + later.number + "/phone");
  connected = connectedAs(later, "Named by the phone", from);
  ASSERT_TRUE(connected) << seen();
  EXPECT_EQ(text(*connected, {"data", "jid"}), later.jid);
}

}  // namespace
}  // namespace meridian::testing::e2e

// App-state sync and sending between the linked devices of one test account, through the
// protocol test peer's collections.
#include "parlo/appstate_client_fixture_test.h"

namespace parlo::testsupport {
namespace {

// Follows two collections from their first change to a later one. The order matters: the first
// change reaches the second device through a full sync, which sends no mutation events, and only
// the changes after it arrive as events.
TEST_F(AppStateClientTest, AChangeSentByOneDeviceReachesTheOtherAsItsEvent) {
  // The numbers become the device part of the owner's JID, so each device in a test needs its own.
  auto a = connect(7);
  auto b = connect(8);
  collections_->SetPageSize(1);  // every sync below walks its batches

  // The first change of a collection: the other device syncs it in full and keeps the setting.
  ASSERT_TRUE(a->client->SendAppState({}, appstate::BuildPin(chat("4916001"), true)));
  // The other device syncs on its own after the send has returned, so its completion event is
  // awaited before its store is read.
  auto complete = waitForMatching<ev::AppStateSyncComplete>(
      b->events, [](const ev::AppStateSyncComplete& e) { return e.Name == "regular_low"; });
  ASSERT_TRUE(complete);
  EXPECT_EQ(complete->Version, 1u);
  EXPECT_FALSE(complete->Recovery);
  // Means something only between the completed full sync and the second change, which does produce
  // a pin event.
  EXPECT_EQ(b->events.count<ev::Pin>(), 0u);  // a full sync sends no mutation events
  auto settings = b->client->Store->ChatSettings()->GetChatSettings({}, chat("4916001"));
  ASSERT_TRUE(settings);
  EXPECT_TRUE(settings->Pinned);

  // Later changes arrive as their events.
  ASSERT_TRUE(a->client->SendAppState({}, appstate::BuildPin(chat("4916002"), true)));
  auto pin = waitForMatching<ev::Pin>(b->events, [](const ev::Pin& e) { return e.JID == chat("4916002"); });
  ASSERT_TRUE(pin);
  ASSERT_TRUE(pin->Action);
  EXPECT_TRUE(pin->Action->pinned());
  EXPECT_FALSE(pin->FromFullSync);
  EXPECT_EQ(stored(*b->client, "regular_low").Version, 2u);
  // Both devices must arrive at the same hash, the sender and the one that only received the
  // patches.
  EXPECT_EQ(stored(*b->client, "regular_low").Hash, stored(*a->client, "regular_low").Hash);
  // The sender gets its own change back after the call returned.
  EXPECT_TRUE(waitForMatching<ev::Pin>(a->events, [](const ev::Pin& e) { return e.JID == chat("4916002"); }));

  // The push name: the device keeps it on the full sync, and a later change is its event.
  ASSERT_TRUE(a->client->SendAppState({}, pushName("Meridian Desk")));
  // The recorder still holds the completion of regular_low and the search starts at the first
  // event, so the collection name has to be matched.
  ASSERT_TRUE(waitForMatching<ev::AppStateSyncComplete>(
      b->events, [](const ev::AppStateSyncComplete& e) { return e.Name == "critical_block"; }));
  EXPECT_EQ(b->client->Store->PushName(), "Meridian Desk");
  ASSERT_TRUE(a->client->SendAppState({}, pushName("Meridian Two")));
  // No name filter is needed: the first push name came with a full sync and left no such event on
  // this device.
  auto named = b->events.waitFor<ev::PushNameSetting>();
  ASSERT_TRUE(named);
  EXPECT_EQ(named->Action->name(), "Meridian Two");
  EXPECT_EQ(b->client->Store->PushName(), "Meridian Two");
  EXPECT_EQ(a->client->Store->PushName(), "Meridian Two");
  // The sender was up to date before each of its four changes, so none was refused.
  EXPECT_EQ(collections_->Conflicts(), 0u);
}

// The own push name is an app-state change: the account's other device learns it, and the
// device that set it keeps it in its record and reports it with one event, also when the sync
// after the send was a full one, which reports no change by itself.
TEST_F(AppStateClientTest, TheOwnPushNameReachesTheOtherDeviceAndIsReportedOnceWhereItWasSet) {
  auto a = connect(7);
  auto b = connect(8);
  // Builds a predicate that owns its copy of the name, so it stays valid after the argument is
  // gone. Action is tested before it is read.
  auto named = [](const std::string& name) {
    return [name](const ev::PushNameSetting& e) { return e.Action && e.Action->name() == name; };
  };

  // The first change of the collection: the sync after the send is a full one.
  ASSERT_TRUE(a->client->SetPushName({}, "Meridian Desk"));
  EXPECT_EQ(a->client->Store->PushName(), "Meridian Desk");
  // Asks the container for the device again instead of trusting the client's own Store object, to
  // see that the name was saved.
  auto saved = container_->GetDevice({}, *a->client->Store->ID());
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ((*saved)->PushName(), "Meridian Desk");
  auto first = waitForMatching<ev::PushNameSetting>(a->events, named("Meridian Desk"));
  ASSERT_TRUE(first);
  // The sync behind this report was a full one, yet the event must look like an ordinary change
  // with a real timestamp.
  EXPECT_FALSE(first->FromFullSync);
  EXPECT_GT(first->Timestamp.UnixMilli(), 0);
  ASSERT_TRUE(waitForMatching<ev::AppStateSyncComplete>(
      b->events, [](const ev::AppStateSyncComplete& e) { return e.Name == "critical_block"; }));
  EXPECT_EQ(b->client->Store->PushName(), "Meridian Desk");

  // Later changes come back from the sync as their events; none is reported twice.
  for (const char* name : {"Meridian Two", "Meridian Three"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(a->client->SetPushName({}, name));
    EXPECT_TRUE(waitForMatching<ev::PushNameSetting>(a->events, named(name)));
    EXPECT_TRUE(waitForMatching<ev::PushNameSetting>(b->events, named(name)));
    EXPECT_EQ(b->client->Store->PushName(), name);
  }
  // One event for each of the three SetPushName calls. A change reported both by the call and by
  // the sync after it would raise the count.
  EXPECT_EQ(a->events.count<ev::PushNameSetting>(), 3u);
  EXPECT_EQ(stored(*a->client, "critical_block").Version, 3u);
  EXPECT_EQ(collections_->Version(kOwner, "critical_block"), 3u);
}

// Two failures with opposite outcomes: a name that was never sent must leave no trace, while one
// the service accepted must be kept although the call returns an error.
TEST_F(AppStateClientTest, AnOwnPushNameTheServiceDidNotTakeChangesNothingAndOneItTookIsKept) {
  // Without an app-state key nothing is sent, kept or reported.
  auto keyless = connect(9, false);
  auto refused = keyless->client->SetPushName({}, "Nobody");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no app state keys found, creating app state keys is not yet supported");
  EXPECT_EQ(keyless->client->Store->PushName(), "");
  // Version 0 at the service shows that the refusal came before anything was sent.
  EXPECT_EQ(collections_->Version(kOwner, "critical_block"), 0u);

  // Taken by the service, then the sync after it fails: the device keeps and reports the name.
  auto p = startPeer();
  // A second peer is needed because its service answers from a fixed script: it accepts the change
  // and then fails each sync, which the shared collections would not do.
  ASSERT_TRUE(p);
  EventRecorder events;
  auto client = newClient(*p, device(20), events);
  ASSERT_TRUE(client->Connect());
  auto svc = serveNext(*p, takesChangesButFailsSyncs("critical_block"));
  ASSERT_TRUE(events.waitFor<ev::Connected>());
  auto r = client->SetPushName({}, "Kept Anyway");
  // The call fails although the name was taken; ErrFetchAfterSend is how a caller can tell this
  // from a refusal.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(appstate::ErrFetchAfterSend)) << r.error().message();
  EXPECT_EQ(client->Store->PushName(), "Kept Anyway");
  auto reported = events.waitFor<ev::PushNameSetting>();
  ASSERT_TRUE(reported && reported->Action);
  EXPECT_EQ(reported->Action->name(), "Kept Anyway");
  // Counted at the very end, so an event that arrived late on the device without a key would still
  // be caught.
  EXPECT_EQ(keyless->events.count<ev::PushNameSetting>(), 0u);
}

// Puts the device one version behind the service, lets it send from there, and checks that the
// refusal is repaired within the one SendAppState call.
TEST_F(AppStateClientTest, AConflictIsResolvedByASyncAndOneRetry) {
  collections_->SetNotify(false);  // the device learns of the other change only through the conflict
  auto b = connect(8);
  auto w = writer(9);
  write(w, appstate::BuildPin(chat("4916001"), true));
  // Brings the device to version 1 before the writer moves on, so its next change is built on a
  // state that is about to be outdated.
  ASSERT_TRUE(b->client->FetchAppState({}, "regular_low", false, false));
  ASSERT_EQ(stored(*b->client, "regular_low").Version, 1u);
  // The writer moves on from version 1, as the service has it.
  collections_->AddPatch(kOwner, "regular_low",
                         encode(w, appstate::BuildPin(chat("4916002"), true), kKeyID,
                                HashState{1, stored(*b->client, "regular_low").Hash}));
  ASSERT_EQ(collections_->Version(kOwner, "regular_low"), 2u);

  auto sent = b->client->SendAppState({}, appstate::BuildPin(chat("4916003"), true));
  ASSERT_TRUE(sent) << sent.error().message();
  // The device sends on top of version 1 while the service is at 2. That is refused once; after
  // catching up it sends again, and the change becomes version 3.
  EXPECT_EQ(collections_->Conflicts(), 1u);
  EXPECT_EQ(collections_->Version(kOwner, "regular_low"), 3u);
  EXPECT_EQ(stored(*b->client, "regular_low").Version, 3u);
  // The other device's change came with the conflict; the own one with the sync after it.
  EXPECT_TRUE(waitForMatching<ev::Pin>(b->events, [](const ev::Pin& e) { return e.JID == chat("4916002"); }));
  EXPECT_TRUE(waitForMatching<ev::Pin>(b->events, [](const ev::Pin& e) { return e.JID == chat("4916003"); }));
  // One pin from each source: the first sync, the patch delivered with the conflict, and the
  // device's own retried change.
  for (const auto* user : {"4916001", "4916002", "4916003"}) {
    auto s = b->client->Store->ChatSettings()->GetChatSettings({}, chat(user));
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->Pinned) << user;
  }
}

// Checks both ways the loop ends: after the last of several batches, and after an answer that
// promises more but brings nothing.
TEST_F(AppStateClientTest, TheVersionLoopWalksEveryBatchAndStopsWithoutProgress) {
  collections_->SetNotify(false);
  // With one patch per answer, three patches force three requests.
  collections_->SetPageSize(1);
  auto b = connect(8);
  auto w = writer(9);
  // Three changes of the writer, each encoded on top of the one before.
  HashState held;
  // held is the expected state, computed beside the client. It starts empty at version 0 and is
  // advanced by each encoded patch, so the next one is encoded on top of it.
  for (const char* user : {"4916001", "4916002", "4916003"}) {
    PatchInfo pin = appstate::BuildPin(chat(user), true);
    auto enc = encode(w, pin, kKeyID, held);
    collections_->AddPatch(kOwner, "regular_low", enc);
    WAServerSync::SyncdPatch p;
    ASSERT_TRUE(p.ParseFromArray(enc.data(), static_cast<int>(enc.size())));
    // The callback reports no earlier value, which is right because each patch pins a different
    // chat.
    ASSERT_TRUE(held.updateHash(
        p.mutations(), [](const util::Bytes&, int) -> Result<std::optional<util::Bytes>> { return std::nullopt; }));
    // updateHash changes only the hash, so the version is advanced by hand.
    held.Version++;
  }
  ASSERT_TRUE(b->client->FetchAppState({}, "regular_low", false, false));
  EXPECT_EQ(stored(*b->client, "regular_low").Version, 3u);
  // Compares the client's hash with one built up separately, so a batch skipped or applied twice
  // would show.
  EXPECT_EQ(stored(*b->client, "regular_low").Hash, held.Hash);
  // The first request of the full sync asks for a snapshot, the later ones for what follows.
  std::vector<std::pair<std::string, std::string>> asked;
  for (int i = 0; i < 3; ++i) {
    auto iq = b->svc->NextIQ("w:sync:app:state");
    ASSERT_TRUE(iq) << iq.error().message();
    auto c = iq->GetChildByTag({"sync", "collection"}).AttrGetter();
    asked.emplace_back(c.OptionalString("return_snapshot"), c.OptionalString("version"));
  }
  // The versions asked from are 1 and 2, one per batch already applied, so each batch is taken in
  // before the next is requested.
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{"true", ""}, {"false", "1"}, {"false", "2"}}));

  // A service that announces more without sending any: the sync stops instead of asking forever.
  auto p = startPeer();
  ASSERT_TRUE(p);
  EventRecorder events;
  auto client = newClient(*p, device(12), events);
  ASSERT_TRUE(client->Connect());
  // Captured by reference in the handler, so it is declared before the service session and
  // destroyed after it. Being atomic, it may be counted on one thread and read on another.
  std::atomic<int> asks{0};
  peer::ServiceOptions o = stocked();
  // Other requests get the default reply, so the login can complete; app-state requests get a
  // collection with has_more_patches set and no patches in it.
  o.onIQ = [&](const binary::Node& iq) {
    if (iq.AttrGetter().OptionalString("xmlns") != "w:sync:app:state") return peer::Reply::Default();
    ++asks;
    return peer::Reply::Answer(peer::ServiceSession::Result(
        iq, {binary::Node{"sync",
                          {},
                          std::vector<binary::Node>{
                              {"collection",
                               {{"name", std::string("regular_low")}, {"has_more_patches", std::string("true")}},
                               std::vector<binary::Node>{}}}}}));
  };
  auto svc = serveNext(*p, o);
  ASSERT_TRUE(events.waitFor<ev::Connected>());
  auto r = client->FetchAppState({}, "regular_low", false, false);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("made no progress"), std::string::npos) << r.error().message();
  // One request is enough to see that nothing moved; a second would mean the client had asked
  // again from the same version.
  EXPECT_EQ(asks.load(), 1);
}

// Runs one pin against a table of scripted refusals, each with its own peer and device, then
// against a service that accepts the change and fails the sync that follows.
TEST_F(AppStateClientTest, RefusalsOfASentChange) {
  struct Case {
    const char* name;
    binary::Node collection;
    // Compared with the number of app-state requests the service sees, so an extra sync would
    // count too. A 409 is tried once more, which makes 2; the other refusals end after 1.
    int attempts;
    // The expected start of the message. The collection name appears in it only when the answer
    // carries an error child.
    std::string text;
  };
  auto error = [](const char* code) {
    return binary::Node{"error", {{"code", std::string(code)}, {"text", std::string("refused")}}, {}};
  };
  const std::vector<Case> cases = {
      {"conflict twice",
       {"collection",
        {{"name", std::string("regular_low")}, {"type", std::string("error")}},
        std::vector<binary::Node>{error("409")}},
       2,
       "server returned error updating app state (regular_low): "},
      {"bad request",
       {"collection",
        {{"name", std::string("regular_low")}, {"type", std::string("error")}},
        std::vector<binary::Node>{error("400")}},
       1,
       "server returned error updating app state (regular_low): "},
      {"no error child",
       {"collection", {{"name", std::string("regular_low")}, {"type", std::string("error")}}, {}},
       1,
       "server returned error updating app state: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = startPeer();
    ASSERT_TRUE(p);
    EventRecorder events;
    // The device number comes from the case's position in the table, giving 10, 11 and 12. This
    // works only while c is a reference into cases; a copy would have an unrelated address.
    auto client = newClient(*p, device(static_cast<uint16_t>(10 + (&c - cases.data()))), events);
    ASSERT_TRUE(client->Connect());
    std::atomic<int> sends{0};
    peer::ServiceOptions o = stocked();
    o.onIQ = [&](const binary::Node& iq) {
      if (iq.AttrGetter().OptionalString("xmlns") != "w:sync:app:state") return peer::Reply::Default();
      ++sends;
      return peer::Reply::Answer(
          peer::ServiceSession::Result(iq, {binary::Node{"sync", {}, std::vector<binary::Node>{c.collection}}}));
    };
    auto svc = serveNext(*p, o);
    ASSERT_TRUE(events.waitFor<ev::Connected>());
    auto r = client->SendAppState({}, appstate::BuildPin(chat("4916001"), true));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrAppStateUpdate)) << r.error().message();
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(r.error().message().rfind(c.text, 0), 0u) << r.error().message();
    EXPECT_EQ(sends.load(), c.attempts);
    // A refused change must not advance the device's stored state.
    EXPECT_EQ(stored(*client, "regular_low").Version, 0u);
  }

  // Taken by the service, then the sync after it fails: a failure of its own kind, not a refusal.
  auto p = startPeer();
  ASSERT_TRUE(p);
  EventRecorder events;
  auto client = newClient(*p, device(20), events);
  ASSERT_TRUE(client->Connect());
  auto svc = serveNext(*p, takesChangesButFailsSyncs("regular_low"));
  ASSERT_TRUE(events.waitFor<ev::Connected>());
  auto r = client->SendAppState({}, appstate::BuildPin(chat("4916001"), true));
  ASSERT_FALSE(r);
  // The two error kinds must stay apart: here the service already holds the change, so a caller
  // that treated this as a refusal would send it again.
  EXPECT_TRUE(r.error().is(appstate::ErrFetchAfterSend)) << r.error().message();
  EXPECT_FALSE(r.error().is(ErrAppStateUpdate));
  EXPECT_EQ(r.error().message().rfind("failed to fetch app state after sending update: ", 0), 0u);
}

// Each case first brings a collection to a good version 1 and then adds one patch that cannot be
// decoded. The sync has to fail with the right error while version and hash stay at version 1.
TEST_F(AppStateClientTest, ABrokenPatchStopsTheSyncAndChangesNothingStored) {
  collections_->SetNotify(false);
  auto b = connect(8);
  auto w = writer(9);
  // Stored only with the writer, which can therefore encode under it while the syncing device
  // cannot decode. Its three bytes appear as 070707 in the log line checked at the end.
  const util::Bytes otherKey{7, 7, 7};
  ASSERT_TRUE(w.store->AppStateKeys()->PutAppStateSyncKey({}, otherKey, {util::Bytes(32, 0x17), {}, 2}));

  struct Case {
    std::string collection;
    std::function<util::Bytes(HashState held)> bad;
    const util::ErrorCode* want;
    // Whether the failure is also announced as an event. A missing key is not, unlike the two MAC
    // and hash mismatches.
    bool syncErrorEvent;
  };
  // Flips the lowest bit of the last patch MAC byte, so 0x5A would become 0x5B. The patch still
  // parses and everything but its MAC stays as encoded.
  auto flipLast = [](const util::Bytes& b) {
    WAServerSync::SyncdPatch p;
    EXPECT_TRUE(p.ParseFromArray(b.data(), static_cast<int>(b.size())));
    p.mutable_patchmac()->back() ^= 1;
    return util::toBytes(p.SerializeAsString());
  };
  // Each case has a collection of its own, so a broken patch left at the service cannot affect the
  // next case.
  const std::vector<Case> cases = {
      {"regular_low",
       [&](HashState held) { return flipLast(encode(w, appstate::BuildPin(chat("1"), true), kKeyID, held)); },
       &appstate::ErrMismatchingPatchMAC, true},
      // Encoded over an empty collection: the hash differs from the one the device holds.
      {"regular",
       [&](HashState) { return encode(w, appstate::BuildLabelChat(chat("2"), "5", true), kKeyID, HashState{}); },
       &appstate::ErrMismatchingLTHash, true},
      {"regular_high",
       [&](HashState held) { return encode(w, appstate::BuildMute(chat("3"), true, {}), otherKey, held); },
       &appstate::ErrKeyNotFound, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.collection);
    // A good first patch, synced in full.
    const HashState before = seeded(*b, w, c.collection, "9");
    ASSERT_EQ(before.Version, 1u);

    // The recorder keeps the events of earlier cases, so only the increase is compared.
    const size_t errorsBefore = b->events.count<ev::AppStateSyncError>();
    collections_->AddPatch(kOwner, c.collection, c.bad(before));
    auto r = b->client->FetchAppState({}, c.collection, false, false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(*c.want)) << r.error().message();
    EXPECT_EQ(r.error().message().rfind("failed to decode app state " + c.collection + " patches: ", 0), 0u)
        << r.error().message();
    const auto after = stored(*b->client, c.collection);
    EXPECT_EQ(after.Version, 1u);
    EXPECT_EQ(after.Hash, before.Hash);
    EXPECT_EQ(b->events.count<ev::AppStateSyncError>(), errorsBefore + (c.syncErrorEvent ? 1 : 0));
  }
  // The missing key is asked for from the account's own devices.
  EXPECT_TRUE(advanceUntil([&] { return b->log->count("Sending key request for app state keys [070707]") == 1; },
                           std::chrono::milliseconds(1)));
}

// Sends one patch with many kinds of mutation and checks three things: the exact sequence of
// events, fields taken from the index, and what ends up in the store.
TEST_F(AppStateClientTest, EveryKindOfChangeBecomesItsEventAndStoreUpdate) {
  collections_->SetNotify(false);
  auto b = connect(8);
  auto w = writer(9);
  // An incremental sync: the collection has been synced once before.
  write(w, appstate::BuildLabelEdit("1", "First", 0, false));
  // Moves the device past its full sync; otherwise the patch below would be taken in without
  // mutation events.
  ASSERT_TRUE(b->client->FetchAppState({}, "regular", false, false));
  const auto held = stored(*b->client, "regular");

  using Value = WAWebProtobufSyncAction::SyncActionValue;
  // An empty event means that only the general AppState event is expected: for an index with too
  // few parts, for an unknown kind, and for the salt, which goes to the store.
  struct Case {
    std::vector<std::string> index;
    std::function<void(Value&)> fill;
    std::optional<std::type_index> event;  // the typed event after its AppState event
  };
  const std::string c = "4916001@s.whatsapp.net";
  // The order of the entries is also the expected order of events. The star and label_jid entries
  // come in pairs, one with a full index and one cut short.
  const std::vector<Case> cases = {
      {{"mute", c},
       [](Value& v) {
         v.mutable_muteaction()->set_muted(true);
         // An end time of -1 stands for a mute without end, checked below as MutedForever.
         v.mutable_muteaction()->set_muteendtimestamp(-1);
       },
       typeid(ev::Mute)},
      {{"mute", "4916002@s.whatsapp.net"},
       [](Value& v) { v.mutable_muteaction()->set_muted(false); },
       typeid(ev::Mute)},
      {{"star", c, "ABC", "1", "0"}, [](Value& v) { v.mutable_staraction()->set_starred(true); }, typeid(ev::Star)},
      {{"star", c, "ABC", "1"}, [](Value& v) { v.mutable_staraction()->set_starred(true); }, std::nullopt},
      {{"label_jid", "5", c},
       [](Value& v) { v.mutable_labelassociationaction()->set_labeled(true); },
       typeid(ev::LabelAssociationChat)},
      {{"label_jid", "5"}, [](Value& v) { v.mutable_labelassociationaction()->set_labeled(true); }, std::nullopt},
      {{"nct_salt_sync"}, [](Value& v) { v.mutable_nctsaltsyncaction()->set_salt("salt-1"); }, std::nullopt},
      {{"no_such_kind", c}, [](Value&) {}, std::nullopt},
      {{"archive", c}, [](Value& v) { v.mutable_archivechataction()->set_archived(true); }, typeid(ev::Archive)},
      {{"contact", c},
       [](Value& v) {
         v.mutable_contactaction()->set_firstname("Ada");
         v.mutable_contactaction()->set_fullname("Ada Lovelace");
       },
       typeid(ev::Contact)},
      {{"deleteChat", c, "1"}, [](Value& v) { v.mutable_deletechataction(); }, typeid(ev::DeleteChat)},
      {{"clearChat", c, "1", "1"}, [](Value& v) { v.mutable_clearchataction(); }, typeid(ev::ClearChat)},
      {{"label_message", "6", c, "MID", "0", "0"},
       [](Value& v) { v.mutable_labelassociationaction()->set_labeled(true); },
       typeid(ev::LabelAssociationMessage)},
      {{"label_edit", "6"}, [](Value& v) { v.mutable_labeleditaction()->set_name("Six"); }, typeid(ev::LabelEdit)},
      {{"markChatAsRead", c},
       [](Value& v) { v.mutable_markchatasreadaction()->set_read(true); },
       typeid(ev::MarkChatAsRead)},
      {{"setting_unarchiveChats"},
       [](Value& v) { v.mutable_unarchivechatssetting()->set_unarchivechats(true); },
       typeid(ev::UnarchiveChatsSetting)},
  };
  PatchInfo patch;
  patch.Type = "regular";
  for (const auto& k : cases) {
    auto v = std::make_shared<Value>();
    k.fill(*v);
    patch.Mutations.push_back({k.index, 3, v});
  }
  // Encoded against the state the device holds, because the writer has not synced and its own
  // stored state would not match.
  collections_->AddPatch(kOwner, "regular", encode(w, patch, kKeyID, HashState{held.Version, held.Hash}));
  // Marks where the events of this sync begin; the list and the lookups below ignore what came
  // before.
  const size_t from = b->events.size();
  ASSERT_TRUE(b->client->FetchAppState({}, "regular", false, false));

  std::vector<std::type_index> want;
  for (const auto& k : cases) {
    // Each mutation yields its AppState event first and then its typed event, if it has one. A
    // star with a full index adds two entries, a cut one adds only the first.
    want.emplace_back(typeid(ev::AppState));
    if (k.event) want.push_back(*k.event);
  }
  auto got = b->events.types();
  got.erase(got.begin(), got.begin() + static_cast<long>(from));
  // Compares the whole list, so an extra, missing or misplaced event of any type fails the test.
  EXPECT_EQ(got, want);

  auto star = b->events.waitFor<ev::Star>(from);
  ASSERT_TRUE(star);
  EXPECT_EQ(star->MessageID, "ABC");
  // These come from the index parts after the message ID: "1" marks the message as the user's own,
  // and "0" in the sender's place gives an empty JID.
  EXPECT_TRUE(star->IsFromMe);
  EXPECT_TRUE(star->SenderJID.IsEmpty());
  auto label = b->events.waitFor<ev::LabelAssociationChat>(from);
  ASSERT_TRUE(label);
  EXPECT_EQ(label->LabelID, "5");
  EXPECT_EQ(label->JID, chat("4916001"));
  auto deleted = b->events.waitFor<ev::DeleteChat>(from);
  ASSERT_TRUE(deleted);
  // Set by the third index part, "1"; the action itself was left empty.
  EXPECT_TRUE(deleted->DeleteMedia);
  auto labelled = b->events.waitFor<ev::LabelAssociationMessage>(from);
  ASSERT_TRUE(labelled);
  EXPECT_EQ(labelled->MessageID, "MID");
  EXPECT_FALSE(labelled->Timestamp.IsZero());  // the time the writer encoded the change at

  auto& st = *b->client->Store;
  auto muted = st.ChatSettings()->GetChatSettings({}, chat("4916001"));
  ASSERT_TRUE(muted);
  // The mute and archive entries name the same chat, so both must be present in its settings: the
  // later one may not wipe out the earlier.
  EXPECT_EQ(muted->MutedUntil, store::MutedForever);
  EXPECT_TRUE(muted->Archived);
  auto unmuted = st.ChatSettings()->GetChatSettings({}, chat("4916002"));
  ASSERT_TRUE(unmuted);
  // Unmuting is stored as the zero time.
  EXPECT_EQ(unmuted->MutedUntil, types::Time{});
  auto contact = st.Contacts()->GetContact({}, chat("4916001"));
  ASSERT_TRUE(contact);
  EXPECT_EQ(contact->FullName, "Ada Lovelace");
  auto salt = st.NCTSalt()->GetNCTSalt({});
  ASSERT_TRUE(salt && *salt);
  EXPECT_EQ(**salt, util::toBytes("salt-1"));
}

// A first sync of a collection that holds only contacts: they have to appear in the store while
// the recorder sees nothing but the completion.
TEST_F(AppStateClientTest, AFullSyncOfContactsStoresThemInBulkWithoutEvents) {
  collections_->SetNotify(false);
  auto b = connect(8);
  auto w = writer(9);
  PatchInfo patch;
  patch.Type = "critical_unblock_low";
  for (int i = 0; i < 3; ++i) {
    auto v = std::make_shared<WAWebProtobufSyncAction::SyncActionValue>();
    v->mutable_contactaction()->set_fullname("Contact " + std::to_string(i));
    patch.Mutations.push_back({{"contact", "491700" + std::to_string(i) + "@s.whatsapp.net"}, 2, v});
  }
  // All three contacts travel in one patch, the collection's first.
  write(w, patch);
  const size_t from = b->events.size();
  ASSERT_TRUE(b->client->FetchAppState({}, "critical_unblock_low", false, false));
  auto got = b->events.types();
  got.erase(got.begin(), got.begin() + static_cast<long>(from));
  // An exact comparison: a single contact or AppState event among the results would fail it.
  EXPECT_EQ(got, std::vector<std::type_index>{typeid(ev::AppStateSyncComplete)});
  for (int i = 0; i < 3; ++i) {
    auto c = b->client->Store->Contacts()->GetContact({}, chat("491700" + std::to_string(i)));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->FullName, "Contact " + std::to_string(i));
  }
}

// Takes the state reached patch by patch on one device as the reference, then lets two new devices
// start from a snapshot on the media hosts, one intact and one tampered with.
TEST_F(AppStateClientTest, AFullSyncFromASnapshotOnTheMediaHostsRestoresTheStateAndATamperedOneIsRefused) {
  collections_->SetNotify(false);
  auto m = peer::MediaServer::Start();
  ASSERT_TRUE(m) << m.error().message();
  // Set before the first connect, because options() hands the media server to the service when a
  // session starts.
  media_ = std::move(*m);
  auto w = writer(9);
  const std::string name = "critical_unblock_low";
  // Builds one patch with a contact mutation for each pair of user and full name.
  auto contacts = [&](std::vector<std::pair<std::string, std::string>> entries) {
    PatchInfo patch;
    patch.Type = name;
    for (const auto& [user, full] : entries) {
      auto v = std::make_shared<WAWebProtobufSyncAction::SyncActionValue>();
      v->mutable_contactaction()->set_fullname(full);
      patch.Mutations.push_back({{"contact", user + "@s.whatsapp.net"}, 2, v});
    }
    return patch;
  };
  // A device that syncs patch by patch holds the state the snapshot must restore; the second
  // patch builds on the state it reached after the first.
  auto reference = connect(7);
  write(w, contacts({{"4917000", "Anna"}, {"4917001", "Ben"}}));
  ASSERT_TRUE(reference->client->FetchAppState({}, name, false, false));
  // The writer has not synced, so the second patch has to be encoded against the state the
  // reference device reached.
  const auto afterFirst = stored(*reference->client, name);
  collections_->AddPatch(
      kOwner, name, encode(w, contacts({{"4917002", "Cleo"}}), kKeyID, HashState{afterFirst.Version, afterFirst.Hash}));
  ASSERT_TRUE(reference->client->FetchAppState({}, name, false, false));
  const auto patched = stored(*reference->client, name);
  // Confirms that both patches are in before the snapshot cases start, since version and hash are
  // compared with this state.
  ASSERT_EQ(patched.Version, 2u);

  // Turned on only now, after the reference device has finished its syncs from patches.
  collections_->ServeSnapshots(media_);
  struct Case {
    uint16_t device;
    bool tamper;
  };
  // Each case connects a device that has no state for the collection yet, so nothing it ends up
  // with can come from an earlier sync.
  for (const auto& tc : std::vector<Case>{{8, false}, {10, true}}) {
    collections_->ServeSnapshots(media_, tc.tamper);
    auto d = connect(tc.device);
    socket::HTTPClient http;
    // The media hosts present certificates from the test's own authority, which the client's HTTP
    // settings have to accept for the download to work.
    http.TrustedCAs = media_->TrustedCAs();
    d->client->SetMediaHTTPClient(http);
    // The growth of this count shows that the snapshot really was fetched from the media hosts,
    // also in the tampered case, where the refusal must come after the download.
    const size_t downloads = media_->Requests().size();
    auto r = d->client->FetchAppState({}, name, true, false);
    EXPECT_GT(media_->Requests().size(), downloads) << tc.device;
    const auto got = stored(*d->client, name);
    auto anna = d->client->Store->Contacts()->GetContact({}, chat("4917000"));
    // The lookup succeeds for an unknown contact too; Found tells whether there is one.
    ASSERT_TRUE(anna);
    if (tc.tamper) {
      EXPECT_FALSE(r);
      // Neither a version nor a contact may remain from a refused snapshot.
      EXPECT_EQ(got.Version, 0u);
      EXPECT_FALSE(anna->Found);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(got.Version, patched.Version);
    // An equal hash ties the restored state to the one built from patches; the two names then show
    // that contacts from both patches were stored.
    EXPECT_EQ(got.Hash, patched.Hash);
    EXPECT_EQ(anna->FullName, "Anna");
    auto cleo = d->client->Store->Contacts()->GetContact({}, chat("4917002"));
    ASSERT_TRUE(cleo);
    EXPECT_EQ(cleo->FullName, "Cleo");
  }
}

}  // namespace
}  // namespace parlo::testsupport

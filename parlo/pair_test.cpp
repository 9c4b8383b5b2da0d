// Device linking against the protocol test peer playing the account's primary phone.
#include <future>

#include "parlo/internal/pairing.h"
#include "parlo/internals.h"
#include "parlo/pair_fixture_test.h"
#include "parlo/store/client_payload.h"
#include "parlo/util/base64.h"
#include "parlo/util/random.h"
#include "testing/eventually.h"
#include "testing/parlo/client_test_support.h"
#include "testing/service_env.h"
#include "waCompanionReg/WACompanionReg.pb.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

using meridian::testing::eventually;

namespace parlo {
namespace {

// Links a companion device against a test peer that acts as the account's phone, then checks the
// outcome from several sides: the client's events, the nodes the peer received, the device in
// memory and the rows on disk. Tests usually obtain an unlinked client `u`, set faults or flags on
// `u.phone`, and only then start linking, because the phone builds its messages from those
// settings. The parameterised test runs each way of linking on SQLite and PostgreSQL; the others
// cover refusals, failed saves, passkey expiry, QR contents and acknowledgements. Where a test
// expects a second event of one type, it notes `events.size()` first and waits from that mark.
enum class Method { QR, Code, Passkey };
struct LinkCase {
  Method method;
  // False runs the case on the fixture's own `container_`, true on a container opened from
  // MERIDIAN_TEST_POSTGRES_URL.
  bool postgres;
};

// Indexes `kMethods` by the enum's value, so the array must keep the order of `Method`.
// `{Method::Code, true}` has index 1 and gives "CodePostgres". GoogleTest needs such names to be
// unique and free of spaces and dashes.
std::string caseName(const LinkCase& c) {
  static const char* const kMethods[] = {"QR", "Code", "Passkey"};
  return std::string(kMethods[static_cast<int>(c.method)]) + (c.postgres ? "Postgres" : "SQLite");
}

// Adds the parameter to the same fixture that the plain `TEST_F` tests use, so the linking helpers
// are shared by both kinds of test.
class LinkTest : public PairTest, public ::testing::WithParamInterface<LinkCase> {};

// Every way in links the device, restarts into a login as that device and survives a
// process restart in both device stores.
TEST_P(LinkTest, LinksRestartsAndStaysLinked) {
  const LinkCase c = GetParam();
  // Stays null in the SQLite cases; later steps test it to decide which database to reopen and
  // whether there is a PostgreSQL container to close.
  std::shared_ptr<store::sqlstore::Container> pg;
  if (c.postgres) {
    auto url = meridian::testing::ServiceEnv::require("MERIDIAN_TEST_POSTGRES_URL");
    if (!url) GTEST_SKIP() << "PostgreSQL is not running";
    auto opened = store::sqlstore::Container::New({}, "postgres", *url);
    ASSERT_TRUE(opened) << opened.error().message();
    pg = *opened;
  }
  auto& container = pg ? pg : container_;
  auto log = std::make_shared<RecordingLogger>();
  auto u = unlinked(container->NewDevice(), log);
  // Copied before linking starts, since two of the three methods replace the secret in the store.
  const util::Bytes advBefore = u.client->Store->AdvSecretKey;
  switch (c.method) {
    case Method::QR:
      showQRAndScan(u);
      break;
    case Method::Code:
      linkByCode(u);
      break;
    case Method::Passkey:
      linkByPasskey(u);
      break;
  }
  auto success = u.events.waitFor<events::PairSuccess>();
  ASSERT_TRUE(success);
  EXPECT_EQ(success->ID, u.phone->DeviceJID);
  EXPECT_EQ(success->LID, u.phone->DeviceLID);
  EXPECT_EQ(success->BusinessName, "Test Shop");
  ASSERT_TRUE(u.phone->WaitLinked()) << ::testing::PrintToString(u.phone->Problems());
  EXPECT_TRUE(u.phone->Problems().empty()) << ::testing::PrintToString(u.phone->Problems());
  // A QR code hands the existing secret to the phone, so it may stay as it was. Linking by code or
  // passkey must put a new secret in its place.
  if (c.method != Method::QR) {
    EXPECT_NE(u.client->Store->AdvSecretKey, advBefore);
  }
  expectLoginAsLinked(u, u.events.size());
  // A fatal assertion inside a helper returns from that helper alone, so the test has to stop
  // itself before it goes on with a client that never logged in.
  if (HasFatalFailure()) return;
  // Keys and secrets of linking never reach the log, in any form.
  for (const auto& secret : {advBefore, u.client->Store->AdvSecretKey,
                             util::Bytes(u.client->Store->NoiseKey.Pub.begin(), u.client->Store->NoiseKey.Pub.end())}) {
    // Each secret is searched for in both Base64 and hex, the two text forms in which bytes would
    // likely be printed. The secret from before linking is included as well as the current one.
    EXPECT_EQ(log->count(util::Base64Encode(secret)), 0u);
    EXPECT_EQ(log->count(util::hexEncode(secret)), 0u);
  }
  EXPECT_EQ(log->count("ref-1"), 0u);
  // Guards the zero counts above: a logger that recorded nothing would pass them too.
  EXPECT_GT(log->count("Successfully paired"), 0u);

  auto& d = *u.client->Store;
  ASSERT_EQ(d.ID(), u.phone->DeviceJID);
  ASSERT_TRUE(d.Account());
  EXPECT_EQ(d.Account()->accountsignaturekey(),
            std::string(u.phone->AccountKey.Pub.begin(), u.phone->AccountKey.Pub.end()));
  EXPECT_EQ(d.Account()->devicesignature().size(), 64u);
  // The primary phone is device 0 of the account, hence the ":0" after the LID user. Its identity
  // is the account key that signed this device.
  auto primary =
      d.Identities()->IsTrustedIdentity({}, u.phone->DeviceLID.SignalAddressUser() + ":0",
                                        util::Bytes(u.phone->AccountKey.Pub.begin(), u.phone->AccountKey.Pub.end()));
  EXPECT_TRUE(primary && *primary);
  // A store that accepts any key for an address it does not know would pass the check above as
  // well. Offering 32 bytes of 7 for the same address must fail, which shows that a key really is
  // on record there.
  auto other = d.Identities()->IsTrustedIdentity({}, u.phone->DeviceLID.SignalAddressUser() + ":0", util::Bytes(32, 7));
  EXPECT_TRUE(other && !*other) << "the primary device's key was not stored";

  // The process restarts: a new store on the same database and a new client.
  u.client->Disconnect();
  // Opened while the first container still exists, so what is read below has to come from the
  // database and not from the `Device` object that was just linked.
  std::shared_ptr<store::sqlstore::Container> reopened;
  if (pg) {
    reopened = *store::sqlstore::Container::New({}, "postgres",
                                                *meridian::testing::ServiceEnv::get("MERIDIAN_TEST_POSTGRES_URL"));
  } else {
    reopened = *store::sqlstore::Container::New({}, "sqlite3", "file:" + dir_ + "/store.db?_pragma=foreign_keys(1)");
  }
  auto back = reopened->GetDevice({}, u.phone->DeviceJID);
  ASSERT_TRUE(back && *back);
  auto& device = **back;
  EXPECT_EQ(device.LID(), u.phone->DeviceLID);
  EXPECT_EQ(device.BusinessName(), "Test Shop");
  EXPECT_EQ(device.Platform(), "android");
  ASSERT_TRUE(device.Account());
  // Comparing the serialised bytes covers each field of the signed identity at once, including
  // both signatures.
  EXPECT_EQ(device.Account()->SerializeAsString(), d.Account()->SerializeAsString());
  EXPECT_EQ(device.AdvSecretKey, d.AdvSecretKey);

  EventRecorder events;
  // Built on the reloaded device, so the login below depends on the stored keys and address alone.
  auto again = newClient(*u.peer, *back, events);
  ASSERT_TRUE(again->Connect());
  // `Connect` comes first and the peer serves that connection afterwards; the `Connected` event
  // can only be awaited once the peer is answering.
  auto svc = serveNext(*u.peer, stocked());
  ASSERT_TRUE(events.waitFor<events::Connected>());
  WAWebProtobufsWa6::ClientPayload payload;
  // The payload the client sent in its handshake. A username equal to the phone's user shows a
  // login as the linked device instead of a new registration.
  auto raw = svc->session().ClientPayload();
  ASSERT_TRUE(payload.ParseFromArray(raw.data(), static_cast<int>(raw.size())));
  EXPECT_EQ(std::to_string(payload.username()), u.phone->DeviceJID.User);
  again->Disconnect();
  // The PostgreSQL database outlives the test, so the device is removed before the containers
  // close; otherwise its row would remain for the next run.
  EXPECT_TRUE((*back)->Delete({}));
  if (reopened) (void)reopened->Close();
  if (pg) (void)pg->Close();
}

// Three methods times two databases gives six cases, and the last argument names them through
// `caseName`, for example "QRSQLite" for the first.
INSTANTIATE_TEST_SUITE_P(Ways, LinkTest,
                         ::testing::Values(LinkCase{Method::QR, false}, LinkCase{Method::Code, false},
                                           LinkCase{Method::Passkey, false}, LinkCase{Method::QR, true},
                                           LinkCase{Method::Code, true}, LinkCase{Method::Passkey, true}),
                         [](const auto& info) { return caseName(info.param); });

// The checks of the signed identity refuse it; the device stays unlinked in memory and on disk.
TEST_F(PairTest, RefusedIdentitiesLeaveTheDeviceUnlinked) {
  struct Case {
    PhoneFault fault;
    // Refuses through the client's own `PrePairCallback` while the phone's identity stays valid,
    // so the refusal comes from the application and not from a signature check.
    bool rejectLocally;
    const ErrorCode* err;
    // Code and text of the error the phone receives: a bad signature or HMAC gives 401, a local
    // refusal 500.
    const char* answer;
  } cases[] = {
      {PhoneFault::TamperedIdentity, false, &ErrPairInvalidDeviceSignature, "401 signature-mismatch"},
      {PhoneFault::WrongHMAC, false, &ErrPairInvalidDeviceIdentityHMAC, "401 hmac-mismatch"},
      {PhoneFault::None, true, &ErrPairRejectedLocally, "500 internal-error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err->text);
    // The callback is installed through the setup function, so it is in place before a
    // pair-success can arrive.
    auto u = unlinked(nullptr, nullptr, [&](Client& cli) {
      if (c.rejectLocally)
        cli.PrePairCallback = [](const types::JID&, const std::string&, const std::string&) { return false; };
    });
    // Must be set before the scan, because the scan makes the phone send the identity that the
    // fault spoils.
    u.phone->Fault = c.fault;
    showQRAndScan(u);
    auto failed = u.events.waitFor<events::PairError>();
    ASSERT_TRUE(failed);
    ASSERT_TRUE(failed->Error);
    EXPECT_TRUE(failed->Error->is(*c.err)) << failed->Error->message();
    // The phone has to see the refusal too; a false result here means that it did not come to
    // regard the device as linked.
    EXPECT_FALSE(u.phone->WaitLinked());
    EXPECT_EQ(u.phone->PairErrorAnswer(), c.answer);
    EXPECT_EQ(u.events.count<events::PairSuccess>(), 0u);
    // Address, account and paired state are checked separately, as a refusal that came too late
    // could leave one of them set.
    EXPECT_FALSE(u.client->Store->ID());
    EXPECT_FALSE(u.client->Store->Account());
    EXPECT_FALSE(u.client->paired());
    auto onDisk = container_->GetAllDevices({});
    ASSERT_TRUE(onDisk);
    EXPECT_TRUE(onDisk->empty());
    EXPECT_FALSE(u.client->IsConnected());
  }
}

// Hosted accounts and devices sign and authenticate under their own prefix.
TEST_F(PairTest, HostedIdentitiesUseTheirPrefixes) {
  // Three of the four combinations; the remaining one, with neither side hosted, is what tests run
  // when they leave both flags alone. The two flags vary separately because the account and the
  // device each sign with a prefix of their own.
  for (auto [account, device] : {std::pair{true, false}, std::pair{false, true}, std::pair{true, true}}) {
    SCOPED_TRACE(::testing::Message() << "hosted account " << account << ", hosted device " << device);
    auto u = unlinked();
    u.phone->HostedAccount = account;
    u.phone->HostedDevice = device;
    showQRAndScan(u);
    ASSERT_TRUE(u.events.waitFor<events::PairSuccess>());
    ASSERT_TRUE(u.phone->WaitLinked()) << ::testing::PrintToString(u.phone->Problems());
    expectLoginAsLinked(u, u.events.size());
  }
}

// A save that fails leaves nothing of the new identity behind in memory either.
TEST_F(PairTest, AFailedSaveLeavesTheDeviceUnlinked) {
  // The test keeps its own pointer to the device so that it can inspect the object after the save
  // has failed.
  auto device = container_->NewDevice();
  auto u = unlinked(device, nullptr, [this](Client& c) {
    // Closing the database here places the failure exactly between the checks and the save: the
    // callback runs once the identity has been received, and returning true lets pairing go on to
    // a store that can no longer be written.
    c.PrePairCallback = [this](const types::JID&, const std::string&, const std::string&) {
      (void)container_->Close();
      return true;
    };
  });
  showQRAndScan(u);
  auto failed = u.events.waitFor<events::PairError>();
  ASSERT_TRUE(failed && failed->Error);
  // The type of the error separates a database failure from a refused identity, which the tests
  // above recognise by error code.
  ASSERT_TRUE(failed->Error->as<PairDatabaseError>()) << failed->Error->message();
  EXPECT_EQ(failed->Error->as<PairDatabaseError>()->Message, "failed to save device store");
  EXPECT_FALSE(u.phone->WaitLinked());
  EXPECT_EQ(u.phone->PairErrorAnswer(), "500 internal-error");
  // These fields are filled in for the save, so a failed save has to take them back; otherwise the
  // device would look linked in memory with no row behind it.
  EXPECT_FALSE(device->ID());
  EXPECT_FALSE(device->Account());
  EXPECT_TRUE(device->LID().IsEmpty());
  EXPECT_TRUE(device->BusinessName().empty());
  EXPECT_FALSE(u.client->paired());
  // `container_` was closed in the callback, so the file is read through a second container.
  auto reopened = store::sqlstore::Container::New({}, "sqlite3", "file:" + dir_ + "/store.db?_pragma=foreign_keys(1)");
  ASSERT_TRUE(reopened);
  auto onDisk = (*reopened)->GetAllDevices({});
  ASSERT_TRUE(onDisk);
  EXPECT_TRUE(onDisk->empty());
  (void)(*reopened)->Close();
  container_.reset();
}

// A failed save leaves no stores of the refused address behind: pairing the same device
// again stores its keys under the new address.
TEST_F(PairTest, PairingAgainAfterAFailedSaveStoresTheKeysOfTheNewAddress) {
  auto device = container_->NewDevice();
  auto u = unlinked(device);
  const types::JID refused = u.phone->DeviceJID;
  // The trigger aborts an insert for this one address and lets others pass. The same open database
  // can thus fail the first pairing and accept the second.
  ASSERT_TRUE(
      container_->DB()->exec({}, "CREATE TRIGGER refuse_address BEFORE INSERT ON parlo_device WHEN NEW.jid = '" +
                                     refused.String() + "' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  // The code is kept because the second attempt scans it again.
  const std::string code = showQRAndScan(u);
  auto failed = u.events.waitFor<events::PairError>();
  ASSERT_TRUE(failed && failed->Error);
  ASSERT_TRUE(failed->Error->as<PairDatabaseError>()) << failed->Error->message();
  EXPECT_EQ(failed->Error->as<PairDatabaseError>()->Message, "failed to save device store");
  EXPECT_FALSE(device->ID());

  // The failed attempt ended the connection; the next one links with another device number.
  ASSERT_FALSE(u.client->IsConnected());
  // Changing the device number in both addresses gives a `jid` that the trigger no longer matches.
  // If the first attempt used device 5, the second uses 6.
  u.phone->DeviceJID.Device = refused.Device + 1;
  u.phone->DeviceLID.Device = refused.Device + 1;
  // Taken before reconnecting, so the waits below skip the QR event of the first attempt.
  const size_t mark = u.events.size();
  auto again = u.client->Connect();
  ASSERT_TRUE(again) << again.error().message();
  u.svc = serveNext(*u.peer, phoneOptions(u.phone, false));
  ASSERT_TRUE(u.svc);
  u.svc->SendNode(PrimaryPhone::PairDeviceRequest({"ref-7", "ref-8", "ref-9", "ref-10", "ref-11", "ref-12"}));
  ASSERT_TRUE(u.events.waitFor<events::QR>(mark));
  ASSERT_TRUE(u.phone->ScanQR(*u.svc, code));
  auto paired = u.events.waitFor<events::PairSuccess>(mark);
  // The first attempt already left one `PairError`, so only a count above one means that the
  // second pairing failed as well.
  ASSERT_TRUE(paired) << (u.events.count<events::PairError>() > 1 ? "the second pairing failed" : "no answer");
  ASSERT_TRUE(device->ID());
  EXPECT_EQ(device->ID()->String(), u.phone->DeviceJID.String());
  // Key rows are filed under the device's own address. Stores still bound to the refused address
  // would write their row there, and this query would come back empty.
  auto identities = container_->DB()->query({}, "SELECT their_id FROM parlo_identity_keys WHERE our_jid=$1",
                                            {device->ID()->String()});
  ASSERT_TRUE(identities) << identities.error().message();
  ASSERT_EQ(identities->size(), 1u);
  EXPECT_EQ((*identities)[0].text(0).value_or(""), u.phone->DeviceLID.SignalAddressUser() + ":0");
}

// A linked device keeps its identity and its session when a pair-success arrives.
TEST_F(PairTest, PairSuccessForALinkedDeviceIsRefused) {
  // This phone is not connected to anything; it only builds and signs the pair-success node.
  auto phone = std::make_shared<PrimaryPhone>();
  auto [p, events, c, svc] = loggedIn(stocked());
  const auto idBefore = c->Store->ID();
  const auto accountBefore = c->Store->Account()->SerializeAsString();
  // Signed for the device's real identity key and secret, so the refusal must come from the device
  // being linked already and not from a failed signature or HMAC.
  Node ps = phone->PairSuccess(phone->SignedIdentity(c->Store->IdentityKey.Pub, c->Store->AdvSecretKey));
  svc->SendNode(ps);
  auto failed = events.waitFor<events::PairError>();
  ASSERT_TRUE(failed && failed->Error);
  EXPECT_TRUE(failed->Error->is(ErrPairAlreadyLinked));
  // Matched by id because a logged-in client sends other nodes on the same connection.
  auto answer = svc->Next(
      [&](const Node& n) { return n.AttrGetter().OptionalString("id") == ps.AttrGetter().OptionalString("id"); });
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->AttrGetter().OptionalString("type"), "error");
  EXPECT_EQ(answer->GetChildByTag({"error"}).AttrGetter().OptionalString("code"), "500");
  EXPECT_EQ(c->Store->ID(), idBefore);
  EXPECT_EQ(c->Store->Account()->SerializeAsString(), accountBefore);
  // Read back from the database, since a refused pairing could leave memory unchanged and still
  // have overwritten the row.
  auto stored = container_->GetDevice({}, *idBefore);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->Account()->SerializeAsString(), accountBefore);
  // Unlike a failed pairing of an unlinked device, this refusal must not end the connection.
  EXPECT_TRUE(c->IsConnected());
}

// Linking notifications that must not be acted upon change nothing and send nothing.
TEST_F(PairTest, IgnoredAndRefusedLinkingNotifications) {
  struct Case {
    const char* name;
    Method method;
    // Sends the notification from an ordinary user's address instead of the server's, with its
    // content otherwise intact.
    bool fromOtherSender;
    PhoneFault fault;
    // The expected log line, which tells apart a notification that was ignored and one that was
    // handled and failed.
    const char* logLine;
  } cases[] = {
      {"code from a user", Method::Code, true, PhoneFault::None, "Ignoring code pair notification from non-server JID"},
      {"short primary key", Method::Code, false, PhoneFault::ShortPrimaryKey,
       "Failed to handle code pair notification: unexpected length of primary_identity_pub: 31"},
      {"passkey from a user", Method::Passkey, true, PhoneFault::None,
       "Ignoring passkey notification from non-server JID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<RecordingLogger>();
    auto u = unlinked(nullptr, log);
    u.phone->Fault = c.fault;
    if (c.fromOtherSender) u.phone->NotificationFrom = types::NewJID("4915199999", types::DefaultUserServer);
    const util::Bytes adv = u.client->Store->AdvSecretKey;
    if (c.method == Method::Code) {
      linkByCode(u);
    } else {
      u.phone->RequestPasskey(*u.svc, kPasskeyOptions);
    }
    // The notification is acknowledged whatever its handling.
    ASSERT_TRUE(u.svc->Next([](const Node& n) { return n.Tag == "ack"; }));
    // An acknowledgement does not show that the handling is over, so the test waits for the log
    // line before it looks at the state. Checking earlier could pass merely because nothing had
    // happened yet.
    ASSERT_TRUE(advanceUntil([&] { return log->count(c.logLine) == 1; }, std::chrono::milliseconds(0), 4000));
    // Successful linking by code or passkey replaces this secret, so an unchanged value shows that
    // the notification was dropped before that step.
    EXPECT_EQ(u.client->Store->AdvSecretKey, adv);
    EXPECT_EQ(u.events.count<events::PairPasskeyRequest>(), 0u);
    // The stage has to be checked as well as the tag, because the registration sent by `PairPhone`
    // uses the same tag. With no waiting time, the search covers what has already arrived.
    EXPECT_FALSE(u.svc->Next(
        [](const Node& n) {
          return n.GetOptionalChildByTag({"link_code_companion_reg"}).found &&
                 n.GetChildByTag({"link_code_companion_reg"}).AttrGetter().OptionalString("stage") ==
                     "companion_finish";
        },
        std::chrono::milliseconds(0)));
    EXPECT_FALSE(u.client->Store->ID());
  }
}

// Without a fresh handoff key (300 s after the request) the user confirms the code shown.
TEST_F(PairTest, PasskeyAfterTheHandoffKeyExpiredNeedsTheUsersConfirmation) {
  auto u = unlinked();
  // Before a request there is nothing to confirm. The same message comes back at the end of the
  // test, after the cache has been used up.
  auto early = u.client->SendPasskeyConfirmation({});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "no passkey linking cache available");
  u.phone->RequestPasskey(*u.svc, kPasskeyOptions);
  ASSERT_TRUE(u.events.waitFor<events::PairPasskeyRequest>());
  // The jump also lets a keepalive ping time out; without auto-reconnect that is only reported
  // and linking goes on over this connection.
  u.client->EnableAutoReconnect = false;
  clock_.advance(std::chrono::seconds(300));
  u.phone->Fault = PhoneFault::None;
  // The continuation stays unanswered until the confirmation is checked below.
  ASSERT_TRUE(u.client->SendPasskeyResponse({}, assertion()));
  // With the key expired, the client must leave out the proof that would have let the phone skip
  // the user's check.
  EXPECT_FALSE(u.phone->SawHandoffProof());
  auto conf = u.events.waitFor<events::PairPasskeyConfirmation>();
  ASSERT_TRUE(conf);
  EXPECT_FALSE(conf->SkipHandoffUX);
  // Client and phone work out the code separately; the user's comparison means something only if
  // both arrive at the same one.
  EXPECT_EQ(conf->Code, u.phone->PasskeyConfirmationCode());
  ASSERT_TRUE(u.client->SendPasskeyConfirmation({}));
  // The first confirmation consumes the cache, so a repeated call fails as if no passkey request
  // had come.
  auto again = u.client->SendPasskeyConfirmation({});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "no passkey linking cache available");
  ASSERT_TRUE(u.events.waitFor<events::PairSuccess>());
  ASSERT_TRUE(u.phone->WaitLinked()) << ::testing::PrintToString(u.phone->Problems());
  expectLoginAsLinked(u, u.events.size());
}

// Follows a passkey request whose embedded options cannot be parsed up to a continuation with a
// primary key of 31 bytes, and checks that the client stops there without linking.
TEST_F(PairTest, PasskeyOptionsAreFetchedAndAShortPrimaryKeyIsRefused) {
  auto u = unlinked();
  const util::Bytes adv = u.client->Store->AdvSecretKey;
  // Options that do not parse are fetched instead.
  u.phone->RequestPasskey(*u.svc, kPasskeyOptions, "{not json");
  auto req = u.events.waitFor<events::PairPasskeyRequest>();
  ASSERT_TRUE(req && req->PublicKey);
  EXPECT_EQ(req->PublicKey->RelyingPartID, "whatsapp.com");
  // The secret is replaced as soon as the request is handled, before the user has answered the
  // passkey prompt.
  EXPECT_NE(u.client->Store->AdvSecretKey, adv);
  ASSERT_TRUE(u.svc->Next([](const Node& n) { return n.GetOptionalChildByTag({"passkey_request_options"}).found; }));

  // Set only now, so that the request above is handled normally and the fault affects the
  // continuation alone.
  u.phone->Fault = PhoneFault::ShortPrimaryKey;
  ASSERT_TRUE(u.client->SendPasskeyResponse({}, assertion()));
  auto failed = u.events.waitFor<events::PairPasskeyError>();
  ASSERT_TRUE(failed);
  // Marks the failure as belonging to the step after the passkey response, not to the initial
  // request.
  EXPECT_TRUE(failed->Continuation);
  ASSERT_TRUE(failed->Error);
  EXPECT_EQ(failed->Error->message(),
            "failed to parse passkey continuation notification: unexpected public key length 31 primary ephemeral "
            "identity");
  EXPECT_FALSE(u.svc->Next([](const Node& n) { return n.GetOptionalChildByTag({"companion_nonce"}).found; },
                           std::chrono::milliseconds(0)));
  // The message differs from "no passkey linking cache available": the request did create a cache,
  // but the refused continuation never gave it a key.
  auto confirm = u.client->SendPasskeyConfirmation({});
  ASSERT_FALSE(confirm);
  EXPECT_EQ(confirm.error().message(), "passkey linking cache does not have an encryption key yet");
  EXPECT_FALSE(u.client->Store->ID());
}

// Checks the number after removing its formatting. "+49 (151) 1" leaves 491511, six digits and one
// too few; "0151 1234567" is long enough but starts with the zero of a national number.
TEST_F(PairTest, PhoneNumbersAreCheckedBeforeRegistering) {
  struct Case {
    const char* phone;
    const ErrorCode* err;
  } cases[] = {
      {"+49 (151) 1", &ErrPhoneNumberTooShort},
      {"0151 1234567", &ErrPhoneNumberIsNotInternational},
  };
  EventRecorder events;
  auto peer = startPeer();
  // The client is never connected, so `ErrNotConnected` at the end shows that a number got past
  // the checks.
  auto c = newClient(*peer, container_->NewDevice(), events);
  for (const auto& tc : cases) {
    auto r = c->PairPhone({}, tc.phone, false, "1", "Chrome (Linux)");
    ASSERT_FALSE(r) << tc.phone;
    EXPECT_TRUE(r.error().is(*tc.err)) << r.error().message();
  }
  // Seven digits pass the checks and reach the (absent) connection.
  auto r = c->PairPhone({}, "4915112", false, "1", "Chrome (Linux)");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrNotConnected)) << r.error().message();
}

// Asks for a linking code and inspects the node that reaches the peer. The number "+49 151
// 1234567" must arrive as the user 491511234567, without the plus sign and spaces.
TEST_F(PairTest, RegistrationCarriesItsNodesInOrder) {
  auto u = unlinked();
  ASSERT_TRUE(u.client->PairPhone({}, "+49 151 1234567", false, "1", "Chrome (Linux)"));
  auto hello = u.svc->Next([](const Node& n) { return n.GetOptionalChildByTag({"link_code_companion_reg"}).found; });
  ASSERT_TRUE(hello);
  const Node& reg = hello->GetChildByTag({"link_code_companion_reg"});
  EXPECT_EQ(reg.AttrGetter().OptionalString("should_show_push_notification"), "false");
  EXPECT_EQ(reg.AttrGetter().OptionalJIDOrEmpty("jid"), types::NewJID("491511234567", types::DefaultUserServer));
  std::vector<std::string> tags;
  for (const auto& ch : reg.GetChildren()) tags.push_back(ch.Tag);
  // Comparing whole vectors fixes the order and also fails on a missing or additional child.
  EXPECT_EQ(tags, (std::vector<std::string>{"link_code_pairing_wrapped_companion_ephemeral_pub",
                                            "companion_server_auth_key_pub", "companion_platform_id",
                                            "companion_platform_display", "link_code_pairing_nonce"}));
  EXPECT_TRUE(u.phone->Problems().empty()) << ::testing::PrintToString(u.phone->Problems());
}

// The QR payload: the references in order, the device's keys and the companion kind.
TEST_F(PairTest, PairDeviceGivesOneCodePerReference) {
  // Both settings are shared by the whole process, so they are saved here and put back at the end
  // for the tests that follow.
  const auto propsBefore = store::DeviceProps();
  const auto payloadBefore = store::BaseClientPayload();
  struct Case {
    WACompanionReg::DeviceProps::PlatformType platform;
    WAWebProtobufsWa6::ClientPayload::UserAgent::Platform agent;
    // When empty, the client type is derived from the platform and the user agent: DESKTOP gives
    // "c" with MACOS but "9" with WEB. A value set here wins over both, as "x" does over the "1"
    // of the first case.
    const char* override_;
    const char* clientType;
  } cases[] = {
      {WACompanionReg::DeviceProps::CHROME, WAWebProtobufsWa6::ClientPayload::UserAgent::WEB, "", "1"},
      {WACompanionReg::DeviceProps::DESKTOP, WAWebProtobufsWa6::ClientPayload::UserAgent::MACOS, "", "c"},
      {WACompanionReg::DeviceProps::DESKTOP, WAWebProtobufsWa6::ClientPayload::UserAgent::WEB, "", "9"},
      {WACompanionReg::DeviceProps::CHROME, WAWebProtobufsWa6::ClientPayload::UserAgent::WEB, "x", "x"},
  };
  // One client serves the four cases, so the settings have to be read anew for each request and
  // not once when the client is created.
  auto u = unlinked();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clientType);
    store::UpdateDeviceProps([&](auto& p) { p.set_platformtype(c.platform); });
    store::UpdateBaseClientPayload([&](auto& p) { p.mutable_useragent()->set_platform(c.agent); });
    u.client->QRClientType = c.override_;
    const std::string id = "pd-" + std::to_string(++n);
    Node req = PrimaryPhone::PairDeviceRequest({"r1"}, id);
    // The first child of the request holds the references, and further ones are added to its list
    // directly.
    auto& refs = std::get<std::vector<Node>>(std::get<std::vector<Node>>(req.Content)[0].Content);
    // A reference whose content is an address instead of bytes, followed by a node with another
    // tag. Both must be skipped, so four children yield two codes, "r1" and "r2".
    refs.push_back(Node{"ref", {}, types::ServerJID});
    refs.push_back(Node{"other", {}, util::toBytes("r9")});
    refs.push_back(Node{"ref", {}, util::toBytes("r2")});
    const size_t from = u.events.size();
    u.svc->SendNode(req);
    auto ack = u.svc->Next([&](const Node& a) { return a.AttrGetter().OptionalString("id") == id; });
    ASSERT_TRUE(ack);
    // The whole attribute map is compared, so an additional attribute in the answer fails as well.
    EXPECT_EQ(ack->Attrs, (binary::AttrMap{{"to", types::ServerJID}, {"id", id}, {"type", std::string("result")}}));
    auto qr = u.events.waitFor<events::QR>(from);
    ASSERT_TRUE(qr);
    ASSERT_EQ(qr->Codes.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      auto parsed = testsupport::peer::ParseQRCode(qr->Codes[i]);
      ASSERT_TRUE(parsed) << parsed.error().message();
      EXPECT_EQ(parsed->host, "wa.me");
      EXPECT_EQ(parsed->ref, i == 0 ? "r1" : "r2");
      EXPECT_EQ(parsed->noisePub, u.client->Store->NoiseKey.Pub);
      EXPECT_EQ(parsed->identityPub, u.client->Store->IdentityKey.Pub);
      EXPECT_EQ(parsed->advSecret, u.client->Store->AdvSecretKey);
      EXPECT_EQ(parsed->clientType, c.clientType);
    }
  }
  store::UpdateDeviceProps([&](auto& p) { p = propsBefore; });
  store::UpdateBaseClientPayload([&](auto& p) { p = payloadBefore; });
}

// Pins the encoding with worked values. The bytes 0x61 to 0x65 split into the 5-bit groups 12, 5,
// 17, 6, 6, 25, 3, 5, which pick D, 6, J, 7, 7, S, 4, 6 from the alphabet. The dash is added by a
// separate step, after four characters.
TEST(LinkingCode, AlphabetAndFormat) {
  const uint8_t letters[] = {0x61, 0x62, 0x63, 0x64, 0x65};
  EXPECT_EQ(linkingBase32(letters), "D6J77S46");
  EXPECT_EQ(formatLinkingCode(linkingBase32(letters)), "D6J7-7S46");
  const uint8_t zeros[5] = {};
  // Group 0 is the character "1", so forty zero bits give eight of them.
  EXPECT_EQ(linkingBase32(zeros), "11111111");
  const uint8_t one[] = {0xff};
  // Eight one-bits fill one group (31, "Z") and three bits of the next, which is completed with
  // zeros to 11100 (28, "W"). Six "=" pad the block to eight characters.
  EXPECT_EQ(linkingBase32(one), "ZW======");
  for (int i = 0; i < 50; ++i) {
    auto k = generateCompanionEphemeralKey();
    ASSERT_EQ(k.code.size(), 8u);
    EXPECT_EQ(k.code.find_first_not_of(LinkingBase32Alphabet), std::string::npos) << k.code;
    // A salt of 32 bytes, an IV of 16 and the encrypted public key of 32 add up to 80. The key has
    // no padding, so the length is fixed.
    EXPECT_EQ(k.wrapped.size(), 80u);
    // Checked after the assertions, so the rounds for i = 0 to 4 run, five in total.
    if (i > 3) break;  // the key derivation is slow; a few rounds show the shape
  }
}

// Every notification is acknowledged; unknown types are only logged.
TEST_F(PairTest, NotificationsAreAcknowledged) {
  auto log = std::make_shared<RecordingLogger>();
  auto [p, events, c, svc] = loggedIn(stocked(), nullptr, log);
  svc->SendNode(Node{"notification",
                     {{"from", types::ServerJID}, {"id", std::string("n-1")}, {"type", std::string("unknown_kind")}},
                     {}});
  // Has no type at all, which must not prevent the acknowledgement.
  svc->SendNode(Node{"notification", {{"from", types::ServerJID}, {"id", std::string("n-2")}}, {}});
  auto first = svc->Next([](const Node& n) { return n.Tag == "ack"; });
  ASSERT_TRUE(first);
  auto second = svc->Next([](const Node& n) { return n.Tag == "ack"; });
  ASSERT_TRUE(second);
  // Keyed by id so that the checks do not depend on the order in which the two acknowledgements
  // arrive.
  std::map<std::string, Node> acks{{first->AttrGetter().OptionalString("id"), *first},
                                   {second->AttrGetter().OptionalString("id"), *second}};
  ASSERT_EQ(acks.count("n-1"), 1u);
  ASSERT_EQ(acks.count("n-2"), 1u);
  // The acknowledgement mirrors the notification: its tag becomes `class`, its `from` becomes
  // `to`, and the id is copied. The type is copied only if there was one, so the second map below
  // has three entries instead of four.
  EXPECT_EQ(acks.at("n-1").Attrs, (binary::AttrMap{{"class", std::string("notification")},
                                                   {"id", std::string("n-1")},
                                                   {"to", types::ServerJID},
                                                   {"type", std::string("unknown_kind")}}));
  EXPECT_EQ(
      acks.at("n-2").Attrs,
      (binary::AttrMap{{"class", std::string("notification")}, {"id", std::string("n-2")}, {"to", types::ServerJID}}));
  ASSERT_TRUE(advanceUntil([&] { return log->count("Unhandled notification with type unknown_kind") == 1; },
                           std::chrono::milliseconds(0), 4000));
}

}  // namespace
}  // namespace parlo

/*
 * Sets up a client without a linked account against a test peer, and drives it through linking by
 * QR code, phone code or passkey. A test calls unlinked() first, then one of the linking helpers,
 * and last expectLoginAsLinked(), which serves the following connection. The Unlinked value
 * carries the state between these calls, and its phone plays the primary device on both
 * connections.
 */
#pragma once

// What the linking tests share: an unlinked client facing the phone the test peer plays, and
// the passkey answers a test gives.
#include <future>

#include "parlo/internal/pairing.h"
#include "parlo/internals.h"
#include "parlo/store/client_payload.h"
#include "parlo/util/base64.h"
#include "parlo/util/random.h"
#include "testing/eventually.h"
#include "testing/parlo/client_test_support.h"
#include "testing/service_env.h"
#include "waCompanionReg/WACompanionReg.pb.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace parlo {

namespace events = types::events;
using binary::Node;
using testsupport::EventRecorder;
using testsupport::RecordingLogger;
using testsupport::peer::PhoneFault;
using testsupport::peer::PrimaryPhone;
using testsupport::peer::ServiceSession;

// linkByPasskey compares the rpId given here with the one in the event, so the two have to change
// together.
inline constexpr char kPasskeyOptions[] =
    R"({"challenge":"Y2hhbGxlbmdl","timeout":60000,"rpId":"whatsapp.com","allowCredentials":[],"userVerification":"preferred"})";

// Plain text stands where real authenticator output would be. sendPasskeyResponse does not check
// these fields; it serialises the response to JSON and sends RawID as the credential id.
inline types::WebAuthnResponse assertion() {
  types::WebAuthnResponse r;
  r.ID = "Y3JlZA";
  r.RawID = types::URLBytes(util::toBytes("cred"));
  r.Type = "public-key";
  r.Response.ClientDataJSON = types::URLBytes(util::toBytes("{}"));
  r.Response.AuthenticatorData = types::URLBytes(util::toBytes("auth"));
  r.Response.Signature = types::URLBytes(util::toBytes("sig"));
  return r;
}

// Appends a number below ten million, built from three random bytes, so that tests seldom share a
// user. Bytes 1, 2, 3 give 65536 + 512 + 3 = 66051 and the user "4915166051". Small numbers get no
// leading zeros, so the length varies.
inline std::string randomUser() {
  auto b = util::randomArray<4>();
  return "49151" + std::to_string((uint32_t(b[0]) << 16 | uint32_t(b[1]) << 8 | b[2]) % 10000000);
}

// The void helpers use ASSERT macros, which leave just the helper and not the test. A test that
// must stop there has to check for a fatal failure itself.
class PairTest : public testsupport::ClientFixture {
 protected:
  // An unlinked client connected to a service that sends no login verdict (as for a device
  // that still has to link), with the phone answering on that connection.
  struct Unlinked {
    // Members are destroyed from the last to the first, so this struct lets go of the client
    // before the recorder and the peer it was built with.
    std::unique_ptr<testsupport::peer::TestPeer> peer;
    EventRecorder events;
    std::shared_ptr<Client> client;
    std::shared_ptr<ServiceSession> svc;
    std::shared_ptr<PrimaryPhone> phone;
  };
  // With login false, an empty node replaces the stocked login node, which leaves the client
  // waiting to be linked.
  static testsupport::peer::ServiceOptions phoneOptions(const std::shared_ptr<PrimaryPhone>& phone, bool login) {
    testsupport::peer::ServiceOptions opts = stocked();
    if (!login) opts.loginNode = Node{};
    opts.phone = phone;
    return opts;
  }
  // A null device means a new one from the container. beforeConnect runs after the client exists
  // but before it connects, the place to install what must see the first traffic. Failures are
  // reported with EXPECT, since ASSERT cannot be used in a function that returns a value.
  Unlinked unlinked(std::shared_ptr<store::Device> device = nullptr, util::log::LoggerPtr log = nullptr,
                    std::function<void(Client&)> beforeConnect = {}) {
    Unlinked u;
    u.phone = std::make_shared<PrimaryPhone>(randomUser());
    u.peer = startPeer();
    u.client = newClient(*u.peer, device ? device : container_->NewDevice(), u.events, std::move(log));
    if (beforeConnect) beforeConnect(*u.client);
    auto connected = u.client->Connect();
    EXPECT_TRUE(connected) << connected.error().message();
    u.svc = serveNext(*u.peer, phoneOptions(u.phone, false));
    return u;
  }

  // Waits for the restart the phone asks for and checks the client logs in as the device.
  void expectLoginAsLinked(Unlinked& u, size_t eventsBefore) {
    auto next = serveNext(*u.peer, phoneOptions(u.phone, true));
    ASSERT_TRUE(next);
    ASSERT_TRUE(u.events.waitFor<events::Connected>(eventsBefore));
    WAWebProtobufsWa6::ClientPayload payload;
    auto raw = next->session().ClientPayload();
    ASSERT_TRUE(payload.ParseFromArray(raw.data(), static_cast<int>(raw.size())));
    EXPECT_EQ(std::to_string(payload.username()), u.phone->DeviceJID.User);
    EXPECT_EQ(payload.device(), u.phone->DeviceJID.Device);
    // Pairing data belongs to the registration of a new device; a linked one identifies itself by
    // user and device number.
    EXPECT_FALSE(payload.has_devicepairingdata());
    // The old session ended with the restart, so later steps on u must use the new one.
    u.svc = next;
  }

  // Offers six refs, expects one code for each and scans the first. Returns that code, or an empty
  // string if no QR event came.
  std::string showQRAndScan(Unlinked& u) {
    u.svc->SendNode(PrimaryPhone::PairDeviceRequest({"ref-1", "ref-2", "ref-3", "ref-4", "ref-5", "ref-6"}));
    auto qr = u.events.waitFor<events::QR>();
    EXPECT_TRUE(qr);
    if (!qr) return {};
    EXPECT_EQ(qr->Codes.size(), 6u);
    auto scanned = u.phone->ScanQR(*u.svc, qr->Codes.front());
    EXPECT_TRUE(scanned) << scanned.error().message();
    return qr->Codes.front();
  }

  // The punctuation in the number exercises the digit filter of pairPhone. Eight characters and a
  // hyphen make the nine checked here.
  void linkByCode(Unlinked& u) {
    auto code = u.client->PairPhone({}, "+49 (151) 123-4567", true, "1", "Chrome (Linux)");
    ASSERT_TRUE(code) << code.error().message();
    ASSERT_EQ(code->size(), 9u);
    EXPECT_EQ((*code)[4], '-');
    auto entered = u.phone->EnterCode(*u.svc, *code);
    ASSERT_TRUE(entered) << entered.error().message();
  }

  // Plays the exchange in its required order: request, response, confirmation. The handoff can be
  // skipped because the request has just stored a handoff key, still within its lifetime when the
  // response is sent. Equal codes show that client and phone saw the same nonces and key.
  void linkByPasskey(Unlinked& u) {
    u.phone->RequestPasskey(*u.svc, kPasskeyOptions);
    auto req = u.events.waitFor<events::PairPasskeyRequest>();
    ASSERT_TRUE(req);
    ASSERT_TRUE(req->PublicKey);
    EXPECT_EQ(req->PublicKey->RelyingPartID, "whatsapp.com");
    auto sent = u.client->SendPasskeyResponse({}, assertion());
    ASSERT_TRUE(sent) << sent.error().message();
    auto conf = u.events.waitFor<events::PairPasskeyConfirmation>();
    ASSERT_TRUE(conf);
    EXPECT_TRUE(conf->SkipHandoffUX);
    EXPECT_EQ(conf->Code, u.phone->PasskeyConfirmationCode());
    auto confirmed = u.client->SendPasskeyConfirmation({});
    ASSERT_TRUE(confirmed) << confirmed.error().message();
  }
};

}  // namespace parlo

// Per-device Signal encryption of a send: which identity keeps each device's session, one
// batched session read, pre-key bundles for devices without a session, and one batched
// write of the advanced sessions, all under the session locks that reception takes too.
#include <signal/protocol.h>
#include <signal/session_builder.h>
#include <signal/session_cipher.h>
#include <signal/session_pre_key.h>
#include <signal/signal_protocol.h>

#include <fmt/format.h>

#include "parlo/client.h"
#include "parlo/internal/prekeys.h"
#include "parlo/internal/reception.h"
#include "parlo/internal/send.h"
#include "parlo/store/signal.h"
#include "parlo/util/keys.h"

namespace parlo {

using binary::Node;
using types::JID;
using util::Bytes;

namespace {

// This text is the key for the session locks, the prefetch and the existing-session map, so all
// lookups must build it here. User "123" on device 4 gives "123:4".
std::string addressText(const JID& jid) { return fmt::format("{}:{}", jid.SignalAddressUser(), jid.Device); }

// The library's result code as an error callers can tell apart.
Error libraryError(int rc, const Error& err) {
  // encryptForSession looks for this tag to decide whether a retry is possible. Any other code,
  // including 0 when the library callback never ran, leaves the error as it was.
  if (rc == SG_ERR_UNTRUSTED_IDENTITY) return Error::pair(Error(ErrUntrustedIdentity), err);
  return err;
}

// A session built from a fetched bundle, inside the store's library call.
int processBundle(signal_protocol_store_context* st, signal_context* g, const signal_protocol_address& addr,
                  const PreKeyBundle& b) {
  // The library expects 33 bytes, the type byte followed by the 32 key bytes. The returned key is
  // a reference this function must release.
  auto point = [&](const util::keys::Key32& k) {
    std::uint8_t buf[33] = {util::keys::kDjbType};
    std::copy(k.begin(), k.end(), buf + 1);
    ec_public_key* out = nullptr;
    curve_decode_point(&out, buf, sizeof buf, g);
    return out;
  };
  ec_public_key* pre = b.PreKeyPublic ? point(*b.PreKeyPublic) : nullptr;
  ec_public_key* spk = point(b.SignedPreKeyPublic);
  ec_public_key* ident = point(b.IdentityKey);
  // Starting from a failure code means that a signed pre-key or identity key that could not be
  // decoded skips all the steps below, since each one runs only while rc is not negative. The
  // one-time pre-key is optional and may be null.
  int rc = SG_ERR_INVALID_KEY;
  session_pre_key_bundle* bundle = nullptr;
  if (spk != nullptr && ident != nullptr) {
    rc = session_pre_key_bundle_create(&bundle, b.RegistrationID, static_cast<int>(b.DeviceID), b.PreKeyID.value_or(0),
                                       pre, b.SignedPreKeyID, spk, b.SignedPreKeySignature.data(),
                                       b.SignedPreKeySignature.size(), ident);
  }
  session_builder* builder = nullptr;
  if (rc >= 0) rc = session_builder_create(&builder, st, &addr, g);
  // This step checks the identity and the signature, then stores the new session through the store
  // context. An identity that differs from the stored one surfaces here as
  // SG_ERR_UNTRUSTED_IDENTITY.
  if (rc >= 0) rc = session_builder_process_pre_key_bundle(builder, bundle);
  if (builder != nullptr) session_builder_free(builder);
  // The bundle holds its own references to the keys, so the local ones are released as well, on
  // success and on failure alike.
  if (bundle != nullptr) SIGNAL_UNREF(bundle);
  if (pre != nullptr) SIGNAL_UNREF(pre);
  if (spk != nullptr) SIGNAL_UNREF(spk);
  if (ident != nullptr) SIGNAL_UNREF(ident);
  return rc;
}

// A version-2 "enc" node, and whether the node of the send must carry the device identity: a
// pre-key message does, outside the Messenger configuration.
std::pair<Node, bool> encNode(SealedMessage sealed, const binary::AttrMap* extraAttrs, bool messenger) {
  Node enc = sealedEncNode(std::move(sealed), 2, extraAttrs);
  // The type is read back from the finished node, after the extra attributes were applied, so the
  // flag agrees with what is actually sent.
  const auto* finalType = enc.Attrs.Find("type");
  const bool includeIdentity = finalType != nullptr && std::get_if<std::string>(finalType) != nullptr &&
                               std::get<std::string>(*finalType) == "pkmsg" && !messenger;
  return std::make_pair(std::move(enc), includeIdentity);
}

// The "to" node of one device of a fan-out.
std::pair<Node, bool> wrapSealed(SealedMessage sealed, const JID& wireIdentity, const binary::AttrMap* extraAttrs,
                                 bool messenger) {
  // The node is addressed to the wire identity, which may differ from the identity whose session
  // sealed the content.
  auto [enc, includeIdentity] = encNode(std::move(sealed), extraAttrs, messenger);
  return std::make_pair(Node{"to", {{"jid", wireIdentity}}, std::vector<Node>{std::move(enc)}}, includeIdentity);
}

}  // namespace

// Pairs each device with the identity that holds its session, then leaves locking, bundles and
// write-back to encryptForDevices. With an empty dsmPlaintext, our own other devices get the
// ordinary message too.
Result<std::pair<std::vector<Node>, bool>> Sender::encryptMessageForDevices(
    const Context& ctx, const std::vector<JID>& allDevices, const std::string& id, const Bytes& msgPlaintext,
    const Bytes& dsmPlaintext, const binary::AttrMap& encAttrs) {
  const JID ownID = core_.store()->GetJID();
  const JID ownLID = core_.store()->GetLID();
  // Full JIDs are compared, so only this very device is left out; the account's other devices
  // remain targets.
  auto isSelf = [&](const JID& d) { return d == ownID || d == ownLID; };

  std::vector<JID> pnDevices;
  for (const auto& d : allDevices) {
    if (d.Server == types::DefaultUserServer) pnDevices.push_back(d);
  }
  std::unordered_map<JID, JID> lids;
  if (!pnDevices.empty()) {
    auto found = core_.store()->LIDs()->GetManyLIDsForPNs(ctx, pnDevices);
    if (!found) return util::fail(Error::wrap("failed to fetch LID mappings", found.error()));
    lids = std::move(*found);
  }
  std::vector<std::pair<JID, JID>> targets;
  for (const auto& d : allDevices) {
    if (isSelf(d)) continue;
    JID enc = d;
    if (d.Server == types::DefaultUserServer) {
      if (auto it = lids.find(d); it != lids.end() && !it->second.IsEmpty()) {
        // This has to precede encryptForDevices, whose session read looks under the LID address
        // and not the phone-number one. A device without a mapping keeps its own JID for both
        // roles.
        receiver_->migrateSessionStore(ctx, d, it->second);
        enc = it->second;
      }
    }
    targets.emplace_back(d, enc);
  }
  // Padded once per send rather than per device: every device gets the same message, and the
  // random source is worth sparing at a hundred devices.
  const Bytes paddedMsg = padMessage(msgPlaintext);
  // Emptiness is judged on the unpadded text, both here and when choosing the plaintext below,
  // because padding would hide it.
  const Bytes paddedDSM = dsmPlaintext.empty() ? Bytes{} : padMessage(dsmPlaintext);
  return encryptForDevices(
      ctx, targets, id,
      [&](const Context& cctx, const JID& d, const JID& enc, const PreKeyBundle* bundle,
          const std::unordered_map<std::string, bool>& existing) -> Result<std::pair<Node, bool>> {
        // Our devices may be listed under either identity. Without the check for an empty LID
        // user, a device with an empty user would count as ours before a LID is known.
        const bool ownDevice = d.User == ownID.User || (!ownLID.User.empty() && d.User == ownLID.User);
        const Bytes& padded = !dsmPlaintext.empty() && ownDevice ? paddedDSM : paddedMsg;
        // Passing the map tells encryptForSession that the locks are already held. The plaintext
        // comes padded, so the callback just hands it over.
        auto sealed = encryptForSession(cctx, enc, bundle, &existing, [&] { return Result<Bytes>(padded); });
        if (!sealed) return util::fail(sealed.error());
        return wrapSealed(std::move(*sealed), d, &encAttrs, core_.options().MessengerConfig.has_value());
      });
}

// A device that fails is logged and skipped, so the result can hold fewer nodes than there are
// targets, or none, and still be a success. The flag is true as soon as one returned node needs
// the device identity.
Result<std::pair<std::vector<Node>, bool>> Sender::encryptForDevices(const Context& ctx,
                                                                     const std::vector<std::pair<JID, JID>>& targets,
                                                                     const std::string& id,
                                                                     const DeviceEncryptFn& encrypt) {
  std::vector<std::string> addresses;
  std::unordered_map<std::string, JID> deviceOfAddress;
  for (const auto& [d, enc] : targets) {
    std::string addr = addressText(enc);
    addresses.push_back(addr);
    // The prefetch reports by address text, whereas bundles are requested and looked up by wire
    // JID; this map leads from one to the other.
    deviceOfAddress[addr] = d;
  }
  std::vector<Node> out;
  if (addresses.empty()) return std::make_pair(std::move(out), false);

  auto sig = core_.store()->Signal();
  if (!sig) return util::fail(sig.error());
  store::SignalStore& signal = **sig;

  // The session locks are held from the read to the write-back, so a reception on one of
  // these sessions can neither advance it in between nor be overwritten by this send. They
  // are let go for the pre-key fetch, and the sessions are read afresh after it.
  std::map<JID, std::optional<PreKeyBundle>> bundles;
  auto locks = signal.LockSessions(addresses);
  auto cached = signal.WithCachedSessions(ctx, addresses);
  if (!cached) return util::fail(Error::wrap("failed to prefetch sessions", cached.error()));
  std::vector<JID> missing;
  for (const auto& addr : addresses) {
    // Only an address reported as having no session asks for a bundle. One absent from the map is
    // left for encryptForSession to look up in the store.
    if (auto it = cached->existing.find(addr); it != cached->existing.end() && !it->second)
      missing.push_back(deviceOfAddress[addr]);
  }
  if (!missing.empty()) {
    // Assigning an empty value releases the held locks at once instead of at the end of the
    // function. The first snapshot is then stale, which is why the read is repeated under the new
    // locks.
    locks = store::SessionLocks{};
    bundles = prekeys_->fetchPreKeysNoError(ctx, missing);
    locks = signal.LockSessions(addresses);
    cached = signal.WithCachedSessions(ctx, addresses);
    if (!cached) return util::fail(Error::wrap("failed to prefetch sessions", cached.error()));
  }

  bool includeIdentity = false;
  for (const auto& [d, enc] : targets) {
    // When no bundle was obtained for a device without a session, this stays null,
    // encryptForSession returns ErrNoSession, and the loop skips that device.
    const PreKeyBundle* bundle = nullptr;
    auto bit = bundles.find(d);
    // A session that appeared while the locks were let go (a pre-key message from that
    // device) is used as it is; a bundle would replace it.
    auto exists = cached->existing.find(addressText(enc));
    if (bit != bundles.end() && bit->second && (exists == cached->existing.end() || !exists->second))
      bundle = &*bit->second;
    // The context of the prefetch is passed on, not the caller's, because PutCachedSessions later
    // saves the sessions from that same context.
    auto wrapped = encrypt(cached->ctx, d, enc, bundle, cached->existing);
    if (!wrapped) {
      core_.log()->Warnf("Failed to encrypt {} for {}: {}", id, d.String(), wrapped.error().message());
      // Once the context is done the remaining devices cannot succeed either, so the call fails as
      // a whole rather than return a cut-off list.
      if (cached->ctx.done()) return util::fail(wrapped.error());
      continue;
    }
    includeIdentity = includeIdentity || wrapped->second;
    out.push_back(std::move(wrapped->first));
  }
  // Saving comes before the nodes are handed back: if it fails, no ciphertext is returned whose
  // session state was not stored. The locks are still held at this point.
  if (auto r = signal.PutCachedSessions(cached->ctx); !r)
    return util::fail(Error::wrap("failed to save cached sessions", r.error()));
  return std::make_pair(std::move(out), includeIdentity);
}

// Always passes on a session map, so encryptForSession takes no lock of its own; the caller must
// already hold the one for encryptionIdentity.
Result<std::pair<Node, bool>> Sender::encryptMessageForDeviceAndWrap(
    const Context& ctx, const Bytes& plaintext, const JID& wireIdentity, const JID& encryptionIdentity,
    const PreKeyBundle* bundle, const binary::AttrMap& encAttrs,
    const std::unordered_map<std::string, bool>& existingSessions) {
  auto enc = encryptMessageForDevice(ctx, plaintext, encryptionIdentity, bundle, &encAttrs, &existingSessions);
  if (!enc) return util::fail(enc.error());
  return std::make_pair(Node{"to", {{"jid", wireIdentity}}, std::vector<Node>{std::move(enc->first)}}, enc->second);
}

// Pads the plaintext itself, so callers pass it unpadded. With a null existingSessions the session
// lock is taken inside for this one message.
Result<std::pair<Node, bool>> Sender::encryptMessageForDevice(
    const Context& ctx, const Bytes& plaintext, const JID& to, const PreKeyBundle* bundle,
    const binary::AttrMap* extraAttrs, const std::unordered_map<std::string, bool>* existingSessions) {
  auto sealed =
      encryptForSession(ctx, to, bundle, existingSessions, [&] { return Result<Bytes>(padMessage(plaintext)); });
  if (!sealed) return util::fail(sealed.error());
  return encNode(std::move(*sealed), extraAttrs, core_.options().MessengerConfig.has_value());
}

Node sealedEncNode(SealedMessage sealed, int version, const binary::AttrMap* extraAttrs) {
  // A message that opens a session becomes "pkmsg" and every other type "msg"; encNode depends on
  // this spelling.
  binary::AttrMap attrs{{"v", std::to_string(version)},
                        {"type", std::string(sealed.type == CIPHERTEXT_PREKEY_TYPE ? "pkmsg" : "msg")}};
  if (extraAttrs != nullptr) {
    for (const auto& [k, v] : *extraAttrs) attrs.Set(k, v);
  }
  return Node{"enc", std::move(attrs), std::move(sealed.ciphertext)};
}

// First makes sure a session exists, from the bundle or an earlier one, and only then asks for the
// plaintext and encrypts. A given bundle is processed even if a session exists, so callers must
// pass null to keep the current one.
Result<SealedMessage> Sender::encryptForSession(const Context& ctx, const JID& to, const PreKeyBundle* bundle,
                                                const std::unordered_map<std::string, bool>* existingSessions,
                                                const std::function<Result<Bytes>()>& plaintext) {
  auto sig = core_.store()->Signal();
  if (!sig) return util::fail(sig.error());
  store::SignalStore& signal = **sig;
  // The library's address struct carries its name as a pointer, so the address stays in a named
  // local for as long as raw is used.
  const auto address = to.SignalAddress();
  const signal_protocol_address raw = address.raw();
  const std::string addr = addressText(to);
  // Called with a prefetch, the caller holds the session locks; called alone (a peer
  // message, a resend), this call takes the lock of its one session.
  store::SessionLocks own;
  // The lock lives until the function returns and so covers both the session setup and the
  // encryption.
  if (existingSessions == nullptr) own = signal.LockSessions({addr});

  if (bundle != nullptr) {
    core_.log()->Debugf("Processing prekey bundle for {}", to.String());
    auto build = [&]() -> Result<void> {
      // The raw code is kept outside the callback because libraryError needs it to recognise an
      // untrusted identity.
      int rc = 0;
      auto r = signal.Run(ctx, [&](signal_protocol_store_context* st, signal_context* g) {
        rc = processBundle(st, g, raw, *bundle);
        return rc;
      });
      if (!r) return util::fail(libraryError(rc, r.error()));
      return util::ok();
    };
    auto built = build();
    // Retries once at most, and only for this error with the option switched on. The stored
    // identity has to be cleared first, or the second attempt would meet the same mismatch.
    if (!built && built.error().is(ErrUntrustedIdentity) && core_.options().AutoTrustIdentity) {
      core_.log()->Warnf(
          "Got {} error while trying to process prekey bundle for {}, clearing stored identity and retrying",
          built.error().message(), to.String());
      if (auto r = receiver_->clearUntrustedIdentity(ctx, to); !r)
        return util::fail(Error::wrap("failed to clear untrusted identity", r.error()));
      built = build();
    }
    if (!built) return util::fail(Error::wrap("failed to process prekey bundle", built.error()));
  } else {
    // There are three cases: true goes on, false fails without asking the store, and unknown
    // queries it. With "123:4" mapped to false, the call ends in ErrNoSession.
    std::optional<bool> known;
    if (existingSessions != nullptr) {
      if (auto it = existingSessions->find(addr); it != existingSessions->end()) known = it->second;
    }
    bool has = known.value_or(false);
    if (!known) {
      auto contains = signal.ContainsSession(ctx, raw);
      if (!contains) return util::fail(contains.error());
      has = *contains;
    }
    if (!has) return util::fail(Error(ErrNoSession, fmt::format("{} with {}", Error(ErrNoSession).message(), addr)));
  }

  auto plain = plaintext();
  if (!plain) return util::fail(plain.error());
  SealedMessage out;
  int rc = 0;
  auto r = signal.Run(ctx, [&](signal_protocol_store_context* st, signal_context* g) {
    session_cipher* cipher = nullptr;
    rc = session_cipher_create(&cipher, st, &raw, g);
    if (rc < 0) return rc;
    ciphertext_message* m = nullptr;
    // Encrypting advances the session and stores it through st, so two calls on one session must
    // not overlap. The result stays a pre-key message until the other side has answered.
    rc = session_cipher_encrypt(cipher, plain->data(), plain->size(), &m);
    if (rc >= 0) {
      // The type and bytes are copied out before the message is released, since the serialized
      // buffer belongs to it.
      out.type = ciphertext_message_get_type(m);
      const signal_buffer* b = ciphertext_message_get_serialized(m);
      const auto* p = signal_buffer_const_data(b);
      out.ciphertext.assign(p, p + signal_buffer_len(b));
      SIGNAL_UNREF(m);
    }
    session_cipher_free(cipher);
    return rc;
  });
  if (!r) return util::fail(Error::wrap("cipher encryption failed", libraryError(rc, r.error())));
  return out;
}

}  // namespace parlo

/*
 * Turns prekeys into stanza nodes and back, uploads this device's own keys and fetches the key
 * bundles of others. An upload takes keys from the store, sends them in one query together with
 * the identity and the signed prekey, and marks them as uploaded once the server has answered. A
 * fetch runs the other way: each user node is parsed into a bundle, with sizes checked before
 * bytes are copied. Uploads run one at a time under a lock, and the time of the last successful
 * one decides whether the server is first asked for its count.
 */
#include <fmt/format.h>

#include "parlo/client.h"
#include "parlo/internal/prekeys.h"
#include "parlo/util/keys.h"

namespace parlo {

namespace {
binary::Node bytesNode(std::string tag, util::Bytes data) { return binary::Node{std::move(tag), {}, std::move(data)}; }

InfoQuery encryptQuery(InfoQueryType type, binary::Node content) {
  return serverQuery("encrypt", type, std::move(content));
}

// The byte content of a child, or the error naming what was wrong with it.
Result<const util::Bytes*> childBytes(const binary::Node& node, std::string_view tag, std::string_view name,
                                      size_t size) {
  auto child = node.GetOptionalChildByTag({tag});
  if (!child.found)
    return util::fail(Error(fmt::format("prekey node doesn't contain {} tag", tag == "id" ? "ID" : tag)));
  // Node content can be something other than bytes, such as child nodes, so the kind is checked
  // before the size.
  const auto* b = std::get_if<util::Bytes>(&child.node.Content);
  if (b == nullptr) {
    return util::fail(
        Error(fmt::format("prekey {} has unexpected content ({})", name, binary::TypeName(child.node.Content))));
  }
  // The size must match exactly, since callers index the bytes or copy them into fixed arrays
  // without checking again.
  if (b->size() != size) {
    return util::fail(
        Error(fmt::format("prekey {} has unexpected number of bytes ({}, expected {})", name, b->size(), size)));
  }
  return b;
}
}  // namespace

// The signature decides the element: a signed key becomes "skey" with a third child, an unsigned
// one "key". The ID is written as three big-endian bytes, the width nodeToPreKey insists on.
binary::Node preKeyToNode(const util::keys::PreKey& key) {
  std::vector<binary::Node> children{bytesNode("id", util::bigEndian(key.KeyID, 3)),
                                     bytesNode("value", util::Bytes(key.Pub.begin(), key.Pub.end()))};
  if (key.Signature) {
    children.push_back(bytesNode("signature", util::Bytes(key.Signature->begin(), key.Signature->end())));
    return binary::Node{"skey", {}, std::move(children)};
  }
  return binary::Node{"key", {}, std::move(children)};
}

std::vector<binary::Node> preKeysToNodes(const std::vector<util::keys::PreKey>& keys) {
  std::vector<binary::Node> nodes;
  nodes.reserve(keys.size());
  for (const auto& k : keys) nodes.push_back(preKeyToNode(k));
  return nodes;
}

// Reverses preKeyToNode and stops at the first child that is missing, not bytes or of the wrong
// length, in the order ID, value, signature.
Result<util::keys::PreKey> nodeToPreKey(const binary::Node& node) {
  util::keys::PreKey key;
  auto id = childBytes(node, "id", "ID", 3);
  if (!id) return util::fail(id.error());
  // Big-endian: the bytes 1, 2, 3 give 65536 + 512 + 3 = 66051.
  key.KeyID = (uint32_t{(**id)[0]} << 16) | (uint32_t{(**id)[1]} << 8) | (**id)[2];
  auto value = childBytes(node, "value", "value", 32);
  if (!value) return util::fail(value.error());
  std::copy((*value)->begin(), (*value)->end(), key.Pub.begin());
  // The tag decides, not the presence of a signature. An "skey" without one fails, while a "key"
  // that has one is accepted and the signature is ignored.
  if (node.Tag == "skey") {
    auto sig = childBytes(node, "signature", "signature", 64);
    if (!sig) return util::fail(sig.error());
    util::keys::Signature64 s{};
    std::copy((*sig)->begin(), (*sig)->end(), s.begin());
    key.Signature = s;
  }
  return key;
}

// Builds the bundle of one device from its user node. An error child is reported before anything
// else is read, and the first invalid part ends the parse, so no half-filled bundle is returned.
Result<PreKeyBundle> nodeToPreKeyBundle(std::uint32_t deviceID, const binary::Node& node) {
  if (auto err = node.GetOptionalChildByTag({"error"}); err.found) {
    return util::fail(Error(fmt::format("got error getting prekeys: {}", err.node.String())));
  }
  auto reg = node.GetOptionalChildByTag({"registration"});
  const auto* regBytes = reg.found ? std::get_if<util::Bytes>(&reg.node.Content) : nullptr;
  if (regBytes == nullptr || regBytes->size() != 4)
    return util::fail(Error("invalid registration ID in prekey response"));
  PreKeyBundle b;
  // Four big-endian bytes, as uploadPreKeys writes them: 0, 0, 1, 2 give 258.
  b.RegistrationID = (uint32_t{(*regBytes)[0]} << 24) | (uint32_t{(*regBytes)[1]} << 16) |
                     (uint32_t{(*regBytes)[2]} << 8) | (*regBytes)[3];
  b.DeviceID = deviceID;
  auto keysChild = node.GetOptionalChildByTag({"keys"});
  // The key elements may sit in a "keys" child or directly in the user node. The registration is
  // read from the user node in both cases.
  const binary::Node& keys = keysChild.found ? keysChild.node : node;
  auto identity = keys.GetOptionalChildByTag({"identity"});
  const auto* idBytes = identity.found ? std::get_if<util::Bytes>(&identity.node.Content) : nullptr;
  if (idBytes == nullptr || idBytes->size() != 32) return util::fail(Error("invalid identity key in prekey response"));
  std::copy(idBytes->begin(), idBytes->end(), b.IdentityKey.begin());
  // The one-time prekey is optional: without it the bundle is still valid and its two fields stay
  // unset. One that is present but malformed fails the whole bundle.
  if (auto one = keys.GetOptionalChildByTag({"key"}); one.found) {
    auto pk = nodeToPreKey(one.node);
    if (!pk) return util::fail(Error::wrap("invalid prekey in prekey response", pk.error()));
    b.PreKeyID = pk->KeyID;
    b.PreKeyPublic = pk->Pub;
  }
  // A missing "skey" reads as a node without an id.
  auto skeyChild = keys.GetOptionalChildByTag({"skey"});
  static const binary::Node emptySkey{"skey", {}, {}};
  auto spk = nodeToPreKey(skeyChild.found ? skeyChild.node : emptySkey);
  if (!spk) return util::fail(Error::wrap("invalid signed prekey in prekey response", spk.error()));
  b.SignedPreKeyID = spk->KeyID;
  b.SignedPreKeyPublic = spk->Pub;
  // The signature is certain to be set here, because nodeToPreKey was given an "skey" node and
  // either fills it in or fails.
  b.SignedPreKeySignature = *spk->Signature;
  return b;
}

Result<int> PreKeys::getServerPreKeyCount(const Context& ctx) {
  auto resp = core_.sendIQ(ctx, encryptQuery(InfoQueryType::Get, binary::Node{"count", {}, {}}));
  if (!resp) return util::fail(Error::wrap("failed to get prekey count on server", resp.error()));
  const binary::Node& count = (*resp)->GetChildByTag({"count"});
  auto ag = count.AttrGetter();
  // A missing or malformed value is recorded in the getter, so the error has to be asked for after
  // the read and before the number is used.
  int64_t value = ag.Int("value");
  if (auto err = ag.Error()) return util::fail(*err);
  return static_cast<int>(value);
}

// Reports failures only to the log. Each early return leaves lastPreKeyUpload_ untouched, so a
// failed attempt does not make the next call ask for the count first. The lock is held across the
// queries, so a second caller waits and then sees the result of the first.
void PreKeys::uploadPreKeys(const Context& ctx, bool initialUpload) {
  util::MutexLock lk(uploadPreKeysLock_);
  if (lastPreKeyUpload_ && *lastPreKeyUpload_ + MinPreKeyUploadInterval > core_.clock().now()) {
    auto count = getServerPreKeyCount(ctx);
    // A count that could not be fetched is taken as zero, so the upload goes ahead instead of
    // being cancelled.
    if ((count ? *count : 0) >= WantedPreKeyCount) {
      core_.log()->Debugf("Canceling prekey upload request due to likely race condition");
      return;
    }
  }
  auto keys =
      core_.store()->PreKeys()->GetOrGenPreKeys(ctx, initialUpload ? FirstUploadPreKeyCount : WantedPreKeyCount);
  if (!keys) {
    core_.log()->Errorf("Failed to get prekeys to upload: {}", keys.error().message());
    return;
  }
  // Nothing to mark without a last key; the store normally always hands out what was asked.
  if (keys->empty()) {
    core_.log()->Warnf("Prekey store returned no keys to upload");
    return;
  }
  core_.log()->Infof("Uploading {} new prekeys to server", keys->size());
  const auto& identity = core_.store()->IdentityKey.Pub;
  std::vector<binary::Node> content{
      bytesNode("registration", util::bigEndian(core_.store()->RegistrationID, 4)),
      bytesNode("type", util::Bytes{util::keys::kDjbType}),
      bytesNode("identity", util::Bytes(identity.begin(), identity.end())),
      binary::Node{"list", {}, preKeysToNodes(*keys)},
      preKeyToNode(core_.store()->SignedPreKey),
  };
  InfoQuery q;
  q.Namespace = "encrypt";
  q.Type = InfoQueryType::Set;
  q.To = types::ServerJID;
  q.Content = std::move(content);
  if (auto r = core_.sendIQ(ctx, std::move(q)); !r) {
    core_.log()->Errorf("Failed to send request to upload prekeys: {}", r.error().message());
    return;
  }
  core_.log()->Debugf("Got response to uploading prekeys");
  // Marking waits for the server's answer, so keys whose upload failed stay unmarked in the store.
  // The ID of the last key stands for the batch, which is why an empty one was turned away above.
  if (auto r = core_.store()->PreKeys()->MarkPreKeysAsUploaded(ctx, keys->back().KeyID); !r) {
    core_.log()->Warnf("Failed to mark prekeys as uploaded: {}", r.error().message());
    return;
  }
  lastPreKeyUpload_ = core_.clock().now();
}

// Fails as a whole only if the query fails or the answer has no children. A user whose bundle
// cannot be parsed gets an entry holding the error, so one bad device does not cost the others.
Result<std::map<types::JID, PreKeyResp>> PreKeys::fetchPreKeys(const Context& ctx,
                                                               const std::vector<types::JID>& users) {
  std::vector<binary::Node> requests;
  requests.reserve(users.size());
  for (const auto& u : users) requests.push_back({"user", {{"jid", u}, {"reason", std::string("identity")}}, {}});
  auto resp = core_.sendIQ(ctx, encryptQuery(InfoQueryType::Get, binary::Node{"key", {}, std::move(requests)}));
  if (!resp) return util::fail(Error::wrap("failed to send prekey request", resp.error()));
  if ((*resp)->GetChildren().empty()) return util::fail(Error("got empty response to prekey request"));
  std::map<types::JID, PreKeyResp> out;
  auto list = (*resp)->GetOptionalChildByTag({"list"});
  // An answer that has children but no list yields an empty map, not an error.
  if (!list.found) return out;
  for (const auto& child : list.node.GetChildren()) {
    if (child.Tag != "user") continue;
    auto jid = child.AttrGetter().JID("jid");
    // The device number comes from the JID in the answer; the bundle itself does not contain it.
    auto bundle = nodeToPreKeyBundle(jid.Device, child);
    PreKeyResp r;
    if (bundle) {
      r.bundle = std::move(*bundle);
    } else {
      r.err = bundle.error();
    }
    out[jid] = std::move(r);
  }
  return out;
}

// Each user ends in one of three ways: a bundle, an empty optional if the answer did not mention
// them, or no entry at all if their bundle was invalid. If the whole fetch fails the map is empty,
// so callers must look users up with find and not assume a key.
std::map<types::JID, std::optional<PreKeyBundle>> PreKeys::fetchPreKeysNoError(const Context& ctx,
                                                                               const std::vector<types::JID>& users) {
  std::map<types::JID, std::optional<PreKeyBundle>> out;
  if (users.empty()) return out;
  auto resp = fetchPreKeys(ctx, users);
  // Builds text such as "[a b]" for the warning, and runs only if the fetch failed.
  auto listText = [&] {
    std::string s = "[";
    for (size_t i = 0; i < users.size(); ++i) {
      if (i > 0) s.push_back(' ');
      s.append(users[i].String());
    }
    s.push_back(']');
    return s;
  };
  if (!resp) {
    core_.log()->Warnf("Failed to fetch prekeys for {} with no existing session: {}", listText(),
                       resp.error().message());
    return out;
  }
  for (const auto& u : users) {
    auto it = resp->find(u);
    if (it == resp->end()) {
      out[u] = std::nullopt;
    } else if (it->second.err) {
      core_.log()->Warnf("Failed to fetch prekey for {}: {}", u.String(), it->second.err->message());
    } else {
      out[u] = it->second.bundle;
    }
  }
  return out;
}

}  // namespace parlo

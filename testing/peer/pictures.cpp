/*
 * Answers picture queries and uploads from an in-memory store keyed by owner JID, with a set of
 * barred viewers for each owner. A get finds the owner in the request, resolves the asking device
 * to an account, and then answers with an error, a "not changed" status or the picture's details.
 * A set checks the bytes and replaces the owner's entry under a fresh id. The store is accessed
 * under one mutex.
 */
#include "testing/peer/pictures.h"

#include "parlo/util/base64.h"
#include "parlo/util/digest.h"
#include "testing/peer/service.h"

namespace meridian::testing::peer {

void Pictures::SetPicture(const JID& owner, PictureData picture) {
  std::lock_guard lk(mu_);
  pictures_[owner] = std::move(picture);
}

// The viewer must have the form OnNode compares with: the account's PN, or the device's non-AD JID
// when no account is found.
void Pictures::HideFrom(const JID& owner, const JID& viewer) {
  std::lock_guard lk(mu_);
  hidden_[owner].insert(viewer);
}

std::optional<PictureData> Pictures::Find(const JID& owner) const {
  std::lock_guard lk(mu_);
  auto it = pictures_.find(owner);
  if (it == pictures_.end()) return std::nullopt;
  return it->second;
}

namespace {

bool isPicture(std::span<const uint8_t> b) {
  static constexpr uint8_t jpeg[] = {0xFF, 0xD8, 0xFF};
  static constexpr uint8_t png[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  auto startsWith = [&](std::span<const uint8_t> magic) {
    // The size check comes first so that short input is never read past its end.
    return b.size() >= magic.size() && std::equal(magic.begin(), magic.end(), b.begin());
  };
  return startsWith(jpeg) || startsWith(png);
}

}  // namespace

std::optional<Node> Pictures::OnNode(const Node& node, const JID& device) {
  if (node.Tag != "iq" || device.IsEmpty()) return std::nullopt;
  auto ag = node.AttrGetter();
  const std::string xmlns = ag.OptionalString("xmlns");
  // Handled before the lock below is taken, because onSet locks mu_ itself.
  if (xmlns == "w:profile:picture" && ag.OptionalString("type") == "set") return onSet(node, device);
  if (ag.OptionalString("type") != "get") return std::nullopt;
  const Node* picture = nullptr;
  JID owner;
  const bool community = xmlns == "w:g2" && node.GetOptionalChildByTag({"pictures", "picture"}).found;
  if (community) {
    picture = &node.GetChildByTag({"pictures", "picture"});
    owner = picture->AttrGetter().OptionalJIDOrEmpty("parent_group_jid");
  } else if (xmlns == "w:profile:picture") {
    picture = &node.GetChildByTag({"picture"});
    owner = ag.OptionalJIDOrEmpty("target");
  } else {
    return std::nullopt;
  }
  auto account = accounts_ ? accounts_->Find(device) : std::nullopt;
  const JID viewer = account ? account->PN : device.ToNonAD();
  // Held until the answer is built, since the iterator points into pictures_. A missing picture
  // gives 404 even to a barred viewer.
  std::lock_guard lk(mu_);
  auto it = pictures_.find(owner);
  if (it == pictures_.end()) return ServiceSession::ErrorAnswer(node, 404, "item-not-found");
  if (auto h = hidden_.find(owner); h != hidden_.end() && h->second.contains(viewer)) {
    return ServiceSession::ErrorAnswer(node, 401, "not-authorized");
  }
  auto pag = picture->AttrGetter();
  const bool preview = pag.OptionalString("type") == "preview";
  // Previews have their own id: for stored id "7" a preview is "7p", so a preview request naming
  // "7" gets the full details, not 304.
  const std::string id = it->second.id + (preview ? "p" : "");
  Node answer{"picture", {}, {}};
  if (pag.OptionalString("id") == id) {
    answer.Attrs.Set("status", std::string("304"));
  } else {
    answer.Attrs = {{"id", id},
                    {"url", it->second.url + (preview ? "?preview" : "")},
                    {"type", std::string(preview ? "preview" : "image")},
                    {"direct_path", it->second.directPath}};
    if (!it->second.hash.empty()) answer.Attrs.Set("hash", it->second.hash);
  }
  if (community) return ServiceSession::Result(node, {Node{"pictures", {}, std::vector<Node>{std::move(answer)}}});
  return ServiceSession::Result(node, {std::move(answer)});
}

Node Pictures::onSet(const Node& node, const JID& device) {
  JID owner = node.AttrGetter().OptionalJIDOrEmpty("target");
  // Without a target the picture belongs to the sender's own account.
  if (owner.IsEmpty()) {
    auto account = accounts_ ? accounts_->Find(device) : std::nullopt;
    owner = account ? account->PN : device.ToNonAD();
  }
  auto picture = node.GetOptionalChildByTag({"picture"});
  const auto* bytes = picture.found ? std::get_if<std::vector<uint8_t>>(&picture.node.Content) : nullptr;
  // A missing child or non-binary content is refused like a wrong format, and the stored picture
  // stays.
  if (bytes == nullptr || !isPicture(*bytes)) return ServiceSession::ErrorAnswer(node, 406, "not-acceptable");
  std::lock_guard lk(mu_);
  const std::string id = std::to_string(nextID_++);
  const auto sum = parlo::util::SHA256Sum(*bytes);
  pictures_[owner] =
      PictureData{id, "https://pps.test/" + id, "/v/t61/" + id, parlo::util::Base64Encode(sum), bytes->size()};
  return ServiceSession::Result(node, {Node{"picture", {{"id", id}}, {}}});
}

}  // namespace meridian::testing::peer

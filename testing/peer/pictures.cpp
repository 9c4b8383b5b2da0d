#include "testing/peer/pictures.h"

#include "testing/peer/service.h"

namespace meridian::testing::peer {

void Pictures::SetPicture(const JID& owner, PictureData picture) {
  std::lock_guard lk(mu_);
  pictures_[owner] = std::move(picture);
}

void Pictures::HideFrom(const JID& owner, const JID& viewer) {
  std::lock_guard lk(mu_);
  hidden_[owner].insert(viewer);
}

std::optional<Node> Pictures::OnNode(const Node& node, const JID& device) {
  if (node.Tag != "iq" || device.IsEmpty()) return std::nullopt;
  auto ag = node.AttrGetter();
  const std::string xmlns = ag.OptionalString("xmlns");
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
  std::lock_guard lk(mu_);
  auto it = pictures_.find(owner);
  if (it == pictures_.end()) return ServiceSession::ErrorAnswer(node, 404, "item-not-found");
  if (auto h = hidden_.find(owner); h != hidden_.end() && h->second.contains(viewer)) {
    return ServiceSession::ErrorAnswer(node, 401, "not-authorized");
  }
  auto pag = picture->AttrGetter();
  const bool preview = pag.OptionalString("type") == "preview";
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

}  // namespace meridian::testing::peer

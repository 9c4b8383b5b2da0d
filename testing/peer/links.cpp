/*
 * Answers a device's iq requests about its account's status text, its block list and the codes
 * that lead to contacts and businesses. OnNode finds the account behind the device and keys the
 * lists and contact codes by it, so that devices of one account share them. Status text goes to
 * accounts_, while the maps here are guarded by mu_, which the other public methods take too. A
 * request of another kind gets nullopt.
 */
#include "testing/peer/links.h"

#include <algorithm>

#include "parlo/util/bytes.h"
#include "testing/peer/service.h"

namespace meridian::testing::peer {

// Falls back to the JID without its device part when there are no accounts or none matches. It
// does not take mu_ itself, so it can be called with mu_ held.
JID Links::accountOf(const JID& device) const {
  if (auto a = accounts_ ? accounts_->Find(device) : std::nullopt) return a->PN;
  return device.ToNonAD();
}

void Links::AddBusinessLink(const std::string& code, BusinessLink link) {
  std::lock_guard lk(mu_);
  businessLinks_[code] = std::move(link);
}

std::vector<JID> Links::Blocked(const JID& user) const {
  std::lock_guard lk(mu_);
  auto it = blocked_.find(accountOf(user));
  return it == blocked_.end() ? std::vector<JID>{} : it->second;
}

std::string Links::ContactCode(const JID& user) const {
  std::lock_guard lk(mu_);
  auto it = contactCodes_.find(accountOf(user));
  return it == contactCodes_.end() ? std::string() : it->second;
}

// Reads blocked_ without locking, so the caller must hold mu_, as OnNode does.
Node Links::listNode(const JID& account) const {
  std::vector<Node> items;
  auto it = blocked_.find(account);
  if (it != blocked_.end()) {
    for (const auto& j : it->second) items.push_back({"item", {{"jid", j}}, {}});
  }
  // The hash changes with every change of the list.
  Node list{"list", {{"dhash", "dh" + std::to_string(items.size())}}, {}};
  if (!items.empty()) list.Content = std::move(items);
  return list;
}

std::optional<Node> Links::OnNode(const Node& node, const JID& device) {
  if (node.Tag != "iq" || device.IsEmpty()) return std::nullopt;
  auto ag = node.AttrGetter();
  const std::string xmlns = ag.OptionalString("xmlns");
  const std::string type = ag.OptionalString("type");
  const JID account = accountOf(device);
  if (xmlns == "status" && type == "set") {
    const auto* text = std::get_if<parlo::binary::Bytes>(&node.GetChildByTag({"status"}).Content);
    accounts_->SetStatus(account, text != nullptr ? std::string(text->begin(), text->end()) : std::string());
    return ServiceSession::Result(node);
  }
  // Held until the answer is built, so the list sent back is the list just changed.
  std::lock_guard lk(mu_);
  if (xmlns == "blocklist") {
    if (type == "set") {
      auto item = node.GetChildByTag({"item"}).AttrGetter();
      const JID jid = item.OptionalJIDOrEmpty("jid");
      const std::string action = item.OptionalString("action");
      auto& list = blocked_[account];
      auto found = std::find(list.begin(), list.end(), jid);
      // Checked before the list is edited, so a bad request leaves its entries as they were.
      if (jid.IsEmpty() || (action != "block" && action != "unblock")) {
        return ServiceSession::ErrorAnswer(node, 400, "bad-request");
      }
      // Blocking a JID twice or unblocking one not listed changes nothing and is still answered
      // with the list.
      if (action == "block" && found == list.end()) list.push_back(jid);
      if (action == "unblock" && found != list.end()) list.erase(found);
    }
    return ServiceSession::Result(node, {listNode(account)});
  }
  if (xmlns != "w:qr") return std::nullopt;
  auto qr = node.GetChildByTag({"qr"}).AttrGetter();
  if (type == "set" && qr.OptionalString("type") == "contact") {
    auto& code = contactCodes_[account];
    // An account keeps its code until it asks to revoke it. The counter moves on with each code,
    // so the new one differs from the revoked one, which the scan below no longer finds.
    if (code.empty() || qr.OptionalString("action") == "revoke") code = "CQR" + std::to_string(nextCode_++);
    return ServiceSession::Result(node, {Node{"qr", {{"type", std::string("contact")}, {"code", code}}, {}}});
  }
  const std::string code = qr.OptionalString("code");
  if (auto b = businessLinks_.find(code); b != businessLinks_.end()) {
    Node answer{"qr", {{"jid", b->second.business}, {"notify", b->second.notify}}, {}};
    std::vector<Node> children;
    if (!b->second.message.empty()) children.push_back({"message", {}, parlo::util::toBytes(b->second.message)});
    if (!b->second.verifiedName.empty()) {
      children.push_back({"business",
                          {{"is_signed", std::string(b->second.isSigned ? "true" : "false")},
                           {"verified_name", b->second.verifiedName},
                           {"verified_level", b->second.verifiedLevel}},
                          {}});
    }
    if (!children.empty()) answer.Content = std::move(children);
    return ServiceSession::Result(node, {std::move(answer)});
  }
  // The map runs from account to code, so finding a code's owner means going through it. Business
  // links were tried first and win if both have the code.
  for (const auto& [owner, c] : contactCodes_) {
    if (c != code) continue;
    auto a = accounts_->Find(owner);
    Node answer{"qr", {{"jid", owner}, {"type", std::string("contact")}}, {}};
    if (a && !a->PushName.empty()) answer.Attrs.Set("notify", a->PushName);
    return ServiceSession::Result(node, {std::move(answer)});
  }
  return ServiceSession::ErrorAnswer(node, 404, "item-not-found");
}

}  // namespace meridian::testing::peer

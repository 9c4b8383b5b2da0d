/*
 * Answers privacy, status audience and disappearing timer requests from in-memory maps that are
 * keyed by account rather than by device. OnNode resolves the asking device to its account, picks
 * a branch by xmlns and type, and returns nullopt for what it does not handle. One rule table
 * supplies both the defaults of a new account and the values a request may set. mu_ guards the
 * maps and the read counter, and it is not recursive, so code that holds it must not call a method
 * that locks it again.
 */
#include "testing/peer/privacy.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "testing/peer/service.h"

namespace meridian::testing::peer {

namespace {

// The views point at string literals, which outlive the table. initial has to appear in values
// too, or an account would start with a value that Accepts refuses.
struct CategoryRule {
  std::string_view name;
  std::string_view initial;
  std::vector<std::string_view> values;
};

// The values the service takes per category; a fresh account starts with the first column.
const std::vector<CategoryRule>& rules() {
  static const std::vector<CategoryRule> r = {
      {"groupadd", "all", {"all", "contacts", "contact_blacklist", "none"}},
      {"last", "all", {"all", "contacts", "contact_blacklist", "none"}},
      {"status", "contacts", {"all", "contacts", "contact_blacklist", "none"}},
      {"profile", "all", {"all", "contacts", "contact_blacklist", "none"}},
      {"readreceipts", "all", {"all", "none"}},
      {"calladd", "all", {"all", "known"}},
      {"online", "all", {"all", "match_last_seen"}},
      {"messages", "all", {"all", "contacts"}},
      {"defense", "off", {"off", "on_standard"}},
      {"stickers", "all", {"all", "contacts", "none"}},
  };
  return r;
}

}  // namespace

JID Privacy::accountOf(const JID& device) const {
  // Addresses that Find resolves to the same account share one key, its PN. Without accounts or a
  // match, the address minus its device is the key.
  if (auto a = accounts_ ? accounts_->Find(device) : std::nullopt) return a->PN;
  return device.ToNonAD();
}

// Call with mu_ held, and use the returned reference only while it stays held. The defaults are
// written only when try_emplace creates the entry, so later calls keep changed values.
std::map<std::string, std::string>& Privacy::settingsLocked(const JID& account) {
  auto [it, fresh] = settings_.try_emplace(account);
  if (fresh) {
    for (const auto& r : rules()) it->second[std::string(r.name)] = std::string(r.initial);
  }
  return it->second;
}

std::map<std::string, std::string> Privacy::Settings(const JID& user) const {
  std::lock_guard lk(mu_);
  // Even a read may insert the account's defaults, hence the cast. The map is copied out before
  // the lock is released.
  return const_cast<Privacy*>(this)->settingsLocked(accountOf(user));
}

bool Privacy::Accepts(const std::string& category, const std::string& value) {
  for (const auto& r : rules()) {
    // The match is exact: "online" takes "match_last_seen" but not "none".
    if (r.name == category) return std::find(r.values.begin(), r.values.end(), value) != r.values.end();
  }
  return false;
}

void Privacy::Set(const JID& user, const std::string& category, const std::string& value) {
  std::lock_guard lk(mu_);
  // Accepts is not consulted here, so a test can store a value that a request could not.
  settingsLocked(accountOf(user))[category] = value;
}

std::optional<int64_t> Privacy::DisappearingTimer(const JID& user) const {
  std::lock_guard lk(mu_);
  auto it = timers_.find(accountOf(user));
  if (it == timers_.end()) return std::nullopt;
  // A timer set to 0 comes back as 0, distinct from nullopt for one never set.
  return it->second;
}

size_t Privacy::Reads() const {
  std::lock_guard lk(mu_);
  return reads_;
}

void Privacy::SetStatusAudience(const JID& user, std::vector<JID> audience) {
  const JID account = accountOf(user);
  std::lock_guard lk(mu_);
  // An empty audience is still an entry, so OnNode then answers with an empty whitelist instead of
  // the contacts default.
  statusAudience_[account] = std::move(audience);
}

std::optional<Node> Privacy::OnNode(const Node& node, const JID& device) {
  if (node.Tag != "iq" || device.IsEmpty()) return std::nullopt;
  auto ag = node.AttrGetter();
  const std::string xmlns = ag.OptionalString("xmlns");
  const std::string type = ag.OptionalString("type");
  const JID account = accountOf(device);
  if (xmlns == "privacy" && type == "get") {
    std::lock_guard lk(mu_);
    ++reads_;
    std::vector<Node> categories;
    // Categories go out in the map's name order, not the table's: "calladd" comes before
    // "groupadd".
    for (const auto& [name, value] : settingsLocked(account)) {
      categories.push_back({"category", {{"name", name}, {"value", value}}, {}});
    }
    return ServiceSession::Result(node, {Node{"privacy", {}, std::move(categories)}});
  }
  if (xmlns == "status" && type == "get" && node.GetOptionalChildByTag({"privacy"}).found) {
    // Until the account chooses, its contacts see its posts: the device posts to those it
    // holds, as the account's app state names them.
    std::lock_guard lk(mu_);
    Node list{"list", {{"type", "contacts"}, {"default", "true"}}, {}};
    if (auto it = statusAudience_.find(account); it != statusAudience_.end()) {
      std::vector<Node> users;
      for (const auto& u : it->second) users.push_back({"user", {{"jid", u}}, {}});
      list = Node{"list", {{"type", "whitelist"}, {"default", "true"}}, std::move(users)};
    }
    return ServiceSession::Result(node, {Node{"privacy", {}, std::vector<Node>{std::move(list)}}});
  }
  // A set of "tokens" is the account issuing its privacy token to a contact, which the
  // service's own answer covers; only a set of "privacy" changes a setting.
  if (xmlns == "privacy" && type == "set" && !node.GetOptionalChildByTag({"tokens"}).found) {
    auto category = node.GetOptionalChildByTag({"privacy", "category"});
    if (!category.found) return ServiceSession::ErrorAnswer(node, 400, "bad-request");
    auto cag = category.node.AttrGetter();
    const std::string name = cag.OptionalString("name");
    const std::string value = cag.OptionalString("value");
    // Checked before anything is written, so a refused request leaves the settings as they were. A
    // missing name matches no rule and is refused too.
    if (!Accepts(name, value)) return ServiceSession::ErrorAnswer(node, 400, "bad-request");
    std::lock_guard lk(mu_);
    settingsLocked(account)[name] = value;
    return ServiceSession::Result(node);
  }
  if (xmlns == "disappearing_mode" && type == "set") {
    const std::string duration = node.GetChildByTag({"disappearing_mode"}).AttrGetter().OptionalString("duration");
    int64_t seconds = 0;
    auto [end, ec] = std::from_chars(duration.data(), duration.data() + duration.size(), seconds);
    // The whole string must be a number: "86400" passes, while "86400s", an empty string, "-5" and
    // a value too large for int64_t get 400. Zero is accepted.
    if (ec != std::errc() || end != duration.data() + duration.size() || seconds < 0) {
      return ServiceSession::ErrorAnswer(node, 400, "bad-request");
    }
    std::lock_guard lk(mu_);
    timers_[account] = seconds;
    return ServiceSession::Result(node);
  }
  return std::nullopt;
}

}  // namespace meridian::testing::peer

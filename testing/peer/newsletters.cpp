/*
 * Plays the service's side of channels: it keeps them with their posts, roles, mutes, views and
 * reactions in memory and answers clients' requests from that. OnNode is the way in from a
 * session: it maps the device to its account, takes mu_, sends "w:mex" queries to mexAnswer and
 * "newsletter" queries to newsletterAnswer, and handles view receipts, posts, edits and reactions
 * itself. New posts, edits, first views and reactions that arrive there are pushed to the accounts
 * subscribed to live updates, while Post and AddChannel change the state silently. The private
 * helpers that touch channels count on the caller holding mu_ and must not lock it again.
 */
#include "testing/peer/newsletters.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include <boost/json.hpp>

#include "parlo/types/message.h"
#include "testing/peer/service.h"

namespace meridian::testing::peer {

namespace json = boost::json;
namespace types = parlo::types;

namespace {

// A number a client sent; text that is not one (a client's mistake, or an attack on the peer)
// is the fallback rather than an exception in a session thread.
int64_t numberOr(std::string_view text, int64_t fallback) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text has to be the number: "12" gives 12, while "12x", " 12", an empty text and a
  // number too large for 64 bits give the fallback.
  return ec == std::errc() && end == text.data() + text.size() ? v : fallback;
}

// Operation by query id; native clients name the same queries by other ids.
std::string operationOf(const std::string& queryID) {
  static const std::map<std::string, std::string> ops = {
      {"6563316087068696", "info"},       {"9779843322044422", "info"},   {"6388546374527196", "subscribed"},
      {"8621797084555037", "subscribed"}, {"6234210096708695", "create"}, {"27527996220149684", "create"},
      {"6274038279359549", "mute"},       {"5971669009605755", "mute"},   {"6068417879924485", "unmute"},
      {"6104029483058502", "unmute"},     {"9926858900719341", "follow"}, {"6392786840836363", "unfollow"},
      {"8782612271820087", "unfollow"},
  };
  auto it = ops.find(queryID);
  // An unknown id gives an empty name, which mexAnswer turns into a "Bad request" error.
  return it == ops.end() ? std::string() : it->second;
}

// One entry for the "errors" array of an answer; the path names the field of "data" that could not
// be filled.
json::object graphQLError(int code, const std::string& message, const std::string& path) {
  return {{"message", message},
          {"path", json::array{path}},
          {"extensions", {{"error_code", code}, {"is_retryable", false}, {"severity", "CRITICAL"}}}};
}

// Wraps the JSON as bytes in a "result" child. Failed operations go out this way too: the iq
// itself is a plain result and the error is inside the JSON.
Node mexResult(const Node& iq, const json::value& body) {
  std::string text = json::serialize(body);
  return ServiceSession::Result(iq, {Node{"result", {}, parlo::binary::Bytes(text.begin(), text.end())}});
}

// A missing key and a value that is not a string both read as empty, so callers need a single
// check.
std::string text(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

}  // namespace

// Roles, mutes, views and reactions are kept by this address, so the devices of one account share
// them. A device that Accounts does not know falls back to its own address without the device
// part.
JID Newsletters::accountOf(const JID& device) const {
  if (auto a = accounts_ ? accounts_->Find(device) : std::nullopt) return a->PN;
  return device.ToNonAD();
}

// Call with mu_ held. The result points into channels_, so it must not be used after the lock is
// released or a channel is added.
Channel* Newsletters::findLocked(const JID& channel) {
  for (auto& c : channels_) {
    if (c.jid == channel) return &c;
  }
  return nullptr;
}

Channel* Newsletters::findByInviteLocked(const std::string& invite) {
  for (auto& c : channels_) {
    if (c.invite == invite) return &c;
  }
  return nullptr;
}

void Newsletters::AddChannel(Channel channel) {
  std::lock_guard lk(mu_);
  // A channel with the same address is replaced as a whole, including its posts and roles.
  if (Channel* c = findLocked(channel.jid)) {
    *c = std::move(channel);
  } else {
    channels_.push_back(std::move(channel));
  }
}

std::optional<Channel> Newsletters::Find(const JID& channel) const {
  std::lock_guard lk(mu_);
  // Returns a copy, so the caller can read it without the lock. The cast just reuses the lookup
  // above; nothing is changed through it.
  if (const Channel* c = const_cast<Newsletters*>(this)->findLocked(channel)) return *c;
  return std::nullopt;
}

// Puts a post into a channel from the test's side and returns its number, or 0 for an unknown
// channel.
int64_t Newsletters::Post(const JID& channel, std::vector<uint8_t> plaintext, int64_t t) {
  std::lock_guard lk(mu_);
  Channel* c = findLocked(channel);
  if (c == nullptr) return 0;
  ChannelPost p;
  // The first post gets 100 and later ones follow the last: after 104 comes 105, with the id
  // "POST105".
  p.serverID = c->posts.empty() ? 100 : c->posts.back().serverID + 1;
  p.id = "POST" + std::to_string(p.serverID);
  p.t = t;
  p.plaintext = std::move(plaintext);
  c->posts.push_back(std::move(p));
  return c->posts.back().serverID;
}

std::vector<std::pair<std::string, std::string>> Newsletters::Queries() const {
  std::lock_guard lk(mu_);
  return queries_;
}

// Builds the channel's record as clients read it, with counts and times written as strings. The
// viewer part depends on the account: one without a role is a "GUEST".
std::string Newsletters::RecordJSON(const Channel& c, const JID& account, bool viewer) {
  auto textObj = [&c](const std::string& t) {
    // Six zeros turn the seconds into microseconds: 1700000000 becomes "1700000000000000".
    return json::object{
        {"text", t}, {"id", std::to_string(c.created)}, {"update_time", std::to_string(c.created) + "000000"}};
  };
  json::object thread{{"creation_time", std::to_string(c.created)},
                      {"invite", c.invite},
                      {"name", textObj(c.name)},
                      {"description", textObj(c.description)},
                      {"subscribers_count", std::to_string(c.roles.size())},
                      {"verification", c.verification},
                      {"preview", {{"id", "1"}, {"type", "PREVIEW"}, {"direct_path", "/v/preview"}}},
                      {"settings", {{"reaction_codes", {{"value", c.reactionCodes}}}}}};
  json::object rec{{"id", c.jid.String()}, {"state", {{"type", c.state}}}, {"thread_metadata", std::move(thread)}};
  if (viewer) {
    auto role = c.roles.find(account);
    rec["viewer_metadata"] = json::object{{"mute", c.muted.contains(account) ? "ON" : "OFF"},
                                          {"role", role == c.roles.end() ? "GUEST" : role->second}};
  }
  return json::serialize(rec);
}

std::optional<Node> Newsletters::mexAnswer(const Node& iq, const JID& account) {
  const Node& query = iq.GetChildByTag({"query"});
  const std::string queryID = query.AttrGetter().OptionalString("query_id");
  const auto* bytes = std::get_if<parlo::binary::Bytes>(&query.Content);
  std::string body = bytes != nullptr ? std::string(bytes->begin(), bytes->end()) : std::string();
  // Kept before the body is parsed, so Queries() also shows requests that are answered with an
  // error.
  queries_.emplace_back(queryID, body);
  boost::system::error_code ec;
  // This form reports bad JSON through ec and does not throw into the session's thread. A body
  // that is not an object, or has no "variables" object, leaves vars null and gets the same answer
  // as an unknown query.
  json::value parsed = json::parse(body, ec);
  const json::object* vars = nullptr;
  if (!ec && parsed.is_object()) {
    if (const auto* v = parsed.as_object().if_contains("variables"); v != nullptr) vars = v->if_object();
  }
  const std::string op = operationOf(queryID);
  if (vars == nullptr || op.empty()) {
    return mexResult(iq,
                     json::object{{"data", nullptr}, {"errors", json::array{graphQLError(400, "Bad request", "")}}});
  }
  // Parses the text again so the record is nested as an object and not as a quoted string.
  auto record = [&](const Channel& c, bool viewer) { return json::parse(RecordJSON(c, account, viewer)); };
  if (op == "info") {
    const json::object* input = vars->contains("input") ? (*vars).at("input").if_object() : nullptr;
    const std::string key = input != nullptr ? text(*input, "key") : std::string();
    const std::string type = input != nullptr ? text(*input, "type") : std::string();
    Channel* c = nullptr;
    // The type decides how the key is read. Other types, like a key that matches nothing, leave c
    // null and lead to the 404 below.
    if (type == "JID") {
      auto jid = types::ParseJID(key);
      if (jid) c = findLocked(*jid);
    } else if (type == "INVITE") {
      c = findByInviteLocked(key);
    }
    if (c == nullptr) {
      return mexResult(
          iq, json::object{{"data", {{"xwa2_newsletter", nullptr}}},
                           {"errors", json::array{graphQLError(404, "Channel not found", "xwa2_newsletter")}}});
    }
    const auto* fv = vars->if_contains("fetch_viewer_metadata");
    // Has to be a real boolean true; the text "true" counts as not asked for.
    const bool viewer = fv != nullptr && fv->is_bool() && fv->as_bool();
    return mexResult(iq, json::object{{"data", {{"xwa2_newsletter", record(*c, viewer)}}}});
  }
  if (op == "subscribed") {
    json::array list;
    for (const auto& c : channels_) {
      // Any role counts, so channels the account owns are listed as well.
      if (c.roles.contains(account)) list.push_back(record(c, true));
    }
    return mexResult(iq, json::object{{"data", {{"xwa2_newsletter_subscribed", std::move(list)}}}});
  }
  if (op == "create") {
    const json::object* input =
        vars->contains("newsletter_input") ? (*vars).at("newsletter_input").if_object() : nullptr;
    if (input == nullptr || text(*input, "name").empty()) {
      return mexResult(
          iq, json::object{{"data", {{"xwa2_newsletter_create", nullptr}}},
                           {"errors", json::array{graphQLError(400, "Name required", "xwa2_newsletter_create")}}});
    }
    Channel c;
    c.jid = types::NewJID(std::to_string(nextChannel_++), types::NewsletterServer);
    c.name = text(*input, "name");
    c.description = text(*input, "description");
    // Takes the last six characters of the channel number: one ending in 000123 gives
    // "0029Va000123". The number must have at least six digits, as the position would wrap for a
    // shorter one and substr would throw.
    c.invite = "0029Va" + c.jid.User.substr(c.jid.User.size() - 6);
    c.created = nowUnix();
    c.roles[account] = "OWNER";
    // Added as a copy because the answer below still reads c.
    channels_.push_back(c);
    return mexResult(iq, json::object{{"data", {{"xwa2_newsletter_create", record(c, true)}}}});
  }
  // mute, unmute, follow, unfollow: by "newsletter_id".
  auto jid = types::ParseJID(text(*vars, "newsletter_id"));
  // An address that does not parse and a channel that does not exist get the same 404.
  Channel* c = jid ? findLocked(*jid) : nullptr;
  // For "follow" this is "xwa2_newsletter_follow", used both as the key in "data" and as the path
  // of an error.
  const std::string path = "xwa2_newsletter_" + op;
  if (c == nullptr) {
    return mexResult(iq, json::object{{"data", {{path, nullptr}}},
                                      {"errors", json::array{graphQLError(404, "Channel not found", path)}}});
  }
  if (op == "mute") c->muted.insert(account);
  if (op == "unmute") c->muted.erase(account);
  // Leaves an existing role alone, so an owner who follows the channel does not become a
  // subscriber.
  if (op == "follow") c->roles.try_emplace(account, "SUBSCRIBER");
  if (op == "unfollow") {
    c->roles.erase(account);
    // Clears the mute as well, so an account that follows again later starts unmuted.
    c->muted.erase(account);
  }
  return mexResult(iq, json::object{{"data", {{path, {{"id", c->jid.String()}}}}}});
}

// The posts with numbers above after and below before, both limits excluded; 0 turns off a limit
// or the count. With posts 100 to 104, before 103 and count 2 the answer holds 101 and 102.
Node Newsletters::messagesNode(const Channel& c, int64_t count, int64_t before, int64_t after) const {
  std::vector<Node> out;
  for (const auto& p : c.posts) {
    if (before != 0 && p.serverID >= before) continue;
    if (after != 0 && p.serverID <= after) continue;
    std::vector<Node> children{{"plaintext", {}, parlo::binary::Bytes(p.plaintext.begin(), p.plaintext.end())}};
    if (!p.viewers.empty()) {
      children.push_back({"views_count", {{"count", std::to_string(p.viewers.size())}}, {}});
    }
    if (!p.reactions.empty()) {
      std::map<std::string, int64_t> counts;
      // Turns the list of one code per account into a number per code; the map also gives the
      // codes a fixed order.
      for (const auto& [who, code] : p.reactions) ++counts[code];
      std::vector<Node> rs;
      for (const auto& [code, n] : counts)
        rs.push_back({"reaction", {{"code", code}, {"count", std::to_string(n)}}, {}});
      children.push_back({"reactions", {}, std::move(rs)});
    }
    out.push_back(
        {"message",
         {{"server_id", std::to_string(p.serverID)}, {"id", p.id}, {"type", p.type}, {"t", std::to_string(p.t)}},
         std::move(children)});
  }
  // The newest count posts, oldest first.
  if (count > 0 && out.size() > static_cast<size_t>(count)) out.erase(out.begin(), out.end() - count);
  return Node{"messages", {}, std::move(out)};
}

// Answers a live update subscription, a page of posts, or the changes after a post. Call with mu_
// held; nullopt means the query is none of these.
std::optional<Node> Newsletters::newsletterAnswer(const Node& iq, const JID& account) {
  auto ag = iq.AttrGetter();
  const std::string type = ag.OptionalString("type");
  const JID to = ag.OptionalJIDOrEmpty("to");
  if (type == "set" && !iq.GetChildrenByTag("live_updates").empty()) {
    Channel* c = findLocked(to);
    if (c == nullptr) return ServiceSession::ErrorAnswer(iq, 404, "item-not-found");
    liveSubscribers_[c->jid].insert(account);
    return ServiceSession::Result(iq, {Node{"live_updates", {{"duration", std::to_string(kLiveUpdateSeconds)}}, {}}});
  }
  if (type != "get") return std::nullopt;
  auto attr = [](const Node& n, std::string_view key) {
    const std::string v = n.AttrGetter().OptionalString(key);
    return numberOr(v, 0);
  };
  // This query names the channel in the child's "jid" and pages backwards with "before". The one
  // below takes the channel from the iq's "to" and goes forward with "after".
  if (auto m = iq.GetOptionalChildByTag({"messages"}); m.found) {
    Channel* c = findLocked(m.node.AttrGetter().OptionalJIDOrEmpty("jid"));
    if (c == nullptr) return ServiceSession::ErrorAnswer(iq, 404, "item-not-found");
    return ServiceSession::Result(iq, {messagesNode(*c, attr(m.node, "count"), attr(m.node, "before"), 0)});
  }
  if (auto u = iq.GetOptionalChildByTag({"message_updates"}); u.found) {
    Channel* c = findLocked(to);
    if (c == nullptr) return ServiceSession::ErrorAnswer(iq, 404, "item-not-found");
    return ServiceSession::Result(
        iq, {Node{"message_updates",
                  {},
                  std::vector<Node>{messagesNode(*c, attr(u.node, "count"), 0, attr(u.node, "after"))}}});
  }
  return std::nullopt;
}

// Sends the post's present state, with its view and reaction counts, to the accounts subscribed to
// the channel. It has to be called after the change is stored, and it runs with mu_ held.
void Newsletters::pushLiveUpdate(const Channel& c, const ChannelPost& p) {
  auto it = liveSubscribers_.find(c.jid);
  if (it == liveSubscribers_.end()) return;
  // The limits just around the post's number select that post alone: for 103 they are 104 and 102.
  // The id joins the number with the sum of reactions and views, so one reaction and one view on
  // post 103 give "live103.2".
  Node update{
      "notification",
      {{"id", "live" + std::to_string(p.serverID) + "." + std::to_string(p.reactions.size() + p.viewers.size())},
       {"type", std::string("newsletter")},
       {"from", c.jid},
       {"t", std::to_string(nowUnix())}},
      std::vector<Node>{{"live_updates", {}, messagesNode(c, 0, p.serverID + 1, p.serverID - 1).GetChildren()}}};
  for (const auto& account : it->second) accounts_->SendToAccount(account, update);
}

std::optional<Node> Newsletters::OnNode(const Node& node, const JID& device) {
  if (device.IsEmpty()) return std::nullopt;
  auto ag = node.AttrGetter();
  const JID account = accountOf(device);
  // Held until the answer is built, covering the helpers called below and the pointers into the
  // channel.
  std::lock_guard lk(mu_);
  if (node.Tag == "iq") {
    const std::string xmlns = ag.OptionalString("xmlns");
    if (xmlns == "w:mex") return mexAnswer(node, account);
    if (xmlns == "newsletter") return newsletterAnswer(node, account);
    // Accepted without keeping anything.
    if (xmlns == "tos") return ServiceSession::Result(node);
    return std::nullopt;
  }
  const JID to = ag.OptionalJIDOrEmpty("to");
  // Leaves nodes to other addresses unanswered here, so chats with users pass by.
  if (to.Server != types::NewsletterServer) return std::nullopt;
  Channel* c = findLocked(to);
  const std::string id = ag.OptionalString("id");
  // Starts out as a success; the branches below add an error code or further attributes before
  // they return it.
  Node ack{"ack", {{"id", id}, {"class", node.Tag}, {"from", to}}, {}};
  if (c == nullptr) {
    ack.Attrs.Set("error", std::string("404"));
    return ack;
  }
  // Finds a post of this channel by its number. The pointer holds until posts are added or
  // removed.
  auto post = [c](int64_t serverID) -> ChannelPost* {
    for (auto& p : c->posts) {
      if (p.serverID == serverID) return &p;
    }
    return nullptr;
  };
  if (node.Tag == "receipt" && ag.OptionalString("type") == "view") {
    for (const auto& item : node.GetChildByTag({"list"}).GetChildren()) {
      const std::string sid = item.AttrGetter().OptionalString("server_id");
      // A missing number finds nothing, and text that is no number becomes -1, which the numbering
      // from 100 does not give out. insert reports whether the account is new among the viewers,
      // so a repeated receipt neither counts twice nor sends an update.
      if (ChannelPost* p = sid.empty() ? nullptr : post(numberOr(sid, -1));
          p != nullptr && p->viewers.insert(account).second) {
        pushLiveUpdate(*c, *p);
      }
    }
    ack.Attrs.Set("type", std::string("view"));
    return ack;
  }
  // A post, or an admin's edit or revocation of one: only the channel's owner and admins
  // publish. The service numbers a new post and names that number and the time in the
  // acknowledgement; an edit or revocation is acknowledged with the number of the post it
  // changed.
  if (node.Tag == "message" && ag.OptionalString("type") != "reaction") {
    const std::string edit = ag.OptionalString("edit");
    const auto role = c->roles.find(account);
    // An account without a role is turned away just like a plain subscriber.
    if (role == c->roles.end() || (role->second != "OWNER" && role->second != "ADMIN")) {
      ack.Attrs.Set("error", std::string("403"));
      return ack;
    }
    const auto plain = node.GetOptionalChildByTag({"plaintext"});
    const auto* body = plain.found ? std::get_if<parlo::binary::Bytes>(&plain.node.Content) : nullptr;
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (edit.empty()) {
      ChannelPost p;
      p.serverID = c->posts.empty() ? 100 : c->posts.back().serverID + 1;
      // The client's own message id is kept, because a later edit or revocation finds the post by
      // it.
      p.id = id;
      p.type = ag.OptionalString("type");
      p.t = now;
      if (body != nullptr) p.plaintext.assign(body->begin(), body->end());
      c->posts.push_back(std::move(p));
      pushLiveUpdate(*c, c->posts.back());
      // Read from the stored post, since p has been moved from.
      ack.Attrs.Set("server_id", std::to_string(c->posts.back().serverID));
      ack.Attrs.Set("t", std::to_string(now));
      return ack;
    }
    // An edit or revocation carries the id of the post it changes as its own id.
    auto target = std::find_if(c->posts.begin(), c->posts.end(), [&](const ChannelPost& p) { return p.id == id; });
    if (target == c->posts.end() ||
        (edit != types::EditAttributeAdminEdit && edit != types::EditAttributeAdminRevoke)) {
      // The missing post is checked first: an unknown id gives 404 whatever the edit says, and 400
      // is for a known post with another kind of edit.
      ack.Attrs.Set("error", std::string(target == c->posts.end() ? "404" : "400"));
      return ack;
    }
    // Read before the erase below, which makes target invalid.
    ack.Attrs.Set("server_id", std::to_string(target->serverID));
    ack.Attrs.Set("t", std::to_string(now));
    if (edit == types::EditAttributeAdminRevoke) {
      c->posts.erase(target);
      return ack;
    }
    // The new text replaces the old one completely, and an edit without a body leaves the post
    // empty. Its number, id and time stay the same.
    target->plaintext.clear();
    if (body != nullptr) target->plaintext.assign(body->begin(), body->end());
    pushLiveUpdate(*c, *target);
    return ack;
  }
  if (node.Tag == "message" && ag.OptionalString("type") == "reaction") {
    const std::string sid = ag.OptionalString("server_id");
    ChannelPost* p = sid.empty() ? nullptr : post(numberOr(sid, -1));
    if (p == nullptr) {
      ack.Attrs.Set("error", std::string("404"));
      return ack;
    }
    const std::string code = node.GetChildByTag({"reaction"}).AttrGetter().OptionalString("code");
    // An empty code takes the account's reaction back; any other code replaces the earlier one, so
    // an account has at most one reaction on a post.
    if (code.empty()) {
      p->reactions.erase(account);
    } else {
      p->reactions[account] = code;
    }
    pushLiveUpdate(*c, *p);
    return ack;
  }
  // Other nodes sent to a channel, such as receipts that are not views, get no answer from here.
  return std::nullopt;
}

}  // namespace meridian::testing::peer

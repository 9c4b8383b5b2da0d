// User sync: the service's batch question about users, and the registration check and user
// information that stand on it.
#include <fmt/format.h>

#include "parlo/client.h"
#include "parlo/internal/account_queries.h"
#include "parlo/internal/answer_reading.h"
#include "parlo/internal/connection.h"
#include "waVnameCert/WAWebProtobufsVnameCert.pb.h"

namespace parlo {

namespace {

binary::Node businessQuery() {
  return binary::Node{"business", {}, std::vector<binary::Node>{{"verified_name", {}, {}}}};
}

// GetUserDevices builds the same version "2" node itself, so a change of version has to be made in
// both places.
binary::Node devicesQuery() { return binary::Node{"devices", {{"version", std::string("2")}}, {}}; }

}  // namespace

// Asks about all users in one request and returns the list node of the answer. Each address
// becomes a user node whose form depends on its server, while query says what is asked about them
// all.
Result<std::shared_ptr<const binary::Node>> AccountQueries::usync(
    const Context& ctx, const std::vector<types::JID>& jids, std::string_view mode, std::string_view context,
    std::vector<binary::Node> query, const std::vector<AccountQueries::UsyncQueryExtras>& extra) {
  // The vector serves as an optional argument: empty or one element.
  if (extra.size() > 1) return util::fail(Error("only one extra parameter may be provided to usync()"));
  const AccountQueries::UsyncQueryExtras* ex = extra.empty() ? nullptr : &extra[0];
  std::vector<binary::Node> users;
  users.reserve(jids.size());
  for (const auto& original : jids) {
    types::JID jid = original.ToNonAD();
    if (jid.Server == types::LegacyUserServer) {
      // These go as the text of a contact child, without a jid attribute, which is how
      // IsOnWhatsApp asks about phone numbers.
      users.push_back({"user", {}, std::vector<binary::Node>{{"contact", {}, jid.String()}}});
    } else if (jid.Server == types::DefaultUserServer || jid.Server == types::HiddenUserServer) {
      binary::Node user{"user", {{"jid", jid}}, {}};
      // Tested before the privacy token, so a bot gets a persona and never a token.
      if (jid.IsBot()) {
        std::string persona;
        if (ex != nullptr) {
          for (const auto& bot : ex->BotListInfo) {
            // Compares only the User part. The last match wins, and without extras or a match the
            // persona_id goes out empty.
            if (bot.BotJID.User == jid.User) persona = bot.PersonaID;
          }
        }
        binary::Node profile{"profile", {{"persona_id", persona}}, {}};
        user.Content = std::vector<binary::Node>{{"bot", {}, std::vector<binary::Node>{std::move(profile)}}};
      } else if (ex != nullptr && ex->IncludePrivacyToken) {
        auto token = ensureTCToken(ctx, jid);
        // A missing token does not stop the query: the user is still asked about, only without a
        // tctoken child.
        if (!token) {
          core_.log()->Warnf("Failed to get privacy token for usync status query to {}: {}", jid.String(),
                             token.error().message());
        } else if (*token && !(*token)->empty()) {
          user.Content = std::vector<binary::Node>{{"tctoken", {}, std::move(**token)}};
        }
      }
      users.push_back(std::move(user));
    } else {
      // One address on another server fails the whole call, before the usync query is sent.
      return util::fail(Error(fmt::format("unknown user server '{}'", jid.Server)));
    }
  }
  // The whole user list travels as a single batch, marked index 0 and last, with a newly generated
  // sid.
  binary::Node req{"usync",
                   {{"sid", conn_->generateRequestID()},
                    {"mode", std::string(mode)},
                    {"last", std::string("true")},
                    {"index", std::string("0")},
                    {"context", std::string(context)}},
                   std::vector<binary::Node>{{"query", {}, std::move(query)}, {"list", {}, std::move(users)}}};
  auto res = core_.sendIQ(ctx, serverQuery("usync", InfoQueryType::Get, std::move(req)));
  if (!res) return util::fail(Error::wrap("failed to send usync query", res.error()));
  auto list = (*res)->GetOptionalChildByTag({"usync", "list"});
  if (!list.found) return util::fail(MakeElementMissingError("list", "response to usync query"));
  // Shares ownership of the answer while pointing at its list; a plain pointer would not keep the
  // answer alive once res is gone.
  return std::shared_ptr<const binary::Node>(*res, &list.node);
}

Result<std::vector<types::IsOnWhatsAppResponse>> Client::IsOnWhatsApp(const Context& ctx,
                                                                      const std::vector<std::string>& phones) {
  std::vector<types::JID> jids;
  jids.reserve(phones.size());
  // LegacyUserServer is what makes usync send the phone as contact text.
  for (const auto& phone : phones) jids.push_back(types::NewJID(phone, types::LegacyUserServer));
  auto list = queries_->usync(ctx, jids, "query", "interactive", {businessQuery(), binary::Node{"contact", {}, {}}});
  if (!list) return util::fail(list.error());
  const std::string suffix = "@" + std::string(types::LegacyUserServer);
  // Follows the order of the answer, not of phones, and holds only users the answer names, so
  // entries can't be matched to phones by position.
  std::vector<types::IsOnWhatsAppResponse> out;
  for (const auto& child : (*list)->GetChildren()) {
    const types::JID* jid = child.Tag == "user" ? jidAttr(child, "jid") : nullptr;
    if (jid == nullptr) continue;
    types::IsOnWhatsAppResponse r;
    auto vn = parseVerifiedName(child.GetChildByTag({"business"}));
    // Unreadable name details cost only VerifiedName; the entry is still returned.
    if (!vn) {
      Log->Warnf("Failed to parse {}'s verified name details: {}", jid->String(), vn.error().message());
    } else {
      r.VerifiedName = std::move(*vn);
    }
    const auto& contact = child.GetChildByTag({"contact"});
    r.IsIn = contact.AttrGetter().OptionalString("type") == "in";
    r.Query = contentText(contact);
    // The length test comes first because size() is unsigned and the subtraction would wrap for a
    // short text. A text without the suffix is kept whole.
    if (r.Query.size() >= suffix.size() &&
        r.Query.compare(r.Query.size() - suffix.size(), suffix.size(), suffix) == 0) {
      r.Query.resize(r.Query.size() - suffix.size());
    }
    r.JID = *jid;
    out.push_back(std::move(r));
  }
  return out;
}

// About text, picture id, devices, verified name and LID of users; stores the LIDs and
// business names learnt on the way.
Result<std::map<types::JID, types::UserInfo>> Client::GetUserInfo(const Context& ctx,
                                                                  const std::vector<types::JID>& jids) {
  std::vector<binary::Node> query{businessQuery(), binary::Node{"status", {}, {}}, binary::Node{"picture", {}, {}},
                                  devicesQuery(), binary::Node{"lid", {}, {}}};
  AccountQueries::UsyncQueryExtras extras;
  // Makes usync try to add a token for users on DefaultUserServer or HiddenUserServer that are not
  // bots.
  extras.IncludePrivacyToken = true;
  auto list = queries_->usync(ctx, jids, "full", "background", std::move(query), {extras});
  if (!list) return util::fail(list.error());
  std::map<types::JID, types::UserInfo> out;
  // Collected over the loop so that the mappings are stored in one call at the end.
  std::vector<store::LIDMapping> pairs;
  for (const auto& child : (*list)->GetChildren()) {
    const types::JID* found = child.Tag == "user" ? jidAttr(child, "jid") : nullptr;
    if (found == nullptr) continue;
    const types::JID jid = *found;
    types::UserInfo info;
    auto vn = parseVerifiedName(child.GetChildByTag({"business"}));
    if (!vn) {
      Log->Warnf("Failed to parse {}'s verified name details: {}", jid.String(), vn.error().message());
    } else {
      info.VerifiedName = std::move(*vn);
    }
    info.Status = contentText(child.GetChildByTag({"status"}));
    info.PictureID = textAttr(child.GetChildByTag({"picture"}), "id");
    info.Devices = parseDeviceList(jid, child.GetChildByTag({"devices"}));
    if (const auto* lid = jidAttr(child.GetChildByTag({"lid"}), "val")) info.LID = *lid;
    if (!info.LID.IsEmpty()) pairs.push_back({info.LID, jid});
    if (info.VerifiedName) {
      // Details can be null even when a verified name is present; an empty name is then passed on.
      std::string name = info.VerifiedName->Details ? info.VerifiedName->Details->verifiedname() : std::string();
      // Must run before info is moved into the map, since it reads info.LID.
      queries_->updateBusinessName(ctx, jid, info.LID, std::nullopt, name);
    }
    // If the answer names a user twice, the later entry replaces the earlier.
    out[jid] = std::move(info);
  }
  // Without a LID store this step is skipped, and a failure is only logged, so the caller still
  // gets the user data.
  if (auto lids = Store->LIDs()) {
    if (auto r = lids->PutManyLIDMappings(ctx, pairs); !r) Log->Errorf("Failed to place LID mappings from USync call");
  }
  return out;
}

// Turns a devices node into one address per device. A node with another tag or without a
// device-list gives an empty list, not an error, so callers can't tell that from a user with no
// devices.
std::vector<types::JID> parseDeviceList(const types::JID& user, const binary::Node& node) {
  std::vector<types::JID> devices;
  if (node.Tag != "devices") return devices;
  auto list = node.GetOptionalChildByTag({"device-list"});
  if (!list.found) return devices;
  const auto& children = list.node.GetChildren();
  devices.reserve(children.size());
  for (const auto& child : children) {
    if (child.Tag != "device") continue;
    auto ag = child.AttrGetter();
    auto [id, ok] = ag.GetInt64("id", true);
    // A device whose id can't be read is left out, rather than taken as device 0.
    if (!ok) continue;
    bool hosted = ag.GetBool("is_hosted", false).first;
    types::JID device = user;
    // Only the low 16 bits are kept: id 3 gives device 3, and so would 65539.
    device.Device = static_cast<std::uint16_t>(id & 0xffff);
    // Hosted devices move to a server of their own: HostedLIDServer for a user on
    // HiddenUserServer, HostedServer for any other.
    if (hosted) {
      device.Server =
          std::string(user.Server == types::HiddenUserServer ? types::HostedLIDServer : types::HostedServer);
    }
    devices.push_back(std::move(device));
  }
  return devices;
}

}  // namespace parlo

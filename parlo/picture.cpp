// Profile pictures: where the picture (or its preview) of a user, group or community can be
// downloaded, or that the one the caller holds is still current.
#include "parlo/client.h"
#include "parlo/internal/account_queries.h"
#include "parlo/util/base64.h"

namespace parlo {

namespace {

// The standard Base64 text as far as it decodes: a fault keeps the whole groups before it.
util::Bytes decodeHashPrefix(std::string_view text) {
  if (auto full = util::Base64Decode(text)) return *full;
  auto valid = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  };
  size_t n = 0;
  while (n < text.size() && valid(text[n])) ++n;
  auto prefix = util::Base64Decode(text.substr(0, n - n % 4));
  return prefix ? *prefix : util::Bytes{};
}

constexpr std::string_view kPictureContext = "response to profile picture query";

}  // namespace

// Where a profile picture is: none without error when the held one is current; the record
// with attribute errors beside it when the answer left some out.
std::pair<std::optional<types::ProfilePictureInfo>, std::optional<Error>> Client::GetProfilePictureInfo(
    const Context& ctx, const types::JID& jid, const std::optional<GetProfilePictureParams>& params) {
  const GetProfilePictureParams p = params.value_or(GetProfilePictureParams{});
  binary::AttrMap attrs{{"query", std::string("url")}, {"type", std::string(p.Preview ? "preview" : "image")}};
  if (!p.ExistingID.empty()) attrs.Set("id", p.ExistingID);
  if (!p.InviteCode.empty()) attrs.Set("invite", p.InviteCode);
  InfoQuery q;
  q.Type = InfoQueryType::Get;
  if (p.IsCommunity) {
    attrs.Set("parent_group_jid", jid);
    q.Namespace = "w:g2";
    q.To = jid;
    q.Content =
        std::vector<binary::Node>{{"pictures", {}, std::vector<binary::Node>{{"picture", std::move(attrs), {}}}}};
  } else {
    if (!p.CommonGID.Server.empty()) attrs.Set("common_gid", p.CommonGID);
    if (!p.PersonaID.empty()) attrs.Set("persona_id", p.PersonaID);
    binary::Node picture{"picture", std::move(attrs), {}};
    // A missing token, or one that cannot be looked up, leaves the child out.
    if (auto token = queries_->ensureTCToken(ctx, jid); token && *token && !(*token)->empty()) {
      picture.Content = std::vector<binary::Node>{{"tctoken", {}, std::move(**token)}};
    }
    q.Namespace = "w:profile:picture";
    q.To = types::ServerJID;
    q.Target = jid;
    q.Content = std::vector<binary::Node>{std::move(picture)};
  }
  auto resp = sendIQ(ctx, std::move(q));
  if (!resp) {
    if (resp.error().is(ErrIQNotAuthorized))
      return {std::nullopt, wrapIQError(Error(ErrProfilePictureUnauthorized), resp.error())};
    if (resp.error().is(ErrIQNotFound))
      return {std::nullopt, wrapIQError(Error(ErrProfilePictureNotSet), resp.error())};
    return {std::nullopt, resp.error()};
  }
  const binary::Node* holder = resp->get();
  if (p.IsCommunity) {
    auto pictures = (*resp)->GetOptionalChildByTag({"pictures"});
    if (!pictures.found) return {std::nullopt, MakeElementMissingError("pictures", std::string(kPictureContext))};
    holder = &pictures.node;
  }
  auto picture = holder->GetOptionalChildByTag({"picture"});
  if (!picture.found) {
    if (!p.ExistingID.empty()) return {std::nullopt, std::nullopt};
    return {std::nullopt, MakeElementMissingError("picture", std::string(kPictureContext))};
  }
  auto ag = picture.node.AttrGetter();
  const auto status = ag.OptionalInt("status");
  if (status == 304) return {std::nullopt, std::nullopt};
  if (status == 204) return {std::nullopt, Error(ErrProfilePictureNotSet)};
  types::ProfilePictureInfo info;
  info.ID = ag.String("id");
  info.URL = ag.String("url");
  info.Type = ag.String("type");
  info.DirectPath = ag.String("direct_path");
  if (auto hash = ag.OptionalString("hash"); !hash.empty()) info.Hash = decodeHashPrefix(hash);
  return {std::move(info), ag.Error()};
}

}  // namespace parlo

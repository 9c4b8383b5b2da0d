// Business profiles and the verified-name certificates that other answers and messages carry.
#include "parlo/client.h"
#include "parlo/internal/account_queries.h"
#include "parlo/internal/answer_reading.h"
#include "parlo/protoutil/wire.h"
#include "waVnameCert/WAWebProtobufsVnameCert.pb.h"

namespace parlo {

// The wrapper element is checked with GetOptionalChildByTag because the plain lookups in
// parseBusinessProfile do not report that an element is missing.
Result<types::BusinessProfile> Client::GetBusinessProfile(const Context& ctx, const types::JID& jid) {
  binary::Node req{
      "business_profile", {{"v", std::string("244")}}, std::vector<binary::Node>{{"profile", {{"jid", jid}}, {}}}};
  auto res = sendIQ(ctx, serverQuery("w:biz", InfoQueryType::Get, std::move(req)));
  if (!res) return util::fail(res.error());
  auto node = (*res)->GetOptionalChildByTag({"business_profile"});
  if (!node.found) return util::fail(MakeElementMissingError("business_profile", "response to business profile query"));
  return queries_->parseBusinessProfile(node.node);
}

// The jid is the one required value. An absent address, email, hours or category list leaves its
// field empty and the parse still succeeds.
Result<types::BusinessProfile> AccountQueries::parseBusinessProfile(const binary::Node& node) const {
  // Each lookup falls back to the node searched in, as the service's answers are read.
  const auto& profile = node.GetChildByTag({"profile"});
  const auto* jid = jidAttr(profile, "jid");
  if (jid == nullptr) return util::fail(Error("missing jid in business profile"));
  types::BusinessProfile p;
  p.JID = *jid;
  p.Address = contentText(profile.GetChildByTag({"address"}));
  p.Email = contentText(profile.GetChildByTag({"email"}));
  const auto& hours = profile.GetChildByTag({"business_hours"});
  p.BusinessHoursTimeZone = textAttr(hours, "timezone");
  // Without a business_hours element the lookup gives the profile itself, so this loop may walk
  // the profile's own children. The tag check keeps those out of the hours, and the category loop
  // below depends on its check in the same way.
  for (const auto& h : hours.GetChildren()) {
    if (h.Tag != "business_hours_config") continue;
    p.BusinessHours.push_back(
        {textAttr(h, "day_of_week"), textAttr(h, "mode"), textAttr(h, "open_time"), textAttr(h, "close_time")});
  }
  const auto& categories = profile.GetChildByTag({"categories"});
  for (const auto& c : categories.GetChildren()) {
    if (c.Tag != "category") continue;
    p.Categories.push_back({textAttr(c, "id"), contentText(c)});
  }
  const auto& options = profile.GetChildByTag({"profile_options"});
  for (const auto& o : options.GetChildren()) p.ProfileOptions[o.Tag] = contentText(o);
  return p;
}

// Absence is not a failure: a node with another tag, or one without verified_name, gives an empty
// optional. An error means that a certificate was there but could not be decoded.
Result<std::optional<types::VerifiedName>> parseVerifiedName(const binary::Node& business) {
  if (business.Tag != "business") return std::optional<types::VerifiedName>{};
  auto vn = business.GetOptionalChildByTag({"verified_name"});
  if (!vn.found) return std::optional<types::VerifiedName>{};
  return parseVerifiedNameContent(vn.node);
}

// Content that is not bytes also counts as no certificate.
Result<std::optional<types::VerifiedName>> parseVerifiedNameContent(const binary::Node& verifiedName) {
  const auto* raw = std::get_if<binary::Bytes>(&verifiedName.Content);
  if (raw == nullptr) return std::optional<types::VerifiedName>{};
  auto cert = std::make_shared<WAWebProtobufsVnameCert::VerifiedNameCertificate>();
  if (auto r = protoutil::unmarshal(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()), *cert);
      !r) {
    return util::fail(r.error());
  }
  // The details field is itself a serialized message inside the certificate, so it takes a second
  // decoding pass. Both messages are returned, and a failure in either one discards the two
  // together.
  auto details = std::make_shared<WAWebProtobufsVnameCert::VerifiedNameCertificate_Details>();
  if (auto r = protoutil::unmarshal(cert->details(), *details); !r) return util::fail(r.error());
  return std::optional<types::VerifiedName>{types::VerifiedName{std::move(cert), std::move(details)}};
}

}  // namespace parlo

// Small account requests: what a shared link points to, the account's own contact link, its
// about text and its block list.
#include "parlo/client.h"
#include "parlo/internal/account_queries.h"

namespace parlo {

// The "qr" child of a link answer; a not-found answer becomes the link's own error.
Result<NodePtr> AccountQueries::linkQuery(const Context& ctx, InfoQueryType type, binary::Node qr,
                                          const ErrorCode* notFound) {
  // No recipient is set: link queries go out without a "to", unlike the block list requests below.
  InfoQuery q;
  q.Namespace = "w:qr";
  q.Type = type;
  q.Content = std::vector<binary::Node>{std::move(qr)};
  auto resp = core_.sendIQ(ctx, std::move(q));
  // With a null notFound the service's error passes through unchanged, which suits the account's
  // own link, where no code is looked up.
  if (!resp && notFound != nullptr && resp.error().is(ErrIQNotFound)) {
    // The wrapped error matches both the link's own error and ErrIQNotFound, so callers can test
    // for either.
    return util::fail(wrapIQError(Error(*notFound), resp.error()));
  }
  // The whole answer is returned. Each caller looks up the "qr" child itself, so that a missing
  // one can be reported under that request's name.
  return resp;
}

namespace {

std::string linkPrefix(const std::string& host, std::string_view path) { return "https://" + host + std::string(path); }

}  // namespace

// Turns a link into its bare code. The first prefix that matches decides, the comparison is
// case-sensitive, and text matching none comes back unchanged, so callers may pass either a link
// or a code.
std::string stripURLPrefix(std::string_view link, std::initializer_list<std::string_view> prefixes) {
  for (const auto prefix : prefixes) {
    if (!link.starts_with(prefix)) continue;
    std::string_view rest = link.substr(prefix.size());
    // Cuts the query part: "ABCD?src=1" becomes "ABCD". A "?" in first place stays, because
    // cutting there would leave an empty code.
    if (auto q = rest.find('?'); q != std::string_view::npos && q > 0) rest = rest.substr(0, q);
    return std::string(rest);
  }
  return std::string(link);
}

// Shared links, the about text and the block list. A resolver returns its record also when
// the answer left required attributes out, with their errors beside it.
std::pair<types::BusinessMessageLinkTarget, std::optional<Error>> Client::ResolveBusinessMessageLink(
    const Context& ctx, const std::string& code) {
  const auto& svc = environment().Service;
  // The prefixes are temporary strings passed as views; they live until the end of this statement,
  // which covers the call.
  const std::string bare =
      stripURLPrefix(code, {linkPrefix(svc.ShortLinkHost, "/message/"), linkPrefix(svc.APIHost, "/message/")});
  auto resp = queries_->linkQuery(ctx, InfoQueryType::Get, binary::Node{"qr", {{"code", bare}}, {}},
                                  &ErrBusinessMessageLinkNotFound);
  if (!resp) return {{}, resp.error()};
  auto qr = (*resp)->GetOptionalChildByTag({"qr"});
  if (!qr.found) return {{}, MakeElementMissingError("qr", "response to business message link query")};
  types::BusinessMessageLinkTarget target;
  // The getter collects errors as it reads, so a missing attribute does not stop the reads after
  // it; the collected errors are returned at the end.
  auto ag = qr.node.AttrGetter();
  target.JID = ag.JID("jid");
  target.PushName = ag.String("notify");
  if (auto msg = qr.node.GetOptionalChildByTag({"message"}); msg.found) {
    // Content of another kind, such as child nodes, leaves the message empty and is not an error.
    if (const auto* bytes = std::get_if<binary::Bytes>(&msg.node.Content))
      target.Message.assign(bytes->begin(), bytes->end());
  }
  // Without this child the link counts as unsigned, with empty verified fields. These reads have a
  // getter of their own, whose errors are not passed on.
  if (auto biz = qr.node.GetOptionalChildByTag({"business"}); biz.found) {
    auto bag = biz.node.AttrGetter();
    target.IsSigned = bag.OptionalBool("is_signed");
    target.VerifiedName = bag.OptionalString("verified_name");
    target.VerifiedLevel = bag.OptionalString("verified_level");
  }
  return {std::move(target), ag.Error()};
}

std::pair<types::ContactQRLinkTarget, std::optional<Error>> Client::ResolveContactQRLink(const Context& ctx,
                                                                                         const std::string& code) {
  const auto& svc = environment().Service;
  const std::string bare =
      stripURLPrefix(code, {linkPrefix(svc.ShortLinkHost, "/qr/"), linkPrefix(svc.APIHost, "/qr/")});
  auto resp =
      queries_->linkQuery(ctx, InfoQueryType::Get, binary::Node{"qr", {{"code", bare}}, {}}, &ErrContactQRLinkNotFound);
  if (!resp) return {{}, resp.error()};
  auto qr = (*resp)->GetOptionalChildByTag({"qr"});
  if (!qr.found) return {{}, MakeElementMissingError("qr", "response to contact link query")};
  types::ContactQRLinkTarget target;
  auto ag = qr.node.AttrGetter();
  target.JID = ag.JID("jid");
  // Optional here, unlike in the business link: a contact answer without a name is complete, while
  // a missing type is an error.
  target.PushName = ag.OptionalString("notify");
  target.Type = ag.String("type");
  return {std::move(target), ag.Error()};
}

// Fetches the account's own link code, or replaces it when revoke is true. Both are sent as Set
// requests and differ only in the action. A missing code gives an empty string with an error
// beside it.
std::pair<std::string, std::optional<Error>> Client::GetContactQRLink(const Context& ctx, bool revoke) {
  auto resp = queries_->linkQuery(
      ctx, InfoQueryType::Set,
      binary::Node{"qr", {{"type", std::string("contact")}, {"action", std::string(revoke ? "revoke" : "get")}}, {}},
      nullptr);
  if (!resp) return {{}, resp.error()};
  auto qr = (*resp)->GetOptionalChildByTag({"qr"});
  if (!qr.found) return {{}, MakeElementMissingError("qr", "response to own contact link fetch")};
  auto ag = qr.node.AttrGetter();
  std::string code = ag.String("code");
  return {std::move(code), ag.Error()};
}

Result<void> Client::SetStatusMessage(const Context& ctx, const std::string& msg) {
  // An empty text is sent too, as an empty status element.
  auto resp = sendIQ(ctx, serverQuery("status", InfoQueryType::Set, binary::Node{"status", {}, msg}));
  if (!resp) return util::fail(resp.error());
  return util::ok();
}

Result<types::Blocklist> Client::GetBlocklist(const Context& ctx) {
  InfoQuery q;
  q.Namespace = "blocklist";
  q.Type = InfoQueryType::Get;
  q.To = types::ServerJID;
  auto resp = sendIQ(ctx, std::move(q));
  if (!resp) return util::fail(resp.error());
  // An answer without a list is an error, so callers can tell it from an empty block list.
  auto list = (*resp)->GetOptionalChildByTag({"list"});
  if (!list.found) return util::fail(MakeElementMissingError("list", "response to blocklist query"));
  return queries_->parseBlocklist(list.node);
}

// Changes one entry and returns the list as the service's answer states it; nothing is merged
// locally. The action is not checked here, so an unknown one comes back as the service's error.
Result<types::Blocklist> Client::UpdateBlocklist(const Context& ctx, const types::JID& jid,
                                                 const types::events::BlocklistChangeAction& action) {
  auto resp = sendIQ(
      ctx, serverQuery("blocklist", InfoQueryType::Set, binary::Node{"item", {{"jid", jid}, {"action", action}}, {}}));
  if (!resp) return util::fail(resp.error());
  auto list = (*resp)->GetOptionalChildByTag({"list"});
  if (!list.found) return util::fail(MakeElementMissingError("list", "response to blocklist update"));
  return queries_->parseBlocklist(list.node);
}

// Reads what it can: a child without a valid address is logged and skipped, and the rest keep
// their order. Child tags are not looked at.
types::Blocklist AccountQueries::parseBlocklist(const binary::Node& node) const {
  types::Blocklist out;
  out.DHash = node.AttrGetter().OptionalString("dhash");
  for (const auto& child : node.GetChildren()) {
    // A new getter for each child, so one child's error does not carry over to the next.
    auto ag = child.AttrGetter();
    auto jid = ag.JID("jid");
    if (!ag.OK()) {
      core_.log()->Debugf("Ignoring contact blocked data with unexpected attributes: {}", ag.Error()->message());
      continue;
    }
    out.JIDs.push_back(jid);
  }
  return out;
}

}  // namespace parlo

// Channel (newsletter) operations over the GraphQL interface: metadata by address or invite,
// the followed channels, creation, mute, follow and unfollow; and the terms-notice acceptance.
#include <boost/json.hpp>

#include "parlo/client.h"
#include "parlo/internal/account_queries.h"
#include "parlo/types/json.h"
#include "parlo/util/base64.h"

namespace parlo {

namespace {

// Web query ids of the operations.
constexpr std::string_view kQueryNewsletter = "6563316087068696";
// Each id belongs to one operation and goes with the variable names and answer key used at its
// call, so these have to be changed together.
constexpr std::string_view kQuerySubscribedNewsletters = "6388546374527196";
constexpr std::string_view kQueryCreateNewsletter = "6234210096708695";
// Muting and unmuting are two operations, not one with a flag; NewsletterToggleMute picks between
// the ids.
constexpr std::string_view kQueryMuteNewsletter = "6274038279359549";
constexpr std::string_view kQueryUnmuteNewsletter = "6068417879924485";
constexpr std::string_view kQueryFollowNewsletter = "9926858900719341";
constexpr std::string_view kQueryUnfollowNewsletter = "6392786840836363";

// The record under key of the answer data; none when there is no data or no such key.
template <class T>
Result<std::optional<T>> decodeAnswer(const boost::json::value& data, std::string_view key) {
  // if_object yields null for everything that is not an object, JSON null included. The null test
  // therefore has to come before the pointer test, or an answer without data would be reported as
  // an error.
  const auto* obj = data.if_object();
  if (data.is_null()) return std::optional<T>{};
  if (obj == nullptr) return util::fail(Error("graphql answer data is not an object"));
  const auto* v = obj->if_contains(key);
  // A missing key and an explicit null mean the same: {"xwa2_newsletter": null} gives success with
  // an empty optional, not a decoding failure.
  if (v == nullptr || v->is_null()) return std::optional<T>{};
  auto decoded = types::FromJSON<T>(*v);
  if (!decoded) return util::fail(decoded.error());
  return std::optional<T>(std::move(*decoded));
}

// Info and list operations: what decoded comes back also beside a GraphQL error, whose
// error wins over a decoding failure.
template <class T>
std::pair<std::optional<T>, std::optional<Error>> decodeWithError(AccountQueries::MexAnswer answer,
                                                                  std::string_view key) {
  // Decodes before looking at answer.Err, so that data sent along with an error is not lost.
  auto decoded = decodeAnswer<T>(answer.Data, key);
  if (!decoded) {
    if (!answer.Err) answer.Err = decoded.error();
    return {std::nullopt, answer.Err};
  }
  // Both halves may be empty, when the service reported no error but sent no record. Callers have
  // to test the record even without an error.
  return {std::move(*decoded), answer.Err};
}

}  // namespace

// Shared by the lookups by address and by invite. They differ in the key and type inside input and
// in whether metadata about the viewer is asked for.
std::pair<std::optional<types::NewsletterMetadata>, std::optional<Error>> AccountQueries::getNewsletterInfo(
    const Context& ctx, boost::json::object input, bool fetchViewerMeta) {
  auto answer = sendMexIQ(ctx, kQueryNewsletter,
                          boost::json::object{{"fetch_creation_time", true},
                                              {"fetch_full_image", true},
                                              {"fetch_viewer_metadata", fetchViewerMeta},
                                              {"input", std::move(input)}});
  return decodeWithError<types::NewsletterMetadata>(std::move(answer), "xwa2_newsletter");
}

// Channels (newsletters) over the GraphQL interface. An answer may carry data and errors
// together: the info and list operations return what decoded beside the error.
std::pair<std::optional<types::NewsletterMetadata>, std::optional<Error>> Client::GetNewsletterInfo(
    const Context& ctx, const types::JID& jid) {
  // The channel is named by its address, and viewer metadata is requested, unlike in the lookup by
  // invite.
  return queries_->getNewsletterInfo(ctx, {{"key", jid.String()}, {"type", types::NewsletterKeyTypeJID}}, true);
}

std::pair<std::optional<types::NewsletterMetadata>, std::optional<Error>> Client::GetNewsletterInfoWithInvite(
    const Context& ctx, const std::string& key) {
  // The host comes from the environment, so links are matched against the service this client is
  // set up for.
  const std::string prefix = "https://" + environment().Service.ChannelHost + "/channel/";
  // Callers may pass a whole channel link. With the prefix removed, what follows "/channel/" is
  // sent as the key.
  const std::string code = stripURLPrefix(key, {prefix});
  return queries_->getNewsletterInfo(ctx, {{"key", code}, {"type", types::NewsletterKeyTypeInvite}}, false);
}

std::pair<std::vector<types::NewsletterMetadata>, std::optional<Error>> Client::GetSubscribedNewsletters(
    const Context& ctx) {
  // The list is decoded as one value under its key, so an entry that does not decode fails the
  // whole list, and the error is returned with an empty vector.
  auto [list, err] = decodeWithError<std::vector<types::NewsletterMetadata>>(
      queries_->sendMexIQ(ctx, kQuerySubscribedNewsletters, boost::json::object{}), "xwa2_newsletter_subscribed");
  // An absent list becomes an empty vector. A caller tells "follows no channels" from a failed
  // request by the error alone.
  return {list ? std::move(*list) : std::vector<types::NewsletterMetadata>{}, std::move(err)};
}

Result<std::optional<types::NewsletterMetadata>> Client::CreateNewsletter(const Context& ctx,
                                                                          const CreateNewsletterParams& params) {
  // The name is sent even when empty; the description and picture are left out of the request when
  // empty.
  boost::json::object input{{"name", params.Name}};
  if (!params.Description.empty()) input["description"] = params.Description;
  // JSON cannot hold raw bytes, so the picture travels as Base64 text.
  if (!params.Picture.empty()) input["picture"] = util::Base64Encode(params.Picture);
  auto answer =
      queries_->sendMexIQ(ctx, kQueryCreateNewsletter, boost::json::object{{"newsletter_input", std::move(input)}});
  // Here an error ends the call and data beside it is dropped, in contrast to the info and list
  // operations.
  if (answer.Err) return util::fail(*answer.Err);
  // Success may still hold an empty optional, when the answer has no record under this key.
  return decodeAnswer<types::NewsletterMetadata>(answer.Data, "xwa2_newsletter_create");
}

namespace {

// For operations whose answer data is of no interest: it is neither decoded nor checked, and
// success means that no error was reported.
Result<void> errorOnly(const AccountQueries::MexAnswer& answer) {
  if (answer.Err) return util::fail(*answer.Err);
  return util::ok();
}

}  // namespace

// The flag states the wanted result and does not flip the current one: true sends the mute
// operation, false the unmute operation.
Result<void> Client::NewsletterToggleMute(const Context& ctx, const types::JID& jid, bool mute) {
  return errorOnly(queries_->sendMexIQ(ctx, mute ? kQueryMuteNewsletter : kQueryUnmuteNewsletter,
                                       boost::json::object{{"newsletter_id", jid.String()}}));
}

Result<void> Client::FollowNewsletter(const Context& ctx, const types::JID& jid) {
  return errorOnly(
      queries_->sendMexIQ(ctx, kQueryFollowNewsletter, boost::json::object{{"newsletter_id", jid.String()}}));
}

Result<void> Client::UnfollowNewsletter(const Context& ctx, const types::JID& jid) {
  return errorOnly(
      queries_->sendMexIQ(ctx, kQueryUnfollowNewsletter, boost::json::object{{"newsletter_id", jid.String()}}));
}

// Goes out as a plain "tos" request and not over GraphQL. The content of the answer is not read;
// any answer that sendIQ does not report as an error counts as acceptance.
Result<void> Client::AcceptTOSNotice(const Context& ctx, const std::string& noticeID, const std::string& stage) {
  auto resp = sendIQ(
      ctx, serverQuery("tos", InfoQueryType::Set, binary::Node{"notice", {{"id", noticeID}, {"stage", stage}}, {}}));
  if (!resp) return util::fail(resp.error());
  return util::ok();
}

}  // namespace parlo

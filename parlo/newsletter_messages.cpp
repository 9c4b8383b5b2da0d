// Channel (newsletter) messages: live-update subscriptions, views, reactions, message pages
// and message updates as plain requests of namespace "newsletter", the message records of
// their answers, and the pushed live updates.
#include "parlo/client.h"
#include "parlo/internal/account_queries.h"
#include "parlo/internal/connection.h"
#include "parlo/internal/notifications.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace parlo {

// Turns the "message" children of a node into records, in their order. Message pages, message
// updates and pushed live updates all pass through here, so a change affects the three of them.
std::vector<types::NewsletterMessage> AccountQueries::parseNewsletterMessages(const binary::Node& node) const {
  const auto& children = node.GetChildren();
  std::vector<types::NewsletterMessage> out;
  // An upper bound, as children with other tags are skipped below.
  out.reserve(children.size());
  for (const auto& child : children) {
    if (child.Tag != "message") continue;
    types::NewsletterMessage msg;
    auto ag = child.AttrGetter();
    msg.MessageServerID = ag.Int64("server_id");
    msg.MessageID = ag.String("id");
    msg.Type = ag.String("type");
    msg.Timestamp = ag.UnixTime("t");
    for (const auto& sub : child.GetChildren()) {
      if (sub.Tag == "plaintext") {
        const auto* bytes = std::get_if<binary::Bytes>(&sub.Content);
        // Leaves just this child: the message is still added, with its other fields and no decoded
        // content.
        if (bytes == nullptr) continue;
        auto decoded = std::make_shared<WAWebProtobufsE2E::Message>();
        // A body that does not decode is logged and the record is kept, so readers have to expect
        // a null Message. One bad body does not cost the rest of the page.
        if (decoded->ParseFromArray(bytes->data(), static_cast<int>(bytes->size()))) {
          msg.Message = std::move(decoded);
        } else {
          core_.log()->Warnf("Failed to unmarshal newsletter message: {}", "invalid protobuf");
        }
      } else if (sub.Tag == "reactions") {
        // A further reactions element replaces the counts of the one before it; they are not
        // merged.
        msg.ReactionCounts.clear();
        for (const auto& reaction : sub.GetChildren()) {
          auto rag = reaction.AttrGetter();
          // Keyed by the reaction code, so a code listed twice keeps the later count: 3 and then 5
          // gives 5, not 8.
          msg.ReactionCounts[rag.String("code")] = rag.Int64("count");
        }
      } else if (sub.Tag == "views_count") {
        msg.ViewsCount = sub.AttrGetter().Int64("count");
      }
    }
    out.push_back(std::move(msg));
  }
  return out;
}

// Builds one event from the whole notification. The channel and time come from the outer node, the
// messages from live_updates.
void Notifications::handleNewsletterNotification(const Context&, const NodePtr& node) {
  const auto updates = node->GetOptionalChildByTag({"live_updates"});
  auto ag = node->AttrGetter();
  types::events::NewsletterLiveUpdate evt;
  evt.JID = ag.JID("from");
  evt.Time = ag.UnixTime("t");
  // If the live_updates child is absent, the lookup hands back the node itself, so messages placed
  // directly under the notification are read instead.
  for (auto& m : queries_->parseNewsletterMessages(updates.node)) evt.Messages.emplace_back(std::move(m));
  // Dispatched even when no message was found; handlers may receive an empty list.
  core_.dispatchEvent(evt);
}

// Channel messages, addressed by server message id. The live-update subscription lasts
// the returned time (zero when the answer did not say).
Result<util::Duration> Client::NewsletterSubscribeLiveUpdates(const Context& ctx, const types::JID& jid) {
  // Filled in by hand because the request is addressed to the channel itself through To.
  InfoQuery q;
  q.Namespace = "newsletter";
  q.Type = InfoQueryType::Set;
  q.To = jid;
  q.Content = std::vector<binary::Node>{{"live_updates", {}, {}}};
  auto resp = sendIQ(ctx, std::move(q));
  if (!resp) return util::fail(resp.error());
  // Without the child the answer itself carries the duration.
  auto [seconds, ok] = (*resp)->GetOptionalChildByTag({"live_updates"}).node.AttrGetter().GetInt64("duration", true);
  // A missing duration is not an error: the subscription request was answered, and the caller gets
  // zero as "not stated".
  if (!ok) return util::Duration(0);
  // The attribute counts seconds: "300" becomes five minutes in the units of util::Duration.
  return std::chrono::duration_cast<util::Duration>(std::chrono::seconds(seconds));
}

Result<void> Client::NewsletterMarkViewed(const Context& ctx, const types::JID& jid,
                                          const std::vector<std::int64_t>& serverIDs) {
  // The id is made here because the same value has to name both the waiter and the receipt;
  // otherwise the acknowledgement could not be matched.
  const std::string id = conn_->generateRequestID();
  // Registered before sending, so an acknowledgement that comes at once is not missed.
  auto w = conn_->waitResponse(id);
  std::vector<binary::Node> items;
  items.reserve(serverIDs.size());
  // One item for each message, so the ids {12, 13} share a single receipt and a single
  // acknowledgement.
  for (const auto sid : serverIDs) items.push_back({"item", {{"server_id", sid}}, {}});
  binary::Node receipt{"receipt",
                       {{"to", jid}, {"type", std::string("view")}, {"id", id}},
                       std::vector<binary::Node>{{"list", {}, std::move(items)}}};
  if (auto sent = sendNodeAndGetData(ctx, receipt); !sent) {
    // No answer will come for a receipt that was not sent, so the waiter is taken out again
    // instead of staying registered.
    conn_->cancelResponse(id, w);
    return util::fail(sent.error());
  }
  // The acknowledgement says nothing more than that it arrived; a disconnection releases the
  // wait the same way. Only the caller's own cancellation is an error.
  auto answer = w->wait(ctx, clock(), util::Duration::max());
  if (!answer) {
    // A wait can end without an answer for two reasons, and the context tells them apart: with an
    // error set there, the caller gave up; without one, the call falls through to success.
    if (auto err = ctx.err()) {
      conn_->cancelResponse(id, w);
      return util::fail(*err);
    }
  }
  return util::ok();
}

Result<void> Client::NewsletterSendReaction(const Context& ctx, const types::JID& jid, std::int64_t serverID,
                                            const std::string& reaction, const std::string& messageID) {
  // A caller may choose the id; an empty one gets a generated id. It names the reaction message
  // itself, while serverID names the message reacted to.
  const std::string id = messageID.empty() ? GenerateMessageID() : messageID;
  binary::Node msg{
      "message", {{"to", jid}, {"id", id}, {"server_id", serverID}, {"type", std::string("reaction")}}, {}};
  binary::Node content{"reaction", {}, {}};
  // The two cases mark different nodes: an empty reaction sets "edit" on the outer message and
  // leaves the inner node without a code, any other sets the code on the inner node.
  if (reaction.empty()) {
    msg.Attrs.Set("edit", std::string("7"));
  } else {
    content.Attrs.Set("code", reaction);
  }
  // Attached last, since the inner node is moved and its attributes must be complete by then.
  msg.Content = std::vector<binary::Node>{std::move(content)};
  // Returns once the message is sent. Unlike NewsletterMarkViewed, it registers no waiter and so
  // does not learn whether the service accepted the reaction.
  if (auto sent = sendNodeAndGetData(ctx, msg); !sent) return util::fail(sent.error());
  return util::ok();
}

Result<std::vector<types::NewsletterMessage>> Client::GetNewsletterMessages(
    const Context& ctx, const types::JID& jid, const std::optional<GetNewsletterMessagesParams>& params) {
  // The channel is named inside the element and the request is built by serverQuery, whereas
  // GetNewsletterMessageUpdates addresses the channel directly.
  binary::Node messages{"messages", {{"type", std::string("jid")}, {"jid", jid}}, {}};
  // Zero stands for "not set" in these parameters and is not sent, the same as passing no
  // parameters at all.
  if (params && params->Count != 0) messages.Attrs.Set("count", params->Count);
  if (params && params->Before != 0) messages.Attrs.Set("before", params->Before);
  InfoQuery q = serverQuery("newsletter", InfoQueryType::Get, std::move(messages));
  auto resp = sendIQ(ctx, std::move(q));
  if (!resp) return util::fail(resp.error());
  auto list = (*resp)->GetOptionalChildByTag({"messages"});
  // An answer without the element is an error, while an empty element is a valid page and gives an
  // empty vector.
  if (!list.found) return util::fail(MakeElementMissingError("messages", "newsletter messages response"));
  return queries_->parseNewsletterMessages(list.node);
}

Result<std::vector<types::NewsletterMessage>> Client::GetNewsletterMessageUpdates(
    const Context& ctx, const types::JID& jid, const std::optional<GetNewsletterUpdatesParams>& params) {
  binary::Node updates{"message_updates", {}, {}};
  if (params && params->Count != 0) updates.Attrs.Set("count", params->Count);
  // Sent as whole Unix seconds, so a fraction of a second in Since is lost.
  if (params && !params->Since.IsZero()) updates.Attrs.Set("since", params->Since.Unix());
  if (params && params->After != 0) updates.Attrs.Set("after", params->After);
  InfoQuery q;
  q.Namespace = "newsletter";
  q.Type = InfoQueryType::Get;
  q.To = jid;
  q.Content = std::vector<binary::Node>{std::move(updates)};
  auto resp = sendIQ(ctx, std::move(q));
  if (!resp) return util::fail(resp.error());
  // Follows a path of two steps: the list is the messages child inside message_updates, one level
  // deeper than in the answer to GetNewsletterMessages.
  auto list = (*resp)->GetOptionalChildByTag({"message_updates", "messages"});
  // The error names "messages" whichever of the two elements is absent.
  if (!list.found) return util::fail(MakeElementMissingError("messages", "newsletter messages response"));
  return queries_->parseNewsletterMessages(list.node);
}

}  // namespace parlo

/*
 * Carries a prepared message from a service to the instance's client and then announces it as an
 * event. SendMessage checks the recipient, finds the client, plays the typing delay, fits the
 * reply, forwarding and mention data into the content's context, sends, and builds the answer;
 * publish turns that answer into an envelope for the webhook and the global queues. The kKinds
 * table steers the context work through protobuf reflection, so one path serves all the content
 * types. The caller's message is changed in place, and the same object is sent, returned and
 * published.
 */
#include <algorithm>
#include <array>
#include <atomic>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <boost/json.hpp>

#include "parlo/types/json.h"
#include "parlo/util/base64.h"
#include "parlo/util/strconv.h"
#include "pkg/parlo/service/event/envelope.h"
#include "pkg/parlo/service/event/sticker.h"
#include "pkg/sendMessage/service.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waVnameCert/WAWebProtobufsVnameCert.pb.h"

namespace meridian::sendmessage {

namespace json = boost::json;
namespace pb = google::protobuf;
using parlo::util::Error;
using parlo::util::fail;
using parlo::util::Result;
using WAWebProtobufsE2E::ContextInfo;
namespace types = parlo::types;

namespace {

// How each kind of content takes the context the pipeline attaches.
struct Kind {
  // The messageType a service passes to SendMessage, compared exactly, including case.
  std::string_view type;
  // The field of Message that holds the content.
  std::string_view field;
  // The content may sit inside documentWithCaptionMessage: for documents always, for the
  // interactive kinds when a reply context is attached or a forwarded mark is looked for.
  bool wrapped;
  // Gets an empty context when there is no reply, and mentions in groups.
  bool plain;
  // Whether a forwarding score may be written; ButtonsMessage is the one kind that ignores it.
  bool forwardable;
  // Whether publish should try to add the medium's bytes to the event.
  bool media;
};

// The field names are looked up in the protobuf descriptor at run time, so they must match the
// schema's spelling. A misspelt one compiles, yields a null descriptor and breaks the reflection
// calls that use it.
constexpr std::array<Kind, 13> kKinds{{
    {"ExtendedTextMessage", "extendedTextMessage", false, true, true, false},
    {"ImageMessage", "imageMessage", false, true, true, true},
    {"VideoMessage", "videoMessage", false, true, true, true},
    {"PtvMessage", "ptvMessage", false, true, true, true},
    {"AudioMessage", "audioMessage", false, true, true, true},
    {"DocumentMessage", "documentMessage", true, true, true, true},
    {"StickerMessage", "stickerMessage", false, true, true, true},
    {"ContactMessage", "contactMessage", false, true, true, false},
    {"LocationMessage", "locationMessage", false, true, true, false},
    {"PollCreationMessage", "pollCreationMessage", false, true, true, false},
    {"ListMessage", "listMessage", true, false, true, false},
    {"ButtonsMessage", "buttonsMessage", true, false, false, false},
    {"InteractiveMessage", "interactiveMessage", true, false, true, false},
}};

// Returns a pointer into the constant table, so it stays valid for good; nullptr means an unknown
// type, which SendMessage turns into an error.
const Kind* findKind(std::string_view type) {
  for (const auto& k : kKinds) {
    if (k.type == type) return &k;
  }
  return nullptr;
}

// Gives nullptr for a name the message type does not have; the callers here use the result without
// testing it.
const pb::FieldDescriptor* fieldOf(const pb::Message& m, std::string_view name) {
  return m.GetDescriptor()->FindFieldByName(std::string(name));
}

// The kind's content in the message when present: the top-level field first, then (when
// `wrapped`) the one inside documentWithCaptionMessage.
pb::Message* presentContent(WAWebProtobufsE2E::Message& m, const Kind& k, bool wrapped) {
  const auto* f = fieldOf(m, k.field);
  if (m.GetReflection()->HasField(m, f)) return m.GetReflection()->MutableMessage(&m, f);
  if (wrapped && m.has_documentwithcaptionmessage() && m.documentwithcaptionmessage().has_message()) {
    auto* inner = m.mutable_documentwithcaptionmessage()->mutable_message();
    const auto* fi = fieldOf(*inner, k.field);
    if (inner->GetReflection()->HasField(*inner, fi)) return inner->GetReflection()->MutableMessage(inner, fi);
  }
  return nullptr;
}

// Unlike presentContent, this never returns null: when the kind's content is absent it creates an
// empty top-level one. Use it for writing only, since the call itself can change what the message
// holds.
pb::Message* content(WAWebProtobufsE2E::Message& m, const Kind& k, bool wrapped) {
  if (auto* c = presentContent(m, k, wrapped)) return c;
  return m.GetReflection()->MutableMessage(&m, fieldOf(m, k.field));
}

// Tests without creating; calling context() for the same question would add the very field being
// looked for.
bool hasContext(const pb::Message& content) {
  return content.GetReflection()->HasField(content, fieldOf(content, "contextInfo"));
}

// Creates the context when it is absent. The cast relies on the field being declared as
// ContextInfo in each content type of the table.
ContextInfo* context(pb::Message& content) {
  return static_cast<ContextInfo*>(content.GetReflection()->MutableMessage(&content, fieldOf(content, "contextInfo")));
}

// Also called with an empty quote when the answer is built, so the result is never null; its ids
// are then just empty strings.
std::shared_ptr<ContextInfo> replyContext(const QuotedStruct& q) {
  auto c = std::make_shared<ContextInfo>();
  c->set_stanzaid(q.MessageID);
  c->set_participant(q.Participant);
  c->mutable_quotedmessage()->set_conversation("");
  return c;
}

// The first of image, audio, document, video and sticker the message holds.
const pb::Message* firstMedia(const WAWebProtobufsE2E::Message& m, bool& sticker) {
  sticker = false;
  if (m.has_imagemessage()) return &m.imagemessage();
  if (m.has_audiomessage()) return &m.audiomessage();
  if (m.has_documentmessage()) return &m.documentmessage();
  if (m.has_videomessage()) return &m.videomessage();
  if (m.has_stickermessage()) {
    sticker = true;
    return &m.stickermessage();
  }
  return nullptr;
}

// The event's "Info", as parlo::types::ToJSON writes it, with its members' room taken at once:
// written member by member, the object otherwise grows (and rehashes) several times per send.
json::value infoJson(const types::MessageInfo& info) {
  // The size the last one reached; the optional members make it vary a little.
  static std::atomic<size_t> members{0};
  // The shared count is only a hint for the reservation, so relaxed ordering is enough: a stale
  // value costs at most a regrowth or some spare room. The first call reserves nothing.
  json::object out;
  out.reserve(members.load(std::memory_order_relaxed));
  parlo::types::json_detail::WriteFields(out, info);
  members.store(out.size(), std::memory_order_relaxed);
  return out;
}

}  // namespace

// For callers that hold no client yet: the null client makes the full overload look one up.
Result<MessageSendStruct> sendService::SendMessage(const instance::Instance& inst,
                                                   std::shared_ptr<WAWebProtobufsE2E::Message> message,
                                                   const std::string& messageType, const SendDataStruct& data) {
  return SendMessage(inst, nullptr, std::move(message), messageType, data);
}

Result<MessageSendStruct> sendService::SendMessage(const instance::Instance& inst,
                                                   std::shared_ptr<InstanceClient> client,
                                                   std::shared_ptr<WAWebProtobufsE2E::Message> message,
                                                   const std::string& messageType, const SendDataStruct& data) {
  auto& l = log(inst.Id);
  l.LogInfo("[{}] SendMessage called for number: {}, type: {}", inst.Id, data.Number, messageType);
  // The client may still be null here; the recipient is checked first, so a bad number is reported
  // even when the instance has no session.
  auto recipient = checkedRecipient(client.get(), data.Number, data.FormatJid, inst);
  if (!recipient) {
    l.LogError("[{}] Error validating message fields or user check: {}", inst.Id, recipient.error().message());
    return fail(recipient.error());
  }
  l.LogInfo("[{}] Recipient validated: {} (Server: {})", inst.Id, recipient->String(), recipient->Server);

  if (!client) client = deps_.clientPointer(inst.Id);
  if (!client) return fail(ErrNoActiveSession);
  // Fixed before the wait, so the log, the request and the answer carry the same ID.
  const std::string msgId = data.Id.empty() ? client->GenerateMessageID() : data.Id;

  // Zero and negative delays skip both presence updates.
  if (data.Delay > 0) {
    // The wait holds the request's thread: it is bounded, and it ends with the caller.
    std::chrono::milliseconds delay(data.Delay);
    if (delay > MaxTypingDelay) {
      l.LogWarn("[{}] Delay of {} ms is past the longest typing delay; waiting {} ms", inst.Id, data.Delay,
                std::chrono::milliseconds(MaxTypingDelay).count());
      delay = MaxTypingDelay;
    }
    const types::ChatPresenceMedia media(messageType == "AudioMessage" ? types::ChatPresenceMediaAudio : "");
    // A fresh context keeps the presence calls independent of the caller; only the sleep below
    // watches the connection. A failure here ends the send.
    if (auto r = client->SendChatPresence(parlo::util::Context(), *recipient, "composing", media); !r)
      return fail(r.error());
    const bool waited = clock().sleepFor(data.Caller, delay);
    // Sent before waited is looked at, so the chat does not keep showing "composing" when the
    // caller has left.
    if (auto r = client->SendChatPresence(parlo::util::Context(), *recipient, "paused", media); !r)
      return fail(r.error());
    if (!waited) {
      l.LogWarn("[{}] The caller went away during the typing delay; the message to {} is not sent", inst.Id,
                recipient->String());
      return fail(ErrCallerGone);
    }
  }

  const Kind* kind = findKind(messageType);
  if (kind == nullptr) return fail(Error("invalid messageType: " + messageType));
  auto& m = *message;
  if (!data.Quoted.MessageID.empty()) {
    // CopyFrom replaces the whole context, so whatever the service had put there is lost. For a
    // wrapped kind the reply goes to the inner content when no top-level one exists.
    context(*content(m, *kind, kind->wrapped))->CopyFrom(*replyContext(data.Quoted));
  } else if (kind->plain) {
    // Leaves a context that is present but empty. The other kinds keep the context they arrived
    // with.
    context(*content(m, *kind, kind->wrapped))->Clear();
  }

  // Must run after the reply step, because CopyFrom or Clear would wipe the mark. Only an existing
  // context is marked: a ListMessage with no reply and no context of its own goes out unmarked,
  // whatever the score.
  if (data.ForwardingScore && *data.ForwardingScore > 0 && kind->forwardable) {
    pb::Message* top = presentContent(m, *kind, false);
    pb::Message* marked = top != nullptr && hasContext(*top) ? top : nullptr;
    if (marked == nullptr && kind->wrapped) {
      // presentContent prefers the top-level content, so it returns top again when there is one;
      // the comparison with top keeps that case from being taken for the inner content.
      pb::Message* inner = presentContent(m, *kind, true);
      if (inner != nullptr && inner != top && hasContext(*inner)) marked = inner;
    }
    if (marked != nullptr) {
      context(*marked)->set_forwardingscore(*data.ForwardingScore);
      context(*marked)->set_isforwarded(true);
    }
  }

  if (namesGroup(data.Number) && data.Number.find("@newsletter") == std::string::npos) {
    // Every kind looks the group up, so a failed lookup fails the send whatever it carries;
    // only the plain kinds take the mentions into their context.
    std::vector<std::string> mentions;
    if (data.MentionAll) {
      auto group = client->GetGroupInfo(parlo::util::Context(), *recipient);
      if (!group) return fail(group.error());
      for (const auto& p : group->Participants) mentions.push_back(p.JID.String());
    }
    // An explicit list replaces the participants instead of adding to them: with MentionAll set
    // and two JIDs given, only those two are mentioned, though the group was still looked up.
    if (!data.MentionedJID.empty()) mentions = data.MentionedJID;
    if (kind->plain) {
      auto* ctx = context(*content(m, *kind, kind->wrapped));
      ctx->clear_mentionedjid();
      for (auto& j : mentions) ctx->add_mentionedjid(std::move(j));
    }
  }

  // A copy is changed so that recipient stays as validated. A User of "+123" becomes "123" in the
  // request and in the answer's Chat.
  types::JID to = *recipient;
  to.User.erase(std::remove(to.User.begin(), to.User.end(), '+'), to.User.end());
  l.LogInfo("[{}] Sending message to {} with ID {}", inst.Id, to.String(), msgId);
  parlo::SendRequestExtra extra;
  extra.ID = msgId;
  if (recipient->Server == types::NewsletterServer && !data.MediaHandle.empty()) {
    l.LogInfo("[{}] Newsletter detected, using MediaHandle: {}", inst.Id, data.MediaHandle);
    extra.MediaHandle = data.MediaHandle;
  }
  if (data.AdditionalNodes) extra.AdditionalNodes = data.AdditionalNodes;
  // Also a fresh context: once the send begins, a caller closing the connection no longer stops
  // it.
  auto resp = client->SendMessage(parlo::util::Context(), to, m, extra);
  if (!resp) {
    l.LogError("[{}] Error sending message: {}", inst.Id, resp.error().message());
    return fail(resp.error());
  }
  l.LogInfo("[{}] Message sent successfully! ServerID: {}", inst.Id, resp->ServerID);

  MessageSendStruct sent;
  sent.Info.Chat = to;
  // Without an own ID, Sender keeps its default value.
  if (auto own = client->ID()) sent.Info.Sender = *own;
  sent.Info.IsFromMe = true;
  sent.Info.IsGroup = namesGroup(data.Number);
  sent.Info.ID = msgId;
  sent.Info.ServerID = resp->ServerID;
  sent.Info.Type = messageType;
  // Taken from the local clock after the send has succeeded, not from the response.
  sent.Info.Timestamp = types::Time::FromSystem(clock().wallNow());
  sent.Message = message;
  sent.MessageContextInfo = replyContext(data.Quoted);

  // The message has gone out: a failure to publish its event is logged, never answered.
  if (auto r = publish(inst, *client, sent, kind->media ? messageType : std::string()); !r)
    l.LogError("[{}] Failed to marshal JSON for queue: {}", inst.Id, r.error().message());
  l.LogInfo("[{}] Message sent to {}", inst.Id, data.Number);
  return sent;
}

// Expects sent to hold both protobuf parts, since it dereferences them unchecked. Here mediaType
// matters only as empty or not.
Result<void> sendService::publish(const instance::Instance& inst, InstanceClient& client, const MessageSendStruct& sent,
                                  const std::string& mediaType) {
  // Converted first, so a failure returns before any delivery has been started.
  auto made = parlo::types::TryProtoToJSON(*sent.Message);
  if (!made) return fail(Error("failed to unmarshal message: " + made.error().message()));
  json::value message = std::move(*made);
  if (!mediaType.empty() && config().WebhookFiles) {
    bool sticker = false;
    if (const pb::Message* media = firstMedia(*sent.Message, sticker)) {
      // Runs on the calling thread, so the answer to the request waits for the download. If it
      // fails, the event still goes out, without a "base64" key.
      auto bytes = client.Download(parlo::util::Context(), *media);
      if (bytes) {
        parlo::util::Bytes raw = std::move(*bytes);
        if (sticker) {
          // A sticker that does not convert is delivered as downloaded.
          auto png =
              parlo_service::stickerToPNG(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
          if (png.png) raw.assign(png.png->begin(), png.png->end());
        }
        message.get_object()["base64"] = parlo::util::Base64Encode(raw);
      }
    } else {
      message.get_object()["base64"] = "";
    }
  }
  json::object data;
  data.reserve(3);
  data.emplace("Info", infoJson(sent.Info));
  data.emplace("Message", std::move(message));
  data.emplace("MessageContextInfo", parlo::types::ProtoToJSON(*sent.MessageContextInfo));
  parlo_service::Envelope envelope(std::move(data));
  envelope.set("event", "SendMessage");
  envelope.set("instanceToken", json::string(inst.Token));
  envelope.set("instanceId", json::string(inst.Id));
  envelope.set("instanceName", json::string(inst.Name));
  // The encoded text is held by shared pointer, so the webhook job and the global queue job use
  // one string instead of encoding twice.
  const parlo_service::EncodedEvent event{std::make_shared<const std::string>(envelope.encode()), "SendMessage",
                                          sent.Info.Chat.String()};
  // Lowercases the instance ID as well: "Ab1" gives "ab1.sendmessage".
  const std::string queue = parlo::util::AsciiLower(inst.Id + ".SendMessage");

  parlo_service::ParloService* runtime = deps_.parloService;
  // The jobs may outlive this call, so they capture copies. The service is captured as a bare
  // pointer and must outlive them.
  deps_.spawn([runtime, inst, queue, event] { runtime->CallWebhook(inst, queue, event); });
  if (config().AmqpGlobalEnabled || config().NatsGlobalEnabled) {
    deps_.spawn([runtime, text = event.text, id = inst.Id] { runtime->SendToGlobalQueues("SendMessage", *text, id); });
  }
  return parlo::util::ok();
}

}  // namespace meridian::sendmessage

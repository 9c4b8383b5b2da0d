// The media, sticker, location, contact, poll and status sends: preparation and upload per
// attempt, the content of each kind, then the pipeline (status posts go straight to the
// client and publish "SendStatus").
#include <fmt/chrono.h>
#include <boost/json.hpp>

#include <iostream>

#include "parlo/types/json.h"
#include "parlo/util/strconv.h"
#include "pkg/parlo/service/event/envelope.h"
#include "pkg/poll/service.h"
#include "pkg/sendMessage/media/content.h"
#include "pkg/sendMessage/media/input.h"
#include "pkg/sendMessage/media/media_kinds.h"
#include "pkg/sendMessage/service.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waVnameCert/WAWebProtobufsVnameCert.pb.h"

namespace meridian::sendmessage {

namespace json = boost::json;
using parlo::util::Bytes;
using parlo::util::Error;
using parlo::util::fail;
using parlo::util::Result;
using WAWebProtobufsE2E::Message;

namespace {

// Shared by the media and poll sends, and also written into the error text they give
// sendWithRetry, so changing it changes both.
constexpr int MediaAttempts = 3;

// Works for any request type that has these eight members; one that lacks any of them fails to
// compile. Fields that belong to a single kind, such as the forwarding score, are set by the
// caller afterwards.
template <class Request>
SendDataStruct sendData(const Request& r) {
  SendDataStruct d;
  d.Id = r.Id;
  d.Number = r.Number;
  d.Quoted = r.Quoted;
  d.Delay = r.Delay;
  d.MentionAll = r.MentionAll;
  d.MentionedJID = r.MentionedJID;
  d.FormatJid = r.FormatJid;
  d.Caller = r.Caller;
  return d;
}

// A copy whose objects, at every depth, list their members in ascending order of name.
json::value sortedCopy(const json::value& v) {
  // Array elements keep their positions, because order carries meaning there; just the objects
  // inside them are sorted.
  if (v.is_array()) {
    json::array out;
    for (const auto& e : v.get_array()) out.push_back(sortedCopy(e));
    return out;
  }
  if (!v.is_object()) return v;
  // The members are held as pointers into v to avoid copying whole subtrees before the sort. They
  // stay valid because v isn't changed during the call.
  std::vector<std::pair<std::string, const json::value*>> members;
  for (const auto& kv : v.get_object()) members.emplace_back(std::string(kv.key()), &kv.value());
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::object out;
  // Boost.JSON objects iterate in insertion order, so inserting the sorted names is what fixes the
  // output order. For example, {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1}.
  for (const auto& [k, m] : members) out[k] = sortedCopy(*m);
  return out;
}

}  // namespace

// The pointer picks the source: null means download data.Url, anything else means use those bytes.
// All the real work happens in the second callback; the first hands over an empty message that the
// second ignores.
Result<MessageSendStruct> sendService::sendMediaAttempts(const MediaStruct& data, const Bytes* fileBytes,
                                                         const instance::Instance& inst) {
  const bool fromUrl = fileBytes == nullptr;
  const std::string kind = fromUrl ? "SendMediaUrl" : "SendMediaFile";
  // Lives outside the callbacks, which capture it by reference, so that an attempt can add the
  // upload's handle before it calls SendMessage.
  SendDataStruct params = sendData(data);
  params.ForwardingScore = data.ForwardingScore;
  auto& l = log(inst.Id);
  // Preparation and upload belong to the attempt's send step: their failures end the send at
  // once, where a failed build step would move on to the next attempt.
  return sendWithRetry(
      inst, MediaAttempts, kind, "failed to send media after " + std::to_string(MediaAttempts) + " attempts",
      [](InstanceClient&) { return Result<std::shared_ptr<Message>>(std::make_shared<Message>()); },
      [&](const std::shared_ptr<InstanceClient>& client, std::shared_ptr<Message>) -> Result<MessageSendStruct> {
        // The durations logged below all count from this point, so they add up instead of
        // measuring single steps: a download of 2 s followed by 1 s of preparation logs 2000 ms
        // and then 3000 ms.
        const auto started = clock().now();
        Bytes bytes;
        if (fromUrl) {
          // The log line gets the URL by way of WithoutCredentials, while the download below uses
          // data.Url as it was given.
          l.LogInfo("[{}] Iniciando download da URL: {}", inst.Id, parlo::util::WithoutCredentials(data.Url));
          auto downloaded = media::downloadMedia(data.Url, deps_.mediaDownload);
          if (!downloaded) return fail(downloaded.error());
          l.LogInfo("[{}] Leitura dos dados concluída em {}. Tamanho: {} bytes", inst.Id,
                    std::chrono::duration_cast<std::chrono::milliseconds>(clock().now() - started), downloaded->size());
          bytes = std::move(*downloaded);
        } else {
          // Copied, not moved: the file belongs to the caller and is const, while prepareMedia
          // takes the buffer over.
          bytes = *fileBytes;
        }
        // The number alone decides this. It selects the upload call and whether a media handle
        // goes to the pipeline.
        const bool channel = media::isChannel(data.Number);
        // This block just logs which converter the configuration selects; prepareMedia is given
        // the same settings below. Audio that arrives as a file gets none of these lines.
        if (fromUrl && data.Type == "audio") {
          l.LogInfo("[{}] Iniciando conversão de áudio...", inst.Id);
          if (config().ApiAudioConverter.empty()) {
            l.LogInfo("[{}] Usando conversão local...", inst.Id);
          } else {
            l.LogInfo("[{}] Usando API de conversão...", inst.Id);
          }
        }
        // Takes over the downloaded or copied bytes, so from here on prepared->data is the content
        // to use. A file has no URL, so an empty string is passed with the File origin.
        auto prepared =
            media::prepareMedia(data.Type, std::move(bytes), fromUrl ? data.Url : std::string(),
                                fromUrl ? media::MediaOrigin::Url : media::MediaOrigin::File, data.Number,
                                {config().ApiAudioConverter, config().ApiAudioConverterKey}, deps_.mediaPreparation);
        if (!prepared) return fail(prepared.error());
        if (fromUrl) {
          l.LogInfo("[{}] Tipo MIME detectado: {}", inst.Id, prepared->detectedType);
          if (data.Type == "audio") {
            l.LogInfo("[{}] Conversão de áudio concluída em {}", inst.Id,
                      std::chrono::duration_cast<std::chrono::milliseconds>(clock().now() - started));
          }
        }
        if (fromUrl) {
          l.LogInfo("[{}] Iniciando upload para WhatsApp (Newsletter: {})...", inst.Id, channel);
        } else {
          l.LogInfo("[{}] SendMediaFile - Upload iniciado (Newsletter: {})...", inst.Id, channel);
        }
        // The upload takes the prepared data, not the source bytes, and the message below is built
        // from the same prepared value and this response, so the three belong together.
        auto uploaded =
            channel ? client->UploadNewsletter(parlo::util::Context(), prepared->data, prepared->kind->uploadType)
                    : client->Upload(parlo::util::Context(), prepared->data, prepared->kind->uploadType);
        if (!uploaded) return fail(uploaded.error());
        if (fromUrl) {
          l.LogInfo("[{}] Upload concluído em {}. Tamanho: {}", inst.Id,
                    std::chrono::duration_cast<std::chrono::milliseconds>(clock().now() - started),
                    uploaded->FileLength);
        } else {
          l.LogInfo("[{}] Media uploaded with size {}", inst.Id, uploaded->FileLength);
        }
        if (channel) {
          l.LogInfo("[{}] Newsletter upload - Handle: {}", inst.Id, uploaded->Handle);
          // Set for channels alone; for other recipients the handle keeps its default. It has to
          // be in params before SendMessage is called below.
          params.MediaHandle = uploaded->Handle;
        }
        auto message =
            media::buildMediaMessage(*prepared, *uploaded, data.Caption, data.Filename, deps_.mediaPreparation);
        auto sent = SendMessage(inst, client, std::move(message), std::string(prepared->kind->pipelineType), params);
        if (sent && fromUrl) {
          l.LogInfo("[{}] SendMediaUrl successful, processo completo em {}", inst.Id,
                    std::chrono::duration_cast<std::chrono::milliseconds>(clock().now() - started));
        }
        return sent;
      });
}

Result<MessageSendStruct> sendService::SendMediaFile(const MediaStruct& data, const Bytes& file,
                                                     const instance::Instance& inst) {
  // The address of a reference is never null, so even an empty file takes the file path and
  // doesn't fall back to the URL.
  return sendMediaAttempts(data, &file, inst);
}

Result<MessageSendStruct> sendService::SendMediaUrl(const MediaStruct& data, const instance::Instance& inst) {
  return sendMediaAttempts(data, nullptr, inst);
}

// Makes a single attempt, without sendWithRetry. The connection is checked before the URL, so a
// disconnected client is reported even when the sticker's URL is bad.
Result<MessageSendStruct> sendService::SendSticker(const StickerStruct& data, const instance::Instance& inst) {
  auto client = ensureClientConnected(inst.Id);
  if (!client) return fail(client.error());
  if (auto ok = media::checkStickerUrl(data.Sticker); !ok) return fail(ok.error());
  auto webp = media::convertToWebP(data.Sticker, deps_.mediaPreparation);
  // Conversion and upload errors get a text that names the failed step, while connection and URL
  // errors are returned as they are.
  if (!webp) return wrapped(webp, "failed to convert image to WebP");
  auto uploaded = (*client)->Upload(parlo::util::Context(), *webp, parlo::MediaTypeImage);
  if (!uploaded) return wrapped(uploaded, "failed to upload sticker");
  // The message is built from the same WebP buffer that was uploaded, so its description and the
  // upload response refer to the same bytes.
  return SendMessage(inst, *client, media::buildStickerMessage(*webp, *uploaded), "StickerMessage", sendData(data));
}

Result<MessageSendStruct> sendService::SendLocation(const LocationStruct& data, const instance::Instance& inst) {
  auto client = ensureClientConnected(inst.Id);
  if (!client) return fail(client.error());
  // An absent coordinate counts as 0, so a request with neither latitude nor longitude produces
  // the point 0, 0 instead of an error here.
  auto message =
      media::buildLocationMessage(data.Latitude.value_or(0), data.Longitude.value_or(0), data.Name, data.Address);
  return SendMessage(inst, *client, std::move(message), "LocationMessage", sendData(data));
}

Result<MessageSendStruct> sendService::SendContact(const ContactStruct& data, const instance::Instance& inst) {
  auto client = ensureClientConnected(inst.Id);
  if (!client) return fail(client.error());
  // The full name is used twice: inside the vCard text and again as a separate argument when the
  // message is built.
  const std::string vcard = media::buildVCard(data.Vcard.FullName, data.Vcard.Organization, data.Vcard.Phone);
  std::cout << (vcard + "\n") << std::flush;
  return SendMessage(inst, *client, media::buildContactMessage(data.Vcard.FullName, vcard), "ContactMessage",
                     sendData(data));
}

// Unlike the media send, the building here is a step of its own, so by sendWithRetry's rule a
// failed BuildPollCreation moves on to the next attempt.
Result<MessageSendStruct> sendService::SendPoll(const PollStruct& data, const instance::Instance& inst) {
  const SendDataStruct params = sendData(data);
  return sendWithRetry(
      inst, MediaAttempts, "SendPoll", "failed to send poll after " + std::to_string(MediaAttempts) + " attempts",
      [&](InstanceClient& client) -> Result<std::shared_ptr<Message>> {
        // Counts past the options (or past an int) mean any number of choices.
        const int selectable =
            data.MaxAnswer < 0 || data.MaxAnswer > int64_t(data.Options.size()) ? 0 : int(data.MaxAnswer);
        // With three options, a MaxAnswer of 2 stays 2, while 5 and -1 both become 0. The range is
        // tested on the wide value, before it is narrowed to int.
        return client.BuildPollCreation(data.Question, data.Options, selectable);
      },
      [&](const std::shared_ptr<InstanceClient>& client, std::shared_ptr<Message> m) {
        auto sent = SendMessage(inst, client, std::move(m), "PollCreationMessage", params);
        // The options are filed under the message's ID, which is read from the result, so this has
        // to follow a successful send. Without a poll store the step is skipped.
        if (sent && deps_.polls != nullptr) keepPollOptions(inst, sent->Info.ID, data.Options);
        return sent;
      });
}

// Returns nothing because the poll has already gone out: a failed save is logged, and the caller
// still reports the send as successful. The five-second limit bounds how long a slow store can
// hold up that answer.
void sendService::keepPollOptions(const instance::Instance& inst, const std::string& pollId,
                                  const std::vector<std::string>& options) {
  auto [ctx, cancel] = parlo::util::withTimeout(parlo::util::Context(), std::chrono::seconds(5));
  auto r = deps_.polls->SavePollOptions(ctx, inst.Id, pollId, poll::PollOptionHashes(options));
  cancel();
  if (!r) log(inst.Id).LogError("[{}] Failed to keep the options of poll {}: {}", inst.Id, pollId, r.error().message());
}

Result<MessageSendStruct> sendService::SendStatusText(const StatusTextStruct& data, const instance::Instance& inst) {
  auto client = ensureClientConnected(inst.Id);
  if (!client) return fail(client.error());
  // Checked after the connection, so a disconnected client is reported first even when the text is
  // empty.
  if (data.Text.empty()) return fail(Error("text is required"));
  return sendStatus(inst, **client, media::buildStatusTextMessage(data.Text), data.Id, "StatusTextMessage", "text");
}

Result<MessageSendStruct> sendService::SendStatusMediaUrl(const StatusMediaStruct& data,
                                                          const instance::Instance& inst) {
  auto client = ensureClientConnected(inst.Id);
  if (!client) return fail(client.error());
  if (data.Url.empty()) return fail(Error("url is required"));
  // The type is tested before the download, so a request for "audio", say, ends without fetching
  // anything.
  if (data.Type != "image" && data.Type != "video") return fail(Error("type must be 'image' or 'video'"));
  auto bytes = media::downloadStatusMedia(data.Url, deps_.mediaDownload);
  if (!bytes) return fail(bytes.error());
  return sendStatusMedia(**client, data, *bytes, inst);
}

Result<MessageSendStruct> sendService::SendStatusMediaFile(const StatusMediaStruct& data, const Bytes& file,
                                                           const instance::Instance& inst) {
  auto client = ensureClientConnected(inst.Id);
  if (!client) return fail(client.error());
  // Repeats the URL variant's type check, because the shared step below is reached from both. The
  // size of the file isn't looked at here; the bytes go on as received.
  if (data.Type != "image" && data.Type != "video") return fail(Error("type must be 'image' or 'video'"));
  return sendStatusMedia(**client, data, file, inst);
}

Result<MessageSendStruct> sendService::sendStatusMedia(InstanceClient& client, const StatusMediaStruct& data,
                                                       const Bytes& file, const instance::Instance& inst) {
  // Runs before the upload so that refused content never leaves for the server. Its result also
  // supplies the upload type and the type name reported for the status.
  auto checked = media::checkStatusMedia(data.Type, file);
  if (!checked) return fail(checked.error());
  // The bytes are uploaded as they came, with no conversion step, and the same buffer is given to
  // the message builder below.
  auto uploaded = client.Upload(parlo::util::Context(), file, checked->uploadType);
  if (!uploaded) return fail(uploaded.error());
  log(inst.Id).LogInfo("[{}] Status media uploaded, size: {}", inst.Id, uploaded->FileLength);
  auto message = media::buildStatusMediaMessage(*checked, file, data.Caption, *uploaded, deps_.mediaPreparation);
  return sendStatus(inst, client, std::move(message), data.Id, checked->pipelineType, "media");
}

// Posts to the status broadcast address with one direct client call, then assembles the result
// that other kinds get from the pipeline. A failed post returns at once, so no event is published
// for it.
Result<MessageSendStruct> sendService::sendStatus(const instance::Instance& inst, InstanceClient& client,
                                                  std::shared_ptr<Message> message, const std::string& id,
                                                  const std::string& type, const std::string& kind) {
  parlo::SendRequestExtra extra;
  // The ID is settled before the call because the result below reports this same value; a caller's
  // own ID takes precedence over a generated one.
  extra.ID = id.empty() ? client.GenerateMessageID() : id;
  auto resp = client.SendMessage(parlo::util::Context(), parlo::types::StatusBroadcastJID, *message, extra);
  if (!resp) return fail(resp.error());
  MessageSendStruct sent;
  sent.Info.Chat = parlo::types::StatusBroadcastJID;
  // ID() may hold no value, in which case the sender is an empty JID rather than a failure after
  // the status has already been posted.
  sent.Info.Sender = client.ID().value_or(parlo::types::JID());
  sent.Info.IsFromMe = true;
  sent.Info.ID = extra.ID;
  sent.Info.ServerID = resp->ServerID;
  // The timestamp is this service's own clock at the time the result is filled in, while the
  // ServerID above comes from the response.
  sent.Info.Timestamp = parlo::types::Time::FromSystem(clock().wallNow());
  sent.Info.Type = type;
  // The move has to come after the send, which still reads *message; from here on only sent holds
  // the message.
  sent.Message = std::move(message);
  // A status quotes nothing, but sendStatusWebhook dereferences this pointer without a check, so
  // it has to be set before that call.
  sent.MessageContextInfo = std::make_shared<WAWebProtobufsE2E::ContextInfo>();
  sent.MessageContextInfo->set_stanzaid("");
  sent.MessageContextInfo->set_participant("");
  sent.MessageContextInfo->mutable_quotedmessage()->set_conversation("");
  // Called last, once sent is complete, since the event is made from its info, message and context
  // info.
  sendStatusWebhook(sent, inst, kind);
  if (kind == "text") log(inst.Id).LogInfo("[{}] Status text sent successfully", inst.Id);
  return sent;
}

void sendService::sendStatusWebhook(const MessageSendStruct& sent, const instance::Instance& inst,
                                    const std::string& kind) {
  auto& l = log(inst.Id);
  auto message = parlo::types::TryProtoToJSON(*sent.Message);
  // If the message can't be turned into JSON, no event goes out at all. The status itself has been
  // posted by then, so sendStatus still returns success.
  if (!message) {
    l.LogError("[{}] Failed to unmarshal status message: {}", inst.Id, message.error().message());
    return;
  }
  json::object data;
  data["Info"] = parlo::types::ToJSON(sent.Info);
  data["Message"] = sortedCopy(*message);
  data["MessageContextInfo"] = parlo::types::ProtoToJSON(*sent.MessageContextInfo);
  parlo_service::Envelope envelope(std::move(data));
  envelope.set("event", "SendStatus");
  envelope.set("instanceToken", json::string(inst.Token));
  envelope.set("instanceId", json::string(inst.Id));
  envelope.set("instanceName", json::string(inst.Name));
  // The envelope is encoded once and its text held by a shared pointer to const, so the webhook
  // and queue tasks can share it after this method has returned.
  const parlo_service::EncodedEvent event{std::make_shared<const std::string>(envelope.encode()), "SendStatus",
                                          sent.Info.Chat.String()};
  // Copied into a local so that the tasks capture this pointer and not the send service itself.
  // The object it points to has to outlive the spawned tasks.
  parlo_service::ParloService* runtime = deps_.parloService;
  // The instance and event are captured by value, because the references this method was given may
  // be gone when the task runs.
  deps_.spawn([runtime, inst, event] { runtime->CallWebhook(inst, "sendstatus", event); });
  // One task covers both queue systems, so it starts once even when both are enabled, and not at
  // all when neither is.
  if (config().AmqpGlobalEnabled || config().NatsGlobalEnabled) {
    deps_.spawn([runtime, text = event.text, id = inst.Id] { runtime->SendToGlobalQueues("SendStatus", *text, id); });
  }
  // Written once the tasks are handed over, so it confirms the posted status, not the delivery of
  // the webhook or queue events.
  l.LogInfo("[{}] Status {} sent successfully", inst.Id, kind);
}

}  // namespace meridian::sendmessage

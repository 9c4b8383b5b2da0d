/*
 * Carries out operations on the messages and chats of one instance: reactions, presence, receipts,
 * downloads, status lookups, revokes and edits. Every operation first obtains a connected client,
 * and those that name a chat then parse its address, so nothing is sent when either step fails.
 * Failures come back as failed Results; secondary presence updates are the exception and are only
 * logged. Nothing is remembered between calls apart from the dependencies, and waits and current
 * times go through the injected clock.
 */
#include "pkg/message/service.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "parlo/util/base64.h"
#include "pkg/sendMessage/service.h"
#include "pkg/utils/utils.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace meridian::message {

using parlo::util::Error;
using parlo::util::fail;
using parlo::util::Result;
namespace types = parlo::types;
namespace pb = google::protobuf;

// The match is exact, case included, so "Composing" and an empty text are refused.
bool allowedChatState(std::string_view state) { return state == "composing" || state == "paused"; }

std::string localTimeText(const types::Time& t) {
  const std::time_t secs = static_cast<std::time_t>(t.Unix());
  std::tm tm{};
  localtime_r(&secs, &tm);
  char date[32], zone[16], name[16];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z", &tm);
  std::strftime(name, sizeof name, "%Z", &tm);
  std::string fraction;
  // Nine digits are written first so that leading zeros survive, then trailing zeros go: 500000000
  // becomes ".500000000" and ends as ".5". The trimming loop needs the non-zero check, since it
  // guarantees a digit to stop at.
  if (t.Nanosecond() != 0) {
    fraction = fmt::format(".{:09d}", t.Nanosecond());
    while (fraction.back() == '0') fraction.pop_back();
  }
  return std::string(date) + fraction + " " + zone + " " + name;
}

namespace {

std::string nowText(parlo::util::Clock& clock) { return types::Time::FromSystem(clock.wallNow()).RFC3339(); }

// The recipient of a message operation: the address without one leading "+" of its user.
Result<types::JID> recipient(const std::string& number, logger::Logger& l, const std::string& id) {
  // The address is parsed with its plus still in place, so validity is judged on the text the
  // caller gave.
  auto [jid, valid] = utils::ParseJID(number);
  if (!valid) {
    l.LogError("[{}] Error validating message fields", id);
    return fail(Error("invalid phone number"));
  }
  // One plus is dropped: "+5511" gives "5511", while "++5511" would keep its second. The empty
  // check must come first, because front() on an empty string is undefined.
  if (!jid.User.empty() && jid.User.front() == '+') jid.User.erase(0, 1);
  return jid;
}

// Pairs the word used in error texts with a getter that yields the part of the message, or null
// when it is absent. The getter is a plain function pointer, so the lambdas below cannot capture
// anything.
struct MediaKind {
  const char* name;
  const pb::Message* (*get)(const WAWebProtobufsE2E::Message&);
};

// The order matters: DownloadMedia walks the table from the top and the last part present supplies
// the answer. The pointers reach into the message passed in and are valid only while it lives.
const MediaKind kMediaKinds[] = {
    {"image",
     [](const WAWebProtobufsE2E::Message& m) -> const pb::Message* {
       return m.has_imagemessage() ? &m.imagemessage() : nullptr;
     }},
    {"audio",
     [](const WAWebProtobufsE2E::Message& m) -> const pb::Message* {
       return m.has_audiomessage() ? &m.audiomessage() : nullptr;
     }},
    {"document",
     [](const WAWebProtobufsE2E::Message& m) -> const pb::Message* {
       return m.has_documentmessage() ? &m.documentmessage() : nullptr;
     }},
    {"video",
     [](const WAWebProtobufsE2E::Message& m) -> const pb::Message* {
       return m.has_videomessage() ? &m.videomessage() : nullptr;
     }},
    {"sticker",
     [](const WAWebProtobufsE2E::Message& m) -> const pb::Message* {
       return m.has_stickermessage() ? &m.stickermessage() : nullptr;
     }},
};

// Reads the field by reflection, because the common base class has no getter for it. A type
// without such a field gives an empty text, which dataURLType later refuses.
std::string mimetypeOf(const pb::Message& media) {
  const auto* f = media.GetDescriptor()->FindFieldByName("mimetype");
  return f == nullptr ? std::string() : media.GetReflection()->GetString(media, f);
}

// "type/subtype", optionally followed by parameters: what a data URL can name.
bool dataURLType(std::string_view mime) {
  // "audio/ogg; codecs=opus" is cut to "audio/ogg". Without a semicolon find returns npos, and
  // substr then keeps the whole text.
  const std::string_view bare = mime.substr(0, mime.find(';'));
  const size_t slash = bare.find('/');
  // Both halves must be non-empty: in "image/" the slash is at 5 and the size is 6, so 5 + 1
  // equals the size and it is refused.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == bare.size()) return false;
  // This covers the parameters too, since the full text goes into the URL, where a comma would end
  // the header early. Taking unsigned char keeps bytes above 0x7f from comparing as negative
  // numbers.
  return std::none_of(mime.begin(), mime.end(),
                      [](unsigned char c) { return c < ' ' || c == ',' || c == '"' || c >= 0x7f; });
}

class messageService final : public MessageService {
 public:
  explicit messageService(MessageServiceDeps d) : d_(std::move(d)) {}

  // Builds a key that points at the target message, sends the reaction to the chat, then assembles
  // the answer from the send response, the client's own id and the clock.
  Result<sendmessage::MessageSendStruct> React(const ReactStruct& data, const instance::Instance& inst) override {
    auto& l = log(inst.Id);
    auto client = connected(inst.Id);
    if (!client) return fail(client.error());
    auto to = recipient(data.Number, l, inst.Id);
    if (!to) return fail(to.error());
    if (data.Id.empty()) {
      l.LogError("[{}] Missing Id in Payload", inst.Id);
      return fail(Error("missing id in payload"));
    }
    auto message = std::make_shared<WAWebProtobufsE2E::Message>();
    auto* reaction = message->mutable_reactionmessage();
    auto* key = reaction->mutable_key();
    key->set_remotejid(to->String());
    key->set_fromme(data.FromMe);
    key->set_id(data.Id);
    // A participant that does not parse leaves the key without one, and the reaction is still
    // sent.
    if (!data.Participant.empty()) {
      if (auto [p, valid] = utils::ParseJID(data.Participant); valid) {
        if (!p.User.empty() && p.User.front() == '+') p.User.erase(0, 1);
        key->set_participant(p.String());
      }
    }
    // An empty reaction text is how WhatsApp withdraws a reaction, so the word "remove" is turned
    // into one.
    reaction->set_text(data.Reaction == "remove" ? "" : data.Reaction);
    reaction->set_sendertimestampms(types::Time::FromSystem(d_.clock->wallNow()).UnixMilli());
    auto resp = (*client)->SendMessage(parlo::util::Context(), *to, *message, parlo::SendRequestExtra{});
    if (!resp) return fail(resp.error());
    sendmessage::MessageSendStruct out;
    out.Info.Chat = *to;
    if (auto own = (*client)->ID()) out.Info.Sender = *own;
    out.Info.IsFromMe = true;
    // Group membership is judged from the number as the caller wrote it, not from the parsed
    // address.
    out.Info.IsGroup = sendmessage::namesGroup(data.Number);
    out.Info.ID = resp->ID;
    out.Info.ServerID = resp->ServerID;
    out.Info.Type = "ReactionMessage";
    out.Info.Timestamp = types::Time::FromSystem(d_.clock->wallNow());
    out.Message = message;
    return out;
  }

  // Announces the account as available, shows the state, and for a composing state with a delay
  // keeps it alive before pausing. The call blocks for the whole delay, and only the first chat
  // state can make it fail once the address is parsed.
  Result<std::string> ChatPresence(const ChatPresenceStruct& data, const instance::Instance& inst) override {
    auto& l = log(inst.Id);
    auto client = connected(inst.Id);
    if (!client) return fail(client.error());
    auto to = recipient(data.Number, l, inst.Id);
    if (!to) return fail(to.error());
    auto& c = **client;
    if (auto r = c.SendPresence(parlo::util::Context(), "available"); !r)
      l.LogWarn("[{}] SendPresence(available) before chatstate failed (non-fatal): {}", inst.Id, r.error().message());
    const types::ChatPresenceMedia media(data.IsAudio ? types::ChatPresenceMediaAudio : "");
    if (auto r = c.SendChatPresence(parlo::util::Context(), *to, data.State, media); !r) return fail(r.error());
    if (data.Delay > 0 && data.State == "composing") {
      constexpr std::chrono::milliseconds kMost{60000}, kSlice{5000};
      // The cap bounds the wait at one minute. A delay of 12000 gives slices of 5000, 5000 and
      // 2000 ms with a refresh after the first two; 90000 is cut to 60000, which is twelve slices
      // and eleven refreshes.
      auto remaining = std::min(std::chrono::milliseconds(data.Delay), kMost);
      while (remaining.count() > 0) {
        const auto slice = std::min(remaining, kSlice);
        d_.clock->sleepFor(parlo::util::Context(), slice);
        remaining -= slice;
        // No refresh follows the last slice, because the paused state is sent right after it.
        if (remaining.count() > 0) {
          if (auto r = c.SendChatPresence(parlo::util::Context(), *to, data.State, media); !r)
            l.LogWarn("[{}] Refresh chatstate failed (non-fatal): {}", inst.Id, r.error().message());
        }
      }
      if (auto r = c.SendChatPresence(parlo::util::Context(), *to, "paused", media); !r)
        l.LogWarn("[{}] SendChatPresence(paused) failed (non-fatal): {}", inst.Id, r.error().message());
    }
    l.LogInfo("Presence ({}) sent to {}", data.State, data.Number);
    return nowText(*d_.clock);
  }

  Result<std::string> MarkRead(const MarkReadStruct& data, const instance::Instance& inst) override {
    // The empty type list stands for a plain read receipt; MarkPlayed names its type explicitly.
    return mark(data, inst, {}, "read");
  }
  Result<std::string> MarkPlayed(const MarkPlayedStruct& data, const instance::Instance& inst) override {
    return mark(data, inst, {std::string(types::ReceiptTypePlayed)}, "played");
  }

  Result<std::pair<std::string, std::string>> DownloadMedia(const DownloadMediaStruct& data,
                                                            const instance::Instance& inst) override {
    auto& l = log(inst.Id);
    auto client = connected(inst.Id);
    if (!client) return fail(client.error());
    const WAWebProtobufsE2E::Message empty;
    // A null message is treated as an empty one and so ends as "invalid media type". Both branches
    // are lvalues, so the reference binds without copying the message.
    const WAWebProtobufsE2E::Message& m = data.Message ? *data.Message : empty;
    // Checking before the folder is made means a message without media leaves nothing on disk.
    if (std::none_of(std::begin(kMediaKinds), std::end(kMediaKinds), [&](const MediaKind& k) { return k.get(m); }))
      return fail(Error("invalid media type"));
    const std::filesystem::path dir = std::filesystem::path(d_.workDir) / "files" / ("user_" + inst.Id);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (!ec) {
      // The mode is set explicitly because the one used at creation is subject to the process
      // umask. It is applied again on every download, also to a folder that already existed, and a
      // failure here reaches the same check as a failed creation.
      std::filesystem::permissions(dir, static_cast<std::filesystem::perms>(0751), ec);
    }
    if (ec) {
      l.LogError("[{}] Could not create user directory ({})", inst.Id, dir.string());
      return fail(Error(ec.message()));
    }
    parlo::util::Bytes bytes;
    std::string mime;
    // Every part present is downloaded and a later one replaces an earlier one: with an image and
    // a document both are fetched and the document is returned. One failed download fails the
    // whole call.
    for (const auto& k : kMediaKinds) {
      const pb::Message* media = k.get(m);
      if (media == nullptr) continue;
      auto got = (*client)->Download(parlo::util::Context(), *media);
      if (!got) {
        l.LogError("[{}] Failed to download {}", inst.Id, k.name);
        return fail(
            Error::withCause(fmt::format("Failed to download {} {}", k.name, got.error().message()), got.error()));
      }
      bytes = std::move(*got);
      mime = mimetypeOf(*media);
    }
    // Runs after the download, on the type of the part that won, so an empty type fails here even
    // though its bytes arrived.
    if (!dataURLType(mime)) return fail(Error("media has no usable MIME type: \"" + mime + "\""));
    return std::make_pair("data:" + mime + ";base64," + parlo::util::Base64Encode(bytes), nowText(*d_.clock));
  }

  Result<std::pair<std::optional<Message>, std::string>> GetMessageStatus(const MessageStatusStruct& data,
                                                                          const instance::Instance& inst) override {
    auto client = connected(inst.Id);
    if (!client) return fail(client.error());
    // The lookup is tied to the caller's instance. A message without a row is a success with an
    // empty optional; only a failed lookup is an error.
    auto row = d_.messageRepository->GetMessageByID(inst.Id, data.Id);
    if (!row) return fail(row.error());
    return std::make_pair(std::move(*row), nowText(*d_.clock));
  }

  Result<SentMessageID> DeleteMessageEveryone(const MessageStruct& data, const instance::Instance& inst) override {
    auto& l = log(inst.Id);
    auto client = connected(inst.Id);
    if (!client) return fail(client.error());
    auto chat = recipient(data.Chat, l, inst.Id);
    if (!chat) return fail(chat.error());
    l.LogInfo("Revoking message {} from {}", data.MessageID, data.Chat);
    // The empty sender address marks the message as the account's own, so the revoke key is built
    // as from me.
    auto revoke = (*client)->BuildRevoke(*chat, types::JID{}, data.MessageID);
    auto resp = (*client)->SendMessage(parlo::util::Context(), *chat, *revoke, parlo::SendRequestExtra{});
    if (!resp) {
      l.LogError("[{}] error revoking message: {}", inst.Id, resp.error().message());
      return fail(resp.error());
    }
    return SentMessageID{resp->ID, nowText(*d_.clock)};
  }

  Result<SentMessageID> EditMessage(const EditMessageStruct& data, const instance::Instance& inst) override {
    auto& l = log(inst.Id);
    auto client = connected(inst.Id);
    if (!client) return fail(client.error());
    auto chat = recipient(data.Chat, l, inst.Id);
    if (!chat) return fail(chat.error());
    WAWebProtobufsE2E::Message content;
    // The replacement is built as extended text, whatever kind the edited message was.
    content.mutable_extendedtextmessage()->set_text(data.Message);
    auto edit = (*client)->BuildEdit(*chat, data.MessageID, content);
    auto resp = (*client)->SendMessage(parlo::util::Context(), *chat, *edit, parlo::SendRequestExtra{});
    if (!resp) {
      l.LogError("[{}] error editing message: {}", inst.Id, resp.error().message());
      return fail(resp.error());
    }
    // The time comes from the send response and is written in the local zone, unlike the RFC 3339
    // clock time the other operations return.
    return SentMessageID{resp->ID, localTimeText(resp->Timestamp)};
  }

 private:
  logger::Logger& log(const std::string& id) { return d_.loggerWrapper->GetLogger(id); }

  Result<std::shared_ptr<parlo_service::InstanceClient>> connected(const std::string& id) {
    return sendmessage::ensureClientConnected(d_.clientPointer, *d_.parloService, log(id), *d_.clock, id);
  }

  // Shared by both receipt operations. One clock reading serves as the receipt time and the
  // answer, so the two always agree.
  Result<std::string> mark(const MarkReadStruct& data, const instance::Instance& inst,
                           std::vector<types::ReceiptType> receiptType, const char* what) {
    auto& l = log(inst.Id);
    auto client = connected(inst.Id);
    if (!client) return fail(client.error());
    auto chat = recipient(data.Number, l, inst.Id);
    if (!chat) return fail(chat.error());
    const auto now = types::Time::FromSystem(d_.clock->wallNow());
    if (auto r = (*client)->MarkRead(parlo::util::Context(), data.Id, now, *chat, *chat, receiptType); !r) {
      // The cause goes to the log only; the caller gets a fixed text built from the operation's
      // word.
      l.LogError("[{}] error marking message as {}: {}", inst.Id, what, r.error().message());
      return fail(Error(std::string("error marking message as ") + what));
    }
    return now.RFC3339();
  }

  MessageServiceDeps d_;
};

}  // namespace

std::unique_ptr<MessageService> NewMessageService(MessageServiceDeps deps) {
  // The methods dereference the clock without a check, so a null one is replaced here. The other
  // pointers get no such default and must be set by the caller.
  if (deps.clock == nullptr) deps.clock = &parlo::util::Clock::real();
  return std::make_unique<messageService>(std::move(deps));
}

}  // namespace meridian::message

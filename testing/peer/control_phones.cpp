// The accounts' phones: their start, what they send for a test and what they received.
#include "testing/peer/control_service.h"

#include <google/protobuf/util/json_util.h>

#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace meridian::testing::peer::control {

// Hands out one mutex per account number, made on the first request and shared by later ones. mu_
// covers just the map lookup. The caller locks the returned mutex after mu_ is released, so a slow
// start holds up callers for the same number and nobody else.
std::shared_ptr<std::mutex> Service::startingOf(const std::string& number) {
  std::lock_guard lk(mu_);
  auto& m = starting_[number];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

// Looks in phones_, takes the account's start lock, looks again, and then starts the phone with
// mu_ released. The lock order is start lock first, mu_ second and briefly. A caller must hold
// neither, as std::mutex is not recursive.
Result<std::shared_ptr<AccountSender>> Service::phoneOf(const std::string& number) {
  {
    // A running phone is found without waiting for the start of another account's.
    std::lock_guard lk(mu_);
    if (auto it = phones_.find(number); it != phones_.end()) return it->second;
  }
  // Concurrent first sends of an account start one phone.
  const auto startLock = startingOf(number);
  std::lock_guard starting(*startLock);
  JID device = parlo::types::NewJID(number, parlo::types::DefaultUserServer);
  {
    std::lock_guard lk(mu_);
    // A caller that waited on the start lock finds here the phone that the one before it stored,
    // and starts no second one.
    if (auto it = phones_.find(number); it != phones_.end()) return it->second;
    if (accounts_.find(number) == accounts_.end()) return parlo::util::fail(Error("no such account"));
    // The device is recorded before the start and taken out again if that fails. Its lid user is
    // the number with a "1" in front: "4915" becomes "14915".
    devices_[device.String()] =
        Device{device, parlo::types::NewJID("1" + number, parlo::types::HiddenUserServer), nullptr, {}};
  }
  auto phone = senders_->Start(device);
  if (phone) {
    // A phone that could not store its keys counts as not started: the error replaces the result,
    // and the cleanup below serves both failures.
    if (auto r = holdAppStateKeys(number, **phone); !r) phone = parlo::util::fail(r.error());
  }
  if (!phone) {
    std::lock_guard lk(mu_);
    devices_.erase(device.String());
    return parlo::util::fail(phone.error());
  }
  // The account is known by its phone's push name, as its messages show it.
  if (auto a = people_->Find(device); a && a->PushName.empty())
    people_->SetPushName(device, (*phone)->Client().Store->PushName());
  // The handler is registered on the phone's own client, so a shared_ptr captured there could keep
  // the phone alive through itself. With the weak one, an event that comes after the phone is gone
  // is dropped.
  std::weak_ptr<AccountSender> weak = *phone;
  auto answering = appStatePhone_;
  (*phone)->Client().AddEventHandler([weak, answering](const parlo::Event& e) {
    if (auto p = weak.lock()) answering->OnEvent(p, e);
  });
  // The phone is published last, so whoever finds it in phones_ gets one with its keys stored and
  // its event handler attached.
  std::lock_guard lk(mu_);
  phones_[number] = *phone;
  return *phone;
}

// Writes the keys to the phone's store first and tells appStatePhone_ afterwards. When a write
// fails, a key made here is known to nobody else, and the next start makes another.
Result<void> Service::holdAppStateKeys(const std::string& number, AccountSender& phone) {
  auto held = appStatePhone_->Keys(number);
  if (held.empty()) {
    held.push_back(
        {parlo::util::randomBytes(6), parlo::util::randomBytes(32),
         std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
             .count()});
  }
  // One fingerprint serves every key stored here; the records differ in their data and timestamp,
  // and are filed by key id.
  WAWebProtobufsE2E::AppStateSyncKeyFingerprint fingerprint;
  fingerprint.set_rawid(1);
  fingerprint.set_currentindex(0);
  std::string fingerprintBytes;
  fingerprint.SerializeToString(&fingerprintBytes);
  auto& store = *phone.Client().Store->AppStateKeys();
  for (const auto& key : held) {
    auto kept = store.GetAppStateSyncKey(parlo::util::Context(), key.id);
    // A key the store already has is left as it is. A failed lookup counts as not held and goes on
    // to the write, whose own error is returned.
    if (kept && *kept) continue;
    parlo::store::AppStateSyncKey record{key.data, parlo::util::toBytes(fingerprintBytes), key.timestamp};
    if (auto r = store.PutAppStateSyncKey(parlo::util::Context(), key.id, record); !r) return r;
  }
  for (auto& key : held) appStatePhone_->AddKey(number, std::move(key));
  return {};
}

// Sends one message, chosen by the first member present in the order text, message, image, poll,
// vote; further ones are ignored. The recipient is checked before phoneOf, so a request without a
// valid "to" starts no phone.
void Service::sendFromAccount(Context& ctx) {
  auto v = body(ctx);
  if (!v || !v->is_object()) return ctx.json(400, json::object{{"error", "the body is not a JSON object"}});
  const auto& o = v->get_object();
  auto to = userOf(memberText(*v, "to"));
  if (!to) return ctx.json(400, json::object{{"error", "to must name a test account"}});
  auto sender = phoneOf(digitsOf(ctx.param("number")));
  if (!sender) return ctx.json(404, json::object{{"error", sender.error().message()}});
  auto& client = (*sender)->Client();
  auto msg = std::make_shared<WAWebProtobufsE2E::Message>();
  if (o.contains("text")) {
    msg->set_conversation(memberText(*v, "text"));
  } else if (o.contains("message")) {
    // With protobuf's default parse options an unknown field is an error, so a misspelt name is
    // answered with 400 instead of being silently left out.
    auto st = google::protobuf::util::JsonStringToMessage(json::serialize(o.at("message")), msg.get());
    if (!st.ok()) return ctx.json(400, json::object{{"error", "not a message: " + std::string(st.message())}});
  } else if (o.contains("image")) {
    const auto& img = o.at("image");
    auto data = parlo::util::Base64Decode(memberText(img, "data"));
    // memberText gives an empty text for a missing member, so the check for empty data also
    // catches an image without "data".
    if (!data || data->empty()) return ctx.json(400, json::object{{"error", "image.data must be Base64 bytes"}});
    auto built = (*sender)->Image(*data, memberText(img, "mimetype"), memberText(img, "caption"));
    if (!built) return ctx.json(502, json::object{{"error", built.error().message()}});
    msg = *built;
  } else if (o.contains("poll")) {
    const auto& poll = o.at("poll");
    msg = client.BuildPollCreation(memberText(poll, "name"), textsOf(poll, "options"), 1);
  } else if (o.contains("vote")) {
    const auto& vote = o.at("vote");
    // The poll is first taken for the account's own, sent to "to". A received message with the
    // same id overrides chat, sender and IsFromMe. The vote itself still goes to "to".
    parlo::types::MessageInfo pollInfo;
    pollInfo.ID = memberText(vote, "poll");
    pollInfo.Chat = *to;
    pollInfo.Sender = (*sender)->Device().ToNonAD();
    pollInfo.IsFromMe = true;
    // A poll the device received is voted on as the other side's: its secret is stored
    // under the chat and sender it came with.
    for (const auto& m : (*sender)->Received()) {
      if (m.id != pollInfo.ID) continue;
      auto chat = parlo::types::ParseJID(m.chat);
      auto from = parlo::types::ParseJID(m.sender);
      if (!chat || !from) break;
      pollInfo.Chat = *chat;
      pollInfo.Sender = from->ToNonAD();
      pollInfo.IsFromMe = false;
      break;
    }
    auto built = client.BuildPollVote(parlo::util::Context(), pollInfo, textsOf(vote, "options"));
    if (!built) return ctx.json(400, json::object{{"error", built.error().message()}});
    msg = *built;
  } else {
    return ctx.json(400, json::object{{"error", "nothing to send"}});
  }
  auto [resp, err] = client.SendMessage(parlo::util::Context(), *to, *msg);
  if (err) return ctx.json(502, json::object{{"error", err->message()}});
  ctx.json(200, json::object{{"id", resp.ID}, {"from", (*sender)->Device().String()}});
}

// Checks all the texts and gets all the phones before the first send, so a bad item means that
// nothing is sent. Phones started for earlier items keep running.
void Service::sendBurst(Context& ctx) {
  auto v = body(ctx);
  const auto* o = v ? v->if_object() : nullptr;
  const auto* list = o != nullptr && o->contains("texts") ? o->at("texts").if_array() : nullptr;
  if (list == nullptr) return ctx.json(400, json::object{{"error", "texts must be an array"}});
  int inFlight = 16;
  if (o->contains("inFlight")) {
    const auto* n = o->at("inFlight").if_int64();
    // if_int64 is null for any other kind of value, so "16" and 16.0 are refused. The range is
    // checked on the 64-bit value, before it is narrowed to int.
    if (n == nullptr || *n < 1 || *n > 256)
      return ctx.json(400, json::object{{"error", "inFlight must be a number from 1 to 256"}});
    inFlight = static_cast<int>(*n);
  }
  std::vector<BurstText> texts;
  texts.reserve(list->size());
  // Each account is looked up once per burst: 100 texts from 3 accounts make 3 phoneOf calls. The
  // key is the digits alone, so "+49 15" and "4915" share an entry.
  std::map<std::string, std::shared_ptr<AccountSender>> from;
  for (const auto& item : *list) {
    const std::string number = digitsOf(memberText(item, "from"));
    auto to = userOf(memberText(item, "to"));
    if (!to || number.empty() || !item.is_object() || !item.get_object().contains("text"))
      return ctx.json(400, json::object{{"error", "each text needs from, to (test accounts) and text"}});
    auto& sender = from[number];
    if (!sender) {
      auto started = phoneOf(number);
      if (!started) return ctx.json(404, json::object{{"error", number + ": " + started.error().message()}});
      sender = *started;
    }
    texts.push_back({sender, *to, memberText(item, "text")});
  }
  json::array sent;
  for (const auto& s : SendBurst(texts, inFlight)) {
    // The sends are over by now. sent holds one entry for each text before this one, so its size
    // is the failed text's index, counted from 0: a failing third text is reported as "text 2".
    if (!s.error.empty())
      return ctx.json(502, json::object{{"error", "text " + std::to_string(sent.size()) + ": " + s.error}});
    const auto began = std::chrono::duration_cast<std::chrono::microseconds>(s.began.time_since_epoch()).count();
    sent.push_back(json::object{{"id", s.id}, {"began", began}});
  }
  ctx.json(200, json::object{{"sent", std::move(sent)}});
}

// Unlike the overload taking a number, this one starts nothing and gives null when no phone runs.
// The shared_ptr keeps the phone usable after mu_ is released.
std::shared_ptr<AccountSender> Service::phoneOf(Context& ctx) {
  std::lock_guard lk(mu_);
  auto it = phones_.find(digitsOf(ctx.param("number")));
  return it == phones_.end() ? nullptr : it->second;
}

// An account without a running phone gets an empty list with 200, not an error. Each medium's
// bytes are asked for on every request, to give their size and hash.
void Service::receivedByAccount(Context& ctx) {
  auto sender = phoneOf(ctx);
  json::array out;
  if (sender) {
    for (const auto& m : sender->Received()) {
      json::object entry{{"id", m.id}, {"chat", m.chat}, {"sender", m.sender}, {"text", m.text}};
      if (m.media) {
        json::object media{{"kind", m.kind}, {"mimetype", m.mimetype}};
        if (auto bytes = sender->Media(m.id)) {
          media["size"] = bytes->size();
          media["sha256"] = parlo::util::hexEncode(parlo::util::SHA256Sum(*bytes));
        } else {
          // A failed fetch is noted in this entry alone; the rest of the list is still answered.
          media["error"] = bytes.error().message();
        }
        entry["media"] = std::move(media);
      }
      out.push_back(std::move(entry));
    }
  }
  ctx.json(200, std::move(out));
}

void Service::receivedMedia(Context& ctx) {
  auto sender = phoneOf(ctx);
  if (!sender) return ctx.json(404, json::object{{"error", "no such account"}});
  const std::string id = ctx.param("id");
  // Stays empty when no received medium has this id or it came without a type; the answer then
  // falls back to application/octet-stream.
  std::string mimetype;
  for (const auto& m : sender->Received())
    if (m.id == id && m.media) mimetype = m.mimetype;
  auto bytes = sender->Media(id);
  if (!bytes) return ctx.json(404, json::object{{"error", bytes.error().message()}});
  // The view carries an explicit length, so zero bytes in the medium do not cut it short.
  ctx.string(200, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  // Set after string(), so that the medium's type replaces any that call gave the response.
  ctx.response().headers.set("Content-Type", mimetype.empty() ? "application/octet-stream" : mimetype);
}

// As with the received messages, no running phone means an empty list with 200.
void Service::chatStatesOfAccount(Context& ctx) {
  auto sender = phoneOf(ctx);
  json::array out;
  if (sender) {
    for (const auto& c : sender->ChatStates())
      out.push_back(json::object{{"chat", c.chat}, {"sender", c.sender}, {"state", c.state}, {"media", c.media}});
  }
  ctx.json(200, std::move(out));
}

}  // namespace meridian::testing::peer::control
